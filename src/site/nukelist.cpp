// SITE NUKES and SITE UNNUKES (and their directives): the newest nuke log
// records of one status rendered through the nukes and unnukes templates.
#include "site/nukelist.h"

#include "accounts/membership.h"
#include "db/nukelog.h"
#include "db/recordfile.h"
#include "db/records.h"
#include "process/util.h"
#include "texts/cookie.h"
#include "texts/display.h"
#include "texts/message.h"

#include <cstdio>

namespace {

int list_status(int code, const char *count, uint16_t status, const char *body) {
    int rows = listing_rows(count);
    cc.count = 1;
    record_reader<nukelog_rec> log(nukelog_path());
    gpath_rules hidden; // a nuke in a private path is no news for who may not see it
    for (size_t i = log.count(); i-- > 0 && cc.count <= rows;) {
        nukelog_rec r;
        if (!log.read(i, &r)) break;
        if (r.status != status) continue;
        std::string dir(field(r.dirname));
        if (!hidden.visible(dir)) continue;
        dir = printable(dir); // named by an uploader: shown, never obeyed
        set_cc_slot(0, last_part(dir));
        set_cc_slot(1, dir);
        char amount[64];
        snprintf(amount, sizeof amount, "%2dx%5.1fM", r.mult, static_cast<double>(r.bytes));
        set_cc_slot(2, amount);
        set_cc_slot(3, std::string(field(r.nukee)));
        set_cc_slot(4, std::string(field(r.reason)));
        set_cc_slot(5, hms_format(r.time));
        set_cc_slot(6, std::string(field(r.nuker)));
        show_template(code, body);
        ++cc.count;
    }
    return 0;
}

} // namespace

int list_nukes(int code, const char *count) { return list_status(code, count, 0, "nukes.body"); }

int list_unnukes(int code, const char *count) { return list_status(code, count, 1, "unnukes.body"); }
