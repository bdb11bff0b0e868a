// show_message and the entry points that name texts.
#include "texts/message.h"

#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/cookie.h"
#include "texts/cookie_store.h"
#include "texts/textline.h"
#include "wire/reply.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/stat.h>

// The directives embed listings of the layers above the renderer, which
// installs them (set_directive_runner).
static directive_result (*s_directives)(int, const char *) = nullptr;

void set_directive_runner(directive_result (*run)(int code, const char *line)) { s_directives = run; }

namespace {

// "%!", "%=" and "%@" render texts inside texts; a text that names itself
// must end, not exhaust the stack.
constexpr int kMaxIncludeDepth = 8;
// Variants are numbered without gaps; far beyond any real site.
constexpr int kMaxVariants = 1000;
int include_depth;

std::string vformat(const char *fmt, va_list ap) {
    char name[8192];
    vsnprintf(name, sizeof name, fmt, ap);
    return name;
}

std::string data_file(const char *dir, const std::string &name) {
    std::string path = std::string(datapath) + "/" + dir + "/" + name;
    if (path.size() > 4095) path.resize(4095);
    return path;
}

// show_message; `stored` cleans each rendered line with printable(): the
// file holds what users stored, not the site's own text.
int render_file(int code, const char *path, bool stored) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    int k = 0;
    while (k < kMaxVariants) {
        struct stat vs;
        if (stat(strprintf("%s.%d", path, k + 1).c_str(), &vs) != 0) break;
        st = vs; // the cookie D shows the status of the last variant found
        ++k;
    }
    long long now = static_cast<long long>(time(nullptr)) + zonecorr;
    long long i = ((now % (k + 1)) + (k + 1)) % (k + 1);
    std::string chosen = i ? strprintf("%s.%lld", path, i) : std::string(path);

    if (include_depth >= kMaxIncludeDepth) return 1;
    text_file f(chosen.c_str());
    if (!f.ok()) return 1;
    ++include_depth;
    int count = 0;
    char line[TEXT_LINE_MAX];
    while (f.next_line(line)) {
        directive_result d = s_directives ? s_directives(code, line) : directive_result{false, 0};
        if (d.matched) {
            count += d.count;
            continue;
        }
        char out[COOKIE_LINE_MAX];
        cookiefmt(code, line, out, &st);
        lreply_noflush(code, "%s", stored ? printable(out).c_str() : out);
        ++count;
    }
    --include_depth;
    reply_flush();
    return 1 + count;
}

} // namespace

int show_message(int code, const char *path) { return render_file(code, path, false); }

int show_text(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string name = vformat(fmt, ap);
    va_end(ap);
    return show_message(code, data_file("text", name).c_str());
}

void show_help(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string name = vformat(fmt, ap);
    va_end(ap);
    show_message(code, data_file("help", name).c_str());
}

int show_file(int code, const char *path) { return show_message(code, path); }

void show_userfile(int code, const char *name) {
    if (!isuser(name)) {
        stringreply(code, str::text_user_missing, 0, name);
        return;
    }
    // The tagline, comment and the rest as their users and admins stored them.
    render_file(code, data_file("users", name).c_str(), true);
    stringreply(code, str::command_ok, 0);
}

int display_file(int code, const char *path) {
    text_file f(path);
    if (!f.ok()) return 0;
    char line[TEXT_LINE_MAX];
    // No cookies, no colour codes, and cleaned: the file is one a user
    // uploaded, shown to whoever enters the directory.
    int saved = nocolorformat;
    nocolorformat = 1;
    while (f.next_line(line)) lreply_noflush(code, "%s", printable(line).c_str());
    nocolorformat = saved;
    reply_flush();
    return 1;
}

void show_template(int code, const char *name) {
    template_line *cursor = nullptr;
    const char *line = getacookie(name, &cursor);
    if (!line && readcookies(name)) line = getacookie(name, &cursor);
    for (; line; line = getacookie(name, &cursor)) {
        char out[COOKIE_LINE_MAX];
        cookiefmt(code, line, out, nullptr);
        lreply_noflush(code, "%s", out);
    }
    reply_flush();
}

namespace {
void show_named_text(int code, const char *name) { show_text(code, "%s", name); }
// The process layer's last words may be a site text (process/hooks.h).
const bool s_text_words_installed = (set_text_file_words(show_named_text), true);
// Reply strings may show a site text ("%file:" lines, wire/reply.h).
const bool s_file_lines_installed = (set_file_line_renderer(show_message), true);
} // namespace
