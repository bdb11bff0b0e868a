// Reading site texts line by line: at most TEXT_LINE_MAX - 1 characters a
// line (longer lines come as several), cut at the first line feed and the
// first carriage return; a carriage return that starts a line is a blank.
#pragma once
#include <cstdio>

#define TEXT_LINE_MAX 1024

class text_file {
public:
    explicit text_file(const char *path);
    ~text_file();
    text_file(const text_file &) = delete;
    text_file &operator=(const text_file &) = delete;
    bool ok() const { return f_ != nullptr; }
    // Raw lines of at most size - 1 characters, line feed kept.
    bool raw_line(char *buf, int size);
    bool next_line(char (&line)[TEXT_LINE_MAX]);

private:
    FILE *f_;
};
