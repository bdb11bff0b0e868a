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

// The `requests` line: path and the largest number of open requests; null
// when requests are off.
struct acl_entry;
acl_entry *requests_line();

// How a change to the requests file went; the command answers by it.
enum request_status {
    REQUEST_DONE,
    REQUEST_CANT_WRITE, // the temporary file could not be made or written
    REQUEST_CANT_READ,  // the requests file could not be read
    REQUEST_NO_SUCH,    // no open request has that number
};
// Adds a request of user (the oldest ones beyond max - 1 dropped) under the
// file's lock; *failed names the file that could not be made or read (an
// error.log line says so).
request_status request_add(const std::string &path, long max, const char *user, const char *text,
                           std::string *failed);
// Removes request n (from 1) under the file's lock, with its requester and
// text; *failed names the file that could not be made or read.
request_status request_fill(const std::string &path, long n, std::string *requester, std::string *what,
                            std::string *failed);
