/*
 * Renders listing rows from templates in the cookie store. The first line is fetched, loading the
 * template and retrying with a fresh cursor on a miss. Each row is rendered by cookiefmt without
 * file status, using slots set beforehand.
 */
#include "texts/listing.h"

#include "process/util.h"
#include "texts/cookie.h"
#include "texts/cookie_store.h"
#include "wire/reply.h"

const char *first_template_line(const char *name) {
    template_line *cursor = nullptr;
    if (const char *line = getacookie(name, &cursor)) return line;
    if (!readcookies(name)) return nullptr;
    cursor = nullptr;
    return getacookie(name, &cursor);
}

void send_template_row(int code, const char *line) {
    char out[COOKIE_LINE_MAX];
    cookiefmt(code, line, out, nullptr);
    lreply(code, "%s", out);
}

void set_cookie_slot(int k, const char *text) { kv_strncpy(cc.s[k], text, sizeof cc.s[k]); }
