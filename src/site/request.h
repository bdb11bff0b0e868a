// Requests: the open requests file named by the `requests` line (two lines
// per request, oldest first) and <datapath>/logs/request.log.
#pragma once
#include <string>
#include <vector>

struct request_entry {
    std::string head; // requester and time, as stored (no line feed)
    std::string text; // the request text, as stored (no line feed)
};

// The two stored lines of a new request.
request_entry make_request(const char *user, long when, const char *text);
// Reads the requests of a file; false when it cannot be opened.
bool read_requests(const std::string &path, std::vector<request_entry> &out);
// What a new request keeps of the open ones: at most max - 1, the newest.
void drop_oldest_requests(std::vector<request_entry> &open, long max);

void requestlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int show_requests(int code);
int add_request(char *text);
void request_filled(char *text);
