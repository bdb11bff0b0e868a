// Log files under <datapath>/logs.
#pragma once

void kv_log(int level, const char *logname, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void my_assert_fail(const char *expr, const char *file, int line, const char *func);
[[noreturn]] void fatal(const char *msg);
void print_trace();

// Passes the failed expression's text, with file, line and function, to my_assert_fail, which does
// not return.
#define kv_assert(e) ((e) ? (void)0 : my_assert_fail(#e, __FILE__, __LINE__, __func__))
