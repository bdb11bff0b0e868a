// SITE TRAFFIC: the whole site's files, megabytes and speed per period and
// direction, summed over every account and every stat section.
#include "site/traffic.h"

#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "process/strnames.h"
#include "texts/message.h"
#include "wire/reply.h"

namespace {

struct traffic_row {
    const char *format;
    int counter;
};

// Shown in this order; counters in the account's period order.
constexpr traffic_row rows[] = {
    {"!E| !DTotal Uploads   !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", ALLUP},
    {"!E| !DTotal Downloads !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", ALLDN},
    {"!E| !DMonth Uploads   !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", MONTHUP},
    {"!E| !DMonth Downloads !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", MONTHDN},
    {"!E| !DWeek Uploads    !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", WKUP},
    {"!E| !DWeek Downloads  !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", WKDN},
    {"!E| !DDay Uploads     !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", DAYUP},
    {"!E| !DDay Downloads   !F| !H%6llu !F|!H%8.f !F|!H%5.f K/s  !E|", DAYDN},
};

} // namespace

void site_traffic(int code) {
    unsigned long long files[NUM_COUNTERS] = {};
    // Seconds and megabytes start at one so that an empty site divides
    // cleanly; the ones stay part of the shown sums.
    double seconds[NUM_COUNTERS], mb[NUM_COUNTERS];
    for (int c = 0; c < NUM_COUNTERS; ++c) seconds[c] = mb[c] = 1;
    bool opened = for_each_user([](const struct stat &) { return true; }, [&] {
        for (const section_block &s : ug.sections) {
            for (int c = 0; c < NUM_COUNTERS; ++c) {
                files[c] += s.xfer[c].files;
                mb[c] += static_cast<double>(s.xfer[c].kbytes / 1024);
                seconds[c] += static_cast<double>(s.xfer[c].seconds);
            }
        }
        return true;
    });
    if (!opened) {
        // The command's closing line follows from the caller.
        stringreply(code, str::dir_open_failed, 1, users_dir().c_str());
        return;
    }
    show_text(code, "traffic.head");
    for (const traffic_row &r : rows) {
        double m = mb[r.counter] < 0 ? 0 : mb[r.counter];
        lreply_noflush(code, r.format, files[r.counter], m, m * 1024 / seconds[r.counter]);
    }
    reply_flush();
    show_text(code, "traffic.foot");
}
