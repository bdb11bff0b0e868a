// Nuking and unnuking: the state of one nuke, the owners of its files
// (nukees) and the steps shared by SITE NUKE and SITE UNNUKE.
#pragma once
#include "process/globals.h"

#include <cstdint>
#include <string>
#include <vector>

struct user_rec;

// One owner of files in the nuked directory, in the order its first file was met.
struct nukee {
    std::string name;       // passwd name of the files' uid, else "UNKNOWN"
    uint64_t bytes = 0;
    uint32_t files = 0;
    uint32_t day_files = 0, week_files = 0, month_files = 0;
    uint64_t day_bytes = 0, week_bytes = 0, month_bytes = 0;
    int32_t ratio = 0;      // the ratio that prices the penalty
    bool charged = false;   // the account was changed
};

struct nuke_context {
    std::string path;          // the resolved directory
    std::vector<nukee> nukees;
    int32_t charged = 0;       // nukees whose accounts were changed
    int32_t files = 0;         // files met while measuring
    uint64_t charged_bytes = 0;
    int section = 0;           // stat section of the path
};

extern int nuke_flag;        // +1 nuke, -1 unnuke
extern int nuke_multiplier;  // of the last nuke, or of the last unnuke that found its marker
extern int connection_nuked; // this session nuked or unnuked a directory

// Largest multiplier any nuke accepts: it is stored in 16 bits.
#define NUKE_MULTIPLIER_LIMIT 65535
// Longest reason.
#define NUKE_REASON_MAX 128

// Measures the tree below ctx.path into the nukee list and returns its size
// in bytes. Symbolic links are neither followed nor counted.
uint64_t get_total_dir_size(nuke_context& ctx);
// 0 when everything below dirfd's directory was removed. Links are removed,
// never followed.
int delete_files(const char *path);
// The nuked name of a path: its last component replaced by the pattern's
// expansion ("%N" the old name, "%%" a percent sign); same parent.
std::string nuke_cookie_fmt(const std::string& path, const char *pattern);

// Applies (nuke_flag +1) or gives back (-1) the penalties of every nukee.
void update_nukees(nuke_context& ctx, int multiplier);
// The account changes of one nukee, without file access (tests use it).
void charge_nukee(user_rec& u, const nukee& n, int flag, int multiplier, int credit_section, int stat_section,
                  bool stats, time_t now);
// The credits in KiB that a nuke takes (and an unnuke gives back).
int64_t nuke_penalty_kib(const nukee& n, int multiplier);
// The ratio that prices a new nukee's penalty: the owner's ratio of the
// path's stat section (-1: section 0's), or the first matching creditcheck
// line's; 0 when the account file does not load.
int32_t nukee_ratio(const std::string& name, const std::string& path);
