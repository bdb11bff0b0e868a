// Sequential reader of the site passwd file. Lines that are not accounts
// (comments, blank or foreign lines) are passed over, so a comment never
// hides the accounts after it.
#include "accounts/pwreader.h"

#include "accounts/passwd.h"
#include "process/globals.h"
#include "process/signals.h"

#include <cstring>

namespace {

FILE *pw_stream;

} // namespace

FILE *open_passwd_for_reading() {
    root_section root;
    return fopen(pwd_path, "re");
}

int setpwent() {
    if (pw_stream) {
        if (fseek(pw_stream, 0, SEEK_SET) == 0) return 0;
        endpwent();
        return -1;
    }
    pw_stream = open_passwd_for_reading();
    return pw_stream ? 0 : -1;
}

int endpwent() {
    if (!pw_stream) return 0;
    int r = fclose(pw_stream);
    pw_stream = nullptr;
    return r == 0 ? 0 : -1;
}

pw_entry *fgetpwent(FILE *stream) {
    std::string line;
    while (stream && pw_read_line(stream, line))
        if (pw_entry *e = sgetpwent(line.c_str())) return e;
    return nullptr;
}

pw_entry *getpwent() {
    if (!pw_stream && setpwent() != 0) return nullptr;
    return fgetpwent(pw_stream);
}

pw_entry *getpwnam(const char *name) {
    if (!name || setpwent() != 0) return nullptr;
    while (pw_entry *e = getpwent())
        if (e->pw_name == name) return e;
    return nullptr;
}

pw_entry *getpwuid(unsigned uid) {
    if (setpwent() != 0) return nullptr;
    while (pw_entry *e = getpwent())
        if (e->pw_uid == static_cast<uint16_t>(uid)) return e;
    return nullptr;
}
