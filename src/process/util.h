// Small string and system helpers shared by every part of the daemon.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/types.h>

// Copies at most n-1 characters and always terminates; n == 0 does nothing.
void kv_strncpy(char *dst, const char *src, size_t n);
// Appends so that the whole string fits `size` bytes with its terminator.
void kv_strncat(char *dst, const char *src, size_t size);
// 1 when every character is a decimal digit (NULL and "" give 1).
int is_numeric(const char *s);
// Milliseconds of the monotonic clock (never steps with the wall clock).
long long monotonic_ms();
// Microseconds of the same clock.
long long monotonic_us();
// Next blank-separated word of *text, cut in place; NULL when none is left.
char *next_word(char **text);
void *s_malloc(size_t n);
char *sgetsave(const char *s);
int s_chdir(const char *path);
int s_write(int fd, const void *buf, size_t n);
int s_chown(const char *path, uid_t uid, gid_t gid);
// rename(from, to) that never replaces what is there already (EEXIST),
// not even an empty directory.
int rename_noreplace(const char *from, const char *to);
// The process title: "korvex:" and the text, then the site in brackets
// once kvsetproctitle_site named it ("korvex:anna [/korvex]").
void kvsetproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kvsetproctitle_site(const char *site);
void kvsetproctitle_init(int argc, char **argv, char **envp);

// A name or text of some user as it may be shown to another, and the one
// cleaner every display of stored text goes through: the result is valid
// UTF-8 without control characters. Well-formed UTF-8 stays as it is
// (names in any script); C0 controls, DEL and the C1 controls U+0080 to
// U+009F become one "?" each, and so does each byte of an ill-formed
// sequence (a stray continuation byte, an overlong form, a surrogate, a
// truncated sequence). So the text can never break a reply line (or forge a
// reply), send terminal sequences to whoever reads it, or stop a client
// that decodes replies as UTF-8. The result is never longer than the text.
// What is stored keeps its bytes: this is for display only.
std::string printable(std::string_view name);
// The length, at most max, at which text may be cut without splitting a
// UTF-8 character (a text whose bytes there are no UTF-8 is cut at max).
size_t utf8_cut(std::string_view text, size_t max);

// printf into a std::string (the formats come from our own code).
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies a string into a fixed-width record field, NUL padded. Returns false
// when the text had to be cut.
template <size_t N> bool set_field(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    for (size_t i = n; i < N; ++i) dst[i] = 0;
    return n == src.size();
}
// A fixed-width field as a string view, bounded by the field width.
// strnlen rather than a loop of our own: walks over a million records
// measure every name, and the library's is vectorised.
template <size_t N> std::string_view field(const char (&src)[N]) {
    return std::string_view(src, strnlen(src, N));
}
// field(src) == text (text holds no NUL), without measuring the field
// first: the test every record of a walk over a whole file gets.
template <size_t N> bool field_equals(const char (&src)[N], std::string_view text) {
    if (text.size() > N || (!text.empty() && src[0] != text[0])) return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (src[i] != text[i]) return false;
    return text.size() == N || src[text.size()] == 0;
}
