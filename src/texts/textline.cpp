/*
 * Wraps a stdio stream opened for reading with close-on-exec. next_line cleans what raw_line
 * reads, and the destructor closes the stream when it opened.
 */
#include "texts/textline.h"

#include <cstring>

text_file::text_file(const char *path) : f_(fopen(path, "re")) {}

text_file::~text_file() {
    if (f_) fclose(f_);
}

bool text_file::raw_line(char *buf, int size) { return fgets(buf, size, f_) != nullptr; }

bool text_file::next_line(char (&line)[TEXT_LINE_MAX]) {
    if (!raw_line(line, TEXT_LINE_MAX)) return false;
    if (line[0] == '\r') line[0] = ' ';
    line[strcspn(line, "\r\n")] = 0;
    return true;
}
