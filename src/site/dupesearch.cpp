// SITE DUPE (the dupelog of created directories) and SITE FDUPE (the
// dupefile of uploaded names). Every line is a continuation line; the
// grammar sends the closing reply.
#include "site/dupesearch.h"

#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/dupe.h"
#include "db/dupefile.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Lowers a copy byte by byte; the cast keeps bytes above 127 from reaching tolower as negative
// values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits on whitespace; blank text gives no words.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

// MMDDYY as YYYYMMDD; 0 when the text is no such date. Two-digit years
// below 50 are this century's.
long dupe_date(std::string_view mmddyy_text) {
    // Only the first six characters are read, so a whole dupelog line can be passed. The result is
    // year*10000+month*100+day, so later dates compare larger. Days are not checked against the
    // month's length.
    if (mmddyy_text.size() < 6) return 0;
    std::string d(mmddyy_text.substr(0, 6));
    if (!all_digits(d)) return 0;
    int month = std::stoi(d.substr(0, 2)), day = std::stoi(d.substr(2, 2)), yy = std::stoi(d.substr(4, 2));
    if (day < 1 || day > 31 || month < 1 || month > 12) return 0;
    long year = yy < 50 ? 2000 + yy : 1900 + yy;
    return year * 10000 + month * 100 + day;
}

void sitedupe(int code, char *args) {
    // At most 4096 bytes are read and every word is lowered, so options and search words match
    // without regard to case.
    std::string text(args, strnlen(args, 4096));
    std::vector<std::string> words = words_of(lower(text));
    if (words.empty()) return stringreply(code, str::dupe_no_words, 1);

    long from = 0, to = 0, max = 20;
    std::vector<std::string> search;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Each option takes the next word as its value; a repeated -from or -to overwrites the
        // earlier one.
        if (w == "-from" || w == "-to") {
            if (i + 1 >= words.size()) return stringreply(code, str::dupe_option_needs_value, 1, w.c_str());
            const std::string& v = words[++i];
            long date = v.size() == 6 ? dupe_date(v) : 0;
            if (!date) return stringreply(code, str::dupe_option_needs_date, 1, w.c_str());
            (w == "-from" ? from : to) = date;
        } else if (w == "-max") {
            if (i + 1 >= words.size()) return stringreply(code, str::dupe_option_needs_value, 1, "-max");
            const std::string& v = words[++i];
            if (!all_digits(v)) return stringreply(code, str::dupe_max_not_number, 1, v.c_str());
            // More than nine digits clamp to 999999999 so stol stays in range; 0 is refused.
            max = v.size() > 9 ? 999999999 : std::stol(v);
            if (max < 1) return stringreply(code, str::dupe_max_too_small, 1, v.c_str());
        } else {
            search.push_back(w);
        }
    }
    if (search.empty()) return stringreply(code, str::dupe_no_words, 1);

    std::ifstream in(dupelog_path(), std::ios::binary);
    if (!in) return stringreply(code, str::dupelog_unreadable, 1);

    std::deque<std::string> kept;
    long matched = 0, searched = 0;
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) break; // a last line without its newline is still being written
        if (line.size() > 4094) line.resize(4094);
        // The name is read from offset 7, after the six date characters and one more, so shorter
        // lines are skipped and not counted as searched.
        if (line.size() + 1 < 8) continue;
        ++searched;
        std::string low = lower(line);
        std::string_view name = std::string_view(low).substr(7);
        bool hit = true;
        // Every search word must occur somewhere in the lowered name.
        for (const auto& w : search)
            if (name.find(w) == std::string_view::npos) hit = false;
        if (!hit) continue;
        // Both bounds include their own day. A line whose date does not parse is dropped only when
        // a bound is set.
        if (from || to) {
            long date = dupe_date(low);
            if (!date || (from && from > date) || (to && to < date)) continue;
        }
        ++matched;
        std::string shown = printable(line);
        kept.emplace_back(trim(shown.data()));
        // Only the last max matches in file order are kept, while matched counts them all.
        if (static_cast<long>(kept.size()) > max) kept.pop_front();
    }
    for (const auto& l : kept) lreply(code, "%s", l.c_str());
    stringreply(code, str::dupe_search_summary, 1, static_cast<int>(kept.size()), static_cast<int>(matched), static_cast<int>(searched));
}

// Nothing at all is sent when the dupefile can't be read, there are no words, a count has no word
// after it, or nothing matches.
void sitefdupe(int code, char *args) {
    std::vector<std::string> words = words_of(std::string(args, strnlen(args, 4096)));
    std::ifstream in(dupefile_path(), std::ios::binary);
    if (!in || words.empty()) return;
    long max = 20;
    std::string needle = words[0];
    // A leading all-digit word is the count and the next word the search text: "5 foo" shows up to
    // five names containing "foo".
    if (all_digits(words[0])) {
        if (words.size() < 2) return;
        max = words[0].size() > 9 ? 999999999 : std::stol(words[0]);
        needle = words[1];
    }
    needle = lower(needle);

    std::vector<std::string> kept;
    long matched = 0, searched = 0;
    dupefile_rec rec;
    // A partial record at the end ends the loop; records with time 0 count as searched but never
    // match.
    while (in.read(reinterpret_cast<char *>(&rec), sizeof rec)) {
        ++searched;
        if (rec.time == 0) continue;
        std::string name(field(rec.name));
        if (lower(name).find(needle) == std::string::npos) continue;
        ++matched;
        // Unlike SITE DUPE, this keeps the first max matches.
        if (static_cast<long>(kept.size()) < max) kept.push_back(mmddyy(rec.time) + " " + printable(name));
    }
    if (!matched) return;
    for (const auto& l : kept) lreply(code, "%s", l.c_str());
    stringreply(code, str::dupe_search_summary, 1, static_cast<int>(kept.size()), static_cast<int>(matched), static_cast<int>(searched));
}

void delete_dupe(char *name, int verbose) {
    std::vector<std::string> removed;
    // Replies only when verbose and undupe reported success: each removed name, then their count.
    if (!undupe(name, verbose != 0, &removed) || !verbose) return;
    for (const std::string &n : removed) stringreply(200, str::dupe_removed, 1, printable(n).c_str());
    stringreply(200, str::dupe_entries_removed, 1, static_cast<int>(removed.size()));
}
