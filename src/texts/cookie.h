// The cookie language of site texts and listing templates: escapes such as
// %[%s]Iu that cookiefmt replaces with values of a user, a group, the
// session, the configuration or the row of a listing; the cookie context
// that listings fill per row; the in-memory template store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

struct user_rec;
struct group_rec;
struct stat;

// One rendered line holds at most COOKIE_LINE_MAX - 1 characters.
#define COOKIE_LINE_MAX 1024
#define COOKIE_SLOTS 10
#define COOKIE_SLOT_SIZE 255

// The row a listing is rendering: a counter and ten text slots.
struct cookie_context {
    int32_t count;
    char s[COOKIE_SLOTS][COOKIE_SLOT_SIZE];
};
extern cookie_context cc;

// Everything a cookie reads that is not a session global. The session's own
// rendering uses session_cookie_env() (uf, gf, cc); tests and callers that
// render for someone else pass their own.
struct cookie_env {
    const user_rec *user;
    const group_rec *group;
    cookie_context *slots;     // the L family rewrites a slot in place
    const char *date_added;    // passwd date added of the user; null: unknown
    // Called for %LOGOUT with the caller's code and what the line rendered
    // before it. The session's handler sends it, then reply string 173, and
    // ends the session.
    void (*logout)(int code, const char *rendered);
};
cookie_env session_cookie_env();

// Renders one line of site text into out (COOKIE_LINE_MAX bytes). The file
// status feeds the D cookie; pass null when there is none.
void cookiefmt(int code, const char *input, char *out, struct stat *file_status);
void cookiefmt(const cookie_env &env, int code, const char *input, char *out,
               const struct stat *file_status);

// Template store. Lines of every template share one list in load order and
// live for the session.
struct template_line {
    template_line *next;
    char name[20];
    char text[256];
};

