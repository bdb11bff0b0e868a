#include "process/util.h"

#include "process/hooks.h"
#include "process/log.h"
#include "process/strfmt.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

void kv_strncpy(char *dst, const char *src, size_t n) {
    if (n == 0) return;
    size_t i = 0;
    for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

void kv_strncat(char *dst, const char *src, size_t size) {
    size_t len = strnlen(dst, size);
    if (len >= size) return;
    kv_strncpy(dst + len, src, size - len);
}

int is_numeric(const char *s) {
    if (!s) return 1;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

void *s_malloc(size_t n) {
    void *p = malloc(n);
    if (!p) {
        error_log("Unable to allocate %u bytes, but failed. Bailing", (unsigned)n);
        end_session(0);
    }
    return p;
}

char *sgetsave(const char *s) {
    char *p = strdup(s);
    if (!p) {
        errno = ENOMEM;
        say(421, strprintf("%s: %s.", "Local resource failure: malloc", strerror(errno)).c_str());
        end_session(1);
    }
    return p;
}

int s_chdir(const char *path) { return chdir(path); }
int s_write(int fd, const void *buf, size_t n) { return static_cast<int>(write(fd, buf, n)); }
int s_chown(const char *path, uid_t uid, gid_t gid) { return chown(path, uid, gid); }

int rename_noreplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system that cannot refuse by itself.
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), 0 when the
// bytes there are none: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = at(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lo = 0x80, hi = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;      // overlong
        else if (c == 0xed) hi = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;      // overlong
        else if (c == 0xf4) hi = 0x8f; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (at(1) < lo || at(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((at(k) & 0xc0) != 0x80) return 0;
    return n;
}

} // namespace

std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8_sequence(name, i);
        unsigned c = static_cast<unsigned char>(name[i]);
        // C0 controls, DEL, and U+0080-U+009F (C2 80 to C2 9F): one '?'
        // each; every byte of what is no UTF-8 at all: one '?' each.
        bool control = (n == 1 && (c < 0x20 || c == 0x7f)) ||
                       (n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0);
        if (n == 0 || control) {
            out += '?';
            i += n ? n : 1;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

size_t utf8_cut(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    size_t cut = max;
    // Back over the continuation bytes of a character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 && max - cut < 3) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) return max; // no character there to keep whole
    return cut;
}

std::string strprintf(const char *fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n));
        vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return s;
}

// Process title: the argument and environment strings form one area that we
// overwrite. The environment is copied away first so that `environ` (and the
// hook programs that inherit it) never see the overwritten text.
static char *title_start, *title_end;

void kvsetproctitle_init(int argc, char **argv, char **envp) {
    if (argc < 1 || !argv[0]) return;
    title_start = argv[0];
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc; ++i)
        if (argv[i] == end + 1) end = argv[i] + strlen(argv[i]);
    int n = 0;
    for (; envp && envp[n]; ++n)
        if (envp[n] == end + 1) end = envp[n] + strlen(envp[n]);
    title_end = end;
    if (envp) {
        char **copy = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        if (!copy) { title_start = nullptr; return; }
        for (int i = 0; i < n; ++i) copy[i] = strdup(envp[i]);
        extern char **environ;
        environ = copy;
    }
    // argv strings after argv[0] are also overwritten; keep copies for getopt.
    for (int i = 1; i < argc; ++i) argv[i] = strdup(argv[i]);
}

// The site a session serves, shown after its title: one machine may run
// several sites, whose sessions look alike otherwise.
static std::string title_site, title_text;

static void show_title() {
    size_t room = static_cast<size_t>(title_end - title_start);
    std::string site = title_site.empty() ? "" : " [" + title_site + "]";
    std::string t = "korvex:" + title_text;
    // The text gives way to the site's name where the area is short.
    if (t.size() + site.size() > room && room > site.size() + 7) t.resize(room - site.size());
    t += site;
    if (t.size() > room) t.resize(room);
    memcpy(title_start, t.data(), t.size());
    title_start[t.size()] = 0;
    for (char *p = title_start + t.size() + 1; p < title_end; ++p) *p = ' ';
}

void kvsetproctitle(const char *fmt, ...) {
    if (!title_start) return;
    char text[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(text, sizeof text, fmt, ap); va_end(ap);
    title_text.clear();
    for (const char *p = text; *p; ++p)
        if (*p != '\r' && *p != '\n') title_text += *p;
    show_title();
}

void kvsetproctitle_site(const char *site) {
    title_site.clear();
    for (const char *p = site; p && *p; ++p)
        if (*p != '\r' && *p != '\n') title_site += *p;
    if (title_start) show_title();
}

char *next_word(char **text) {
    char *p = *text;
    while (*p == ' ') ++p;
    if (!*p) return nullptr;
    char *end = strchr(p, ' ');
    if (end) *end++ = 0;
    *text = end ? end : p + strlen(p);
    return p;
}

long long monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long long monotonic_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

