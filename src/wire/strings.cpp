// The reply-string table: numbered reply texts loaded from the site's binary
// string file at start-up. Records are kept in file order; a number that
// occurs twice keeps both and lookups find the first.
#include "wire/strings.h"

#include "process/log.h"
#include "process/sys/unique_fd.h"
#include "wire/reply.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr uint32_t kMaxNumber = 20000;
constexpr int32_t kMaxTextLength = 20480;
constexpr int32_t kMaxLines = 50;

// One record header as stored: native little-endian on the sites we serve.
struct string_header {
    uint32_t number;
    int32_t length; // text bytes including the terminating NUL
    int32_t lines;
};
static_assert(sizeof(string_header) == 12);
static_assert(offsetof(string_header, number) == 0);
static_assert(offsetof(string_header, length) == 4);
static_assert(offsetof(string_header, lines) == 8);

struct string_record {
    uint32_t number;
    std::vector<std::string> lines;
};

std::vector<string_record> table;
std::unordered_map<uint32_t, size_t> first_index;

// Reads the file in large pieces: every session loads the whole table at
// start-up, and a read per header and per text costs more than the parsing.
class file_reader {
public:
    explicit file_reader(int fd) : fd_(fd) {}
    // Copies exactly n bytes unless the file ends (or a read fails) first;
    // returns the count.
    size_t take(void *out, size_t n) {
        char *dst = static_cast<char *>(out);
        size_t got = 0;
        while (got < n) {
            if (pos_ == len_ && !refill()) break;
            size_t k = std::min(n - got, len_ - pos_);
            memcpy(dst + got, buf_ + pos_, k);
            pos_ += k;
            got += k;
        }
        return got;
    }
    // A read failed (EISDIR for a directory, EIO): what was taken is not
    // the whole file.
    bool failed() const { return failed_; }

private:
    bool refill() {
        ssize_t r;
        do r = ::read(fd_, buf_, sizeof buf_); while (r < 0 && errno == EINTR);
        pos_ = 0;
        len_ = r > 0 ? static_cast<size_t>(r) : 0;
        if (r < 0) failed_ = true;
        return len_ > 0;
    }
    int fd_;
    bool failed_ = false;
    char buf_[64 * 1024];
    size_t pos_ = 0, len_ = 0;
};

// Every backslash-r-backslash-n becomes a real CR LF.
std::string unescape_crlf(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 4, "\\r\\n") == 0) {
            out += "\r\n";
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits the text into its non-empty lines, up to `want` of them.
std::vector<std::string> split_lines(std::string_view text, size_t want) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size() && lines.size() < want) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        if (lf > pos) lines.push_back(unescape_crlf(text.substr(pos, lf - pos)));
        pos = lf + 1;
    }
    return lines;
}

int load(int fd) {
    auto in = std::make_unique<file_reader>(fd);
    for (;;) {
        string_header h;
        if (in->take(&h, sizeof h) < sizeof h) return in->failed() ? 1 : 0;
        if (h.number < 1 || h.number > kMaxNumber || h.lines < 1 || h.lines > kMaxLines ||
            h.length < 1 || h.length > kMaxTextLength) {
            error_log("kvstrings record #%d corrupted", static_cast<int>(h.number));
            return 1;
        }
        std::string raw(static_cast<size_t>(h.length), '\0');
        if (in->take(raw.data(), raw.size()) < raw.size()) {
            if (in->failed()) return 1;
            error_log("kvstrings record #%d corrupted", static_cast<int>(h.number));
            return 1;
        }
        // The text ends at its NUL, wherever the length put it.
        std::string_view text(raw.data(), strnlen(raw.data(), raw.size()));
        std::vector<std::string> lines = split_lines(text, static_cast<size_t>(h.lines));
        if (lines.size() < static_cast<size_t>(h.lines)) {
            error_log("kvstrings missing text: corrupted record #%d", static_cast<int>(h.number));
            return 1;
        }
        first_index.emplace(h.number, table.size());
        table.push_back({h.number, std::move(lines)});
    }
}

} // namespace

void clear_strings() {
    table.clear();
    first_index.clear();
}

int read_stringfile(const char *path) {
    clear_strings();
    // Only a regular file holds a table: a FIFO would hold every connection
    // at its open (hence O_NONBLOCK, which a regular file ignores).
    kv::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        error_log("cannot open strings file %s: %s", path, strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        error_log("strings file %s is not a regular file", path);
        return 1;
    }
    int r;
    try {
        r = load(fd.get());
    } catch (const std::bad_alloc &) {
        error_log("malloc failed");
        r = 1;
    }
    if (r != 0) {
        clear_strings(); // a partly loaded table is never used
        return 1;
    }
    return 0;
}

const std::vector<std::string> *find_string(unsigned number) {
    auto it = first_index.find(number);
    return it == first_index.end() ? nullptr : &table[it->second].lines;
}
