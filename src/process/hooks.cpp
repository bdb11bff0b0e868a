// The hooks that the layers above install into the process layer (hooks.h).
// Plain function pointers, constant-initialized, so that a static
// initializer of any other file may set them.
#include "process/hooks.h"

#include <unistd.h>

namespace {
void (*s_end)(int) = nullptr;
void (*s_say)(int, const char *) = nullptr;
void (*s_say_string)(int, int, const char *) = nullptr;
void (*s_say_text_file)(int, const char *) = nullptr;
void (*s_urgent)(int) = nullptr;
const char *(*s_command)() = nullptr;
environ_account (*s_account)() = nullptr;
void (*s_lock_release)() = nullptr;
// Counts the locks held now. Release runs only when the count goes from 1 to 0.
int s_lock_holds = 0;
} // namespace

void raise_lock_hold() { ++s_lock_holds; }
void lower_lock_hold() {
    // With two holds, the first lower leaves 1 and sends nothing, and the second reaches 0 and
    // calls the release. A lower at 0 does nothing.
    if (s_lock_holds > 0 && --s_lock_holds == 0 && s_lock_release) s_lock_release();
}
int lock_holds() { return s_lock_holds; }
// The count is cleared without calling the release.
void end_lock_holds() { s_lock_holds = 0; }
void set_lock_hold_release(void (*released)()) { s_lock_release = released; }

void set_session_end(void (*end)(int status)) { s_end = end; }

void end_session(int status) {
    if (s_end) s_end(status);
    // Reached even after the hook returns, so the call never comes back. _exit skips atexit
    // handlers and stdio flushing.
    _exit(status);
}

void set_last_words(void (*say_fn)(int, const char *), void (*say_string_fn)(int, int, const char *)) {
    s_say = say_fn;
    s_say_string = say_string_fn;
}

void say(int code, const char *text) {
    if (s_say) s_say(code, text);
}

void say_string(int code, int number, const char *arg) {
    if (s_say_string) s_say_string(code, number, arg);
}

void set_text_file_words(void (*say_text_file_fn)(int, const char *)) { s_say_text_file = say_text_file_fn; }

void say_text_file(int code, const char *name) {
    if (s_say_text_file) s_say_text_file(code, name);
}

void set_urgent_data_handler(void (*handler)(int)) { s_urgent = handler; }
void (*urgent_data_handler())(int) { return s_urgent; }

void set_current_command_source(const char *(*source)()) { s_command = source; }
const char *current_command() { return s_command ? s_command() : nullptr; }

void set_environ_account_source(environ_account (*source)()) { s_account = source; }

bool environ_account_fields(environ_account *out) {
    if (!s_account) return false;
    *out = s_account();
    return true;
}
