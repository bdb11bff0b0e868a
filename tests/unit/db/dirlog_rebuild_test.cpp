// Rewriting the whole directory log from the in-memory list.
#include "db/dirlog_rebuild.h"

#include "db/dirlog.h"
#include "temp_site.h"

#include <vector>

namespace {

dirlog_rec rec(const char *name, int32_t time, uint16_t files = 0) {
    dirlog_rec r{};
    set_field(r.dirname, name);
    r.time = time;
    r.files = files;
    return r;
}

class Rebuild : public TempSite {
protected:
    void write_log(const std::vector<dirlog_rec>& recs, const std::string& tail = "") {
        std::string bytes;
        for (const dirlog_rec& r : recs) bytes.append(reinterpret_cast<const char *>(&r), sizeof r);
        put("logs/dirlog", bytes + tail);
    }
    std::vector<dirlog_rec> read_log() {
        std::string bytes = get("logs/dirlog");
        std::vector<dirlog_rec> out(bytes.size() / sizeof(dirlog_rec));
        memcpy(out.data(), bytes.data(), out.size() * sizeof(dirlog_rec));
        return out;
    }
};

std::vector<std::string> names(const std::vector<dirlog_rec>& recs) {
    std::vector<std::string> out;
    for (const dirlog_rec& r : recs) out.emplace_back(field(r.dirname));
    return out;
}

} // namespace

TEST_F(Rebuild, ListIsWrittenBackInTimeOrderWithUpdatesInPlace) {
    // A torn last record (an outside writer's) is dropped, not read as one.
    write_log({rec("/c", 30), rec("/a", 10), rec("/b", 20)}, std::string(100, 'x'));
    chmod((dir + "/logs/dirlog").c_str(), 0640);
    dirlog_list list;
    ASSERT_EQ(read_dirlog(list), 0);
    // A new name is inserted by time, ahead of an equal time; an update with
    // a later time keeps its place.
    ASSERT_EQ(update_log(rec("/new", 20), list), 0);
    ASSERT_EQ(update_log(rec("/a", 99, 7), list), 0);
    ASSERT_EQ(write_dirlog(list), 0);

    auto back = read_log();
    EXPECT_EQ(names(back), (std::vector<std::string>{"/a", "/new", "/b", "/c"}));
    EXPECT_EQ(back[0].time, 99);
    EXPECT_EQ(back[0].files, 7);
    EXPECT_EQ(get("logs/dirlog").size(), 4 * sizeof(dirlog_rec));
    struct stat st;
    ASSERT_EQ(stat((dir + "/logs/dirlog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists("logs/dirlog.lock"));
}

TEST_F(Rebuild, WithoutADirlogNothingIsCreated) {
    dirlog_list list;
    ASSERT_EQ(read_dirlog(list), 0);
    EXPECT_EQ(list.head, nullptr);
    ASSERT_EQ(update_log(rec("/a", 1), list), 0);
    EXPECT_EQ(write_dirlog(list), 1);
    EXPECT_FALSE(exists("logs/dirlog"));
    EXPECT_FALSE(exists("logs/dirlog.lock"));
}

TEST_F(Rebuild, DirectorySizeCountsRegularFilesBelowButNoLinks) {
    mkdir((dir + "/tree").c_str(), 0755);
    mkdir((dir + "/tree/sub").c_str(), 0755);
    put("tree/a", "12345");
    put("tree/sub/b", "123");
    put("tree/.message", "not counted");
    put("elsewhere", std::string(1000, 'x'));
    // Neither a link to a file nor one back up the tree counts or loops.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/tree/link").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/tree").c_str(), (dir + "/tree/sub/loop").c_str()), 0);
    int files = 1;
    uint64_t bytes = 10;
    get_dir_size((dir + "/tree").c_str(), &files, &bytes);
    EXPECT_EQ(files, 3);
    EXPECT_EQ(bytes, 18u);
}
