// Reading one command line from the control connection. Telnet option
// requests are refused on the spot and never reach the line.
#pragma once
#include <cstdio>

// Reads one line of at most `size` bytes (plus a terminator) from the control
// connection, answering telnet option requests. NULL at end of input.
char *kv_getline(char *buf, int size, FILE *stream);
