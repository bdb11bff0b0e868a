// The template store: listing templates read once per session into one list
// of lines, looked up by template name.
#include "texts/cookie_store.h"

#include "process/globals.h"
#include "process/util.h"
#include "texts/cookie.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A template is a handful of lines; anything far larger is not one.
constexpr size_t kMaxTemplateBytes = 1 << 20;

template_line *store_head, *store_tail;

void append_line(const char *name, std::string_view text) {
    auto *t = new template_line{};
    set_field(t->name, name);
    set_field(t->text, text);
    if (store_tail) store_tail->next = t;
    else store_head = t;
    store_tail = t;
}

// Stored names are cut to the field, so a lookup compares the same cut.
bool same_name(const template_line *t, const char *name) {
    return strncmp(t->name, name, sizeof t->name - 1) == 0 && strlen(name) >= strlen(t->name);
}

} // namespace

int readcookies(const char *name) {
    std::string path = std::string(datapath) + "/text/" + name;
    std::string text;
    if (FILE *f = fopen(path.c_str(), "re")) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxTemplateBytes)
            text.append(buf, n);
        bool failed = ferror(f);
        fclose(f);
        if (failed) return 0;
    }
    if (text.empty()) text = std::string("Can't read ") + name;
    int stored = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            append_line(name, std::string_view(text).substr(start, end - start));
            ++stored;
        }
        start = end + 1;
    }
    return stored ? 1 : 0;
}

const char *getacookie(const char *name, template_line **cursor) {
    template_line *t = *cursor ? (*cursor)->next : store_head;
    for (; t; t = t->next) {
        if (same_name(t, name)) {
            *cursor = t;
            return t->text;
        }
    }
    return nullptr;
}

void init_cookie() {
    static const char *const names[] = {"statline.txt", "who.body",     "swho.body",       "new.body",
                                        "nukes.body",   "unnukes.body", "show_totals.body"};
    for (const char *n : names) readcookies(n);
}

void clear_cookie_store() {
    while (store_head) {
        template_line *next = store_head->next;
        delete store_head;
        store_head = next;
    }
    store_tail = nullptr;
}
