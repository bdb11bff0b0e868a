// Reply and log lines held back until a change is stored.
#include "admin/change_report.h"

#include "process/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void change_report::log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first call only measures the text. The va_list is started again because that call used
    // it up.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    va_start(ap, fmt);
    // size()+1 lets vsnprintf write its terminator into the slot std::string keeps after its last
    // character.
    vsnprintf(line.data(), line.size() + 1, fmt, ap);
    va_end(ap);
    claim([line] { kv_log(2, "sysop.log", "%s", line.c_str()); });
}

void change_report::finish(bool stored) {
    // The steps are moved out first, so a step that adds to this report does not change the list
    // being run.
    auto steps = std::move(steps_);
    steps_.clear();
    for (auto &[is_claim, step] : steps)
        if (stored || !is_claim) step();
}
