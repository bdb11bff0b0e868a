// State of one run of the lister, shared by the walk (ls.cpp) and the line
// layouts (lsformat.cpp). Not for other callers.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace lsi {

enum class layout { long_, one, columns };
enum class order { none, name, extension, time, size };
enum class which_time { modification, change, access };
enum class kind { other, link, dir, arg_dir };

struct options {
    layout format = layout::long_;
    bool format_chosen = false;
    order sort = order::name;
    bool reverse = false;
    which_time when = which_time::modification;
    bool numeric = false, blocks = false, kilo = false, follow = false, recursive = false;
    bool dirs_plain = false, no_group = false, indicators = false, colour = false;
    int dots = 0; // 0 none, 1 all but "." and "..", 2 all
};

struct entry {
    std::string name; // as shown
    std::string path; // site path
    struct stat st {};
    bool have_stat = false;
    bool is_link = false; // the entry itself is a link (even when L follows it)
    std::string link;     // a link's target as stored
    mode_t link_mode = 0;
    bool link_ok = false; // the target exists
    kind k = kind::other;
    uint64_t blocks = 0;
};

inline const struct timespec& entry_time(const entry& e, which_time w) {
    return w == which_time::change ? e.st.st_ctim : w == which_time::access ? e.st.st_atim : e.st.st_mtim;
}

struct pending_dir {
    std::string path;
};

struct listing {
    options o;
    std::vector<pending_dir> pending; // back() is listed next
    int block_width = 4;
    uint64_t total = 0;
    int result = 0;
    bool stop = false; // ABOR answered or the output is gone
    bool dir_size_here = false;
    size_t lines = 0;
    bool line_start = true; // the next byte put begins a line
    // Owner and group names looked up once per listing.
    std::map<unsigned, std::string> user_names, group_names;

    int run(const char *args, int nlst_mode);
    bool add(std::vector<entry>& into, const std::string& shown, const std::string& path, bool explicit_arg);
    void list_dir(const pending_dir& d, bool header);
    void print(const std::vector<entry>& v, const std::string& dir);
    void put(std::string_view text);
    void poll();

private:
    std::string long_line(const entry& e, const std::string& dir);
    const std::string& user_name(unsigned uid);
    const std::string& group_name(unsigned gid);
    std::string shown_name(const entry& e);
    char indicator(const entry& e, bool of_target) const;
    void one_per_line(const std::vector<entry>& v);
    void columns(const std::vector<entry>& v);
};

// The `use_dir_size` line names a prefix of this directory's path.
bool dir_size_applies(const std::string& dir);
} // namespace lsi
