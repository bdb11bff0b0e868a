// Top lists of users and groups (SITE WKUP, GPAL, NUKETOP and friends, and
// the renderer's %WEEKUP family): `site_stats` and `site_traffic` are
// declared with the other handlers; the building blocks are here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One user's figures of one period and section. In the nuke list the times
// nuked stand in up_kb (the sort key) and nuked_mb holds the amount.
struct topuser {
    std::string name, tagline, group;
    uint64_t up_kb = 0, down_kb = 0;
    uint32_t files = 0, up_files = 0, down_files = 0;
    uint64_t up_seconds = 0, down_seconds = 0, seconds = 0;
    float up_speed = 0, down_speed = 0; // KB/s
    uint64_t nuked_mb = 0;
};

// One group of the site group file with the sums of its members.
struct topgroup {
    std::string name, description;
    int members = 0;
    uint32_t up_files = 0, down_files = 0;
    uint64_t up_kb = 0, down_kb = 0;
};

// What a top-list command asked for: "[count] [section] [=group]" in any order.
struct top_request {
    int count = 0;      // rows wanted (10 when none or below 1)
    int section = 0;    // stat section 0..9
    std::string prefix; // section name put before the head and foot names
    std::string group;  // group filter, empty for none
};
top_request parse_top_args(const char *args);

// Users (in directory order) with the figures of the period whose up counter
// is `counter`, or with the nuke figures; only members of `group` when given.
// The KB totals of the list go to the two totals.
std::vector<topuser> build_info(int counter, bool nukes, const std::string &group, int section, double *total_up,
                                double *total_down);
// Groups in the order of the site group file with their members' figures;
// accounts without a group count for "NoGroup" when the site has that group.
std::vector<topgroup> accum_stats(int counter, const std::string &group, int section);

int site_stats(int code, int kind, const char *args);
