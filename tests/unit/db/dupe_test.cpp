// The dupe databases: the upload check against the dupefile, adding and
// removing names, SITE DUPE over the dupelog, SITE FDUPE and X-DUPE.
#include "db/dupe.h"

#include "capture.h"
#include "kvtest.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "wire/strings.h"
#include "db/dupefile.h"
#include "process/lockfile.h"
#include "site/dupesearch.h"
#include "transfer/xdupe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <vector>

namespace {

using lines = std::vector<std::string>;

dupefile_rec drec(const std::string& name, int32_t time, const char *who = "alice") {
    dupefile_rec r{};
    set_field(r.name, name);
    r.time = time;
    set_field(r.uploader, who);
    return r;
}

int32_t days_ago(double d) { return static_cast<int32_t>(time(nullptr) - static_cast<time_t>(d * 86400)); }

class Dupe : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        drop_dupe_cache();
        send_xdupe = 0;
        set_field(uf.name, "tester");
    }
    void dupefile(const std::vector<dupefile_rec>& recs) {
        put("logs/dupefile", std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(dupefile_rec)));
        drop_dupe_cache();
    }
    std::vector<dupefile_rec> records() {
        std::string b = log("dupefile");
        std::vector<dupefile_rec> out(b.size() / sizeof(dupefile_rec));
        memcpy(out.data(), b.data(), out.size() * sizeof(dupefile_rec));
        return out;
    }
    lines checked(const char *path, int *result) {
        reply_capture cap;
        *result = check_dupe(path);
        return reply_lines(cap.text());
    }
    template <class F> std::string raw(F&& f) {
        reply_capture cap;
        f();
        return cap.text();
    }
    template <class F> lines replies(F&& f) { return reply_lines(raw(f)); }
    // Reply strings with formats, for the replies whose arguments matter.
    void strings() {
        std::string bin = string_record(20, 1, "%s is a dupe") + string_record(21, 1, "by %s %s ago") +
                          string_record(365, 1, "%d shown %d matched %d searched");
        ASSERT_EQ(read_stringfile(put("kv.bin", bin).c_str()), 0);
    }
    void TearDown() override {
        clear_strings();
        TempSite::TearDown();
    }
};

} // namespace

TEST_F(Dupe, WindowCaseAndDeletedEntriesDecideTheCheck) {
    // Half a day inside and outside a window of 7 days: a window a day short
    // or a day long would decide one of them the other way.
    dupefile({drec("Old.zip", days_ago(7.5)), drec("Gone.zip", 0), drec("New.zip", days_ago(6.5), "bob")});
    struct Case {
        const char *conf, *path;
        int dupe;
    } cases[] = {
        {"dupe_check 7\n", "/site/dir/New.zip", 1},
        {"dupe_check 7\n", "/site/dir/Old.zip", 0},   // outside the window
        {"dupe_check 7\n", "/site/dir/Gone.zip", 0},  // a deleted entry
        {"dupe_check 7\n", "/site/dir/new.zip", 0},   // names compare exactly
        {"dupe_check 7 yes\n", "/site/dir/new.zip", 1},
        {"dupe_check 7 YES\n", "/site/dir/new.zip", 0},
        {"dupe_check 99999\n", "/site/dir/Old.zip", 1}, // a window past the epoch counts everything
        {"dupe_check 0\n", "/site/dir/New.zip", 0},
        {"dupe_check\n", "/site/dir/New.zip", 0},
        {"dupe_check 7\nignore_type *.nfo *.zip\n", "/site/dir/New.zip", 0},
    };
    for (const auto& c : cases) {
        config(c.conf);
        drop_dupe_cache();
        int result;
        lines out = checked(c.path, &result);
        EXPECT_EQ(result != 0, c.dupe != 0) << c.conf << c.path;
        if (c.dupe) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0], "553-20");
            EXPECT_EQ(out[1], "553 21");
        } else {
            EXPECT_TRUE(out.empty()) << c.conf << c.path;
        }
    }
}

TEST_F(Dupe, NodupecheckLinesInOrder) {
    config("nodupecheck /site/mp3/*\nnodupecheck\nnodupecheck /site/*\n");
    EXPECT_EQ(nodupecheck("/site/mp3/a.mp3"), 1);
    EXPECT_EQ(nodupecheck("/site/MP3/a.mp3"), 0); // case-sensitive
    EXPECT_EQ(nodupecheck("/site/x/a.zip"), 0);   // the empty line ends the search
}

TEST_F(Dupe, RefusalNamesUploaderAndAgeAndXdupeComesFirst) {
    strings();
    dupefile({drec("New.zip", days_ago(6), "bob")});
    config("dupe_check 7\n");
    mkdir((dir + "/rel").c_str(), 0755);
    put("rel/a.zip", "x");
    put("rel/empty.zip", "");
    put("rel/b.txt", "x");
    send_xdupe = 2;
    int result = 0;
    std::string out = raw([&] { result = check_dupe((dir + "/rel/New.zip").c_str()); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.find("553- X-DUPE: a.zip\r\n553- New.zip is a dupe\r\n553 by bob "), 0u) << out;
    EXPECT_NE(out.find("6d"), std::string::npos) << out; // its age
    EXPECT_EQ(out.find("empty.zip"), std::string::npos);
    EXPECT_EQ(out.find("b.txt"), std::string::npos);
}

TEST_F(Dupe, FileIsSearchedInChunksPastTheCache) {
    std::vector<dupefile_rec> recs;
    recs.push_back(drec("first.zip", days_ago(1)));
    for (int i = 0; i < 2 * DF_CACHE_SIZE + 5; ++i) recs.push_back(drec("f" + std::to_string(i), days_ago(0.5)));
    dupefile(recs);
    config("dupe_check 7\n");
    int result;
    checked("/x/first.zip", &result);
    EXPECT_EQ(result, 1);
    checked("/x/f100", &result); // in the oldest chunk, found again after the cache step
    EXPECT_EQ(result, 1);
    checked("/x/nothere", &result);
    EXPECT_EQ(result, 0);
    // The cache answers for a name that later left the file.
    recs.pop_back();
    std::string last = "f" + std::to_string(2 * DF_CACHE_SIZE + 4);
    checked(("/x/" + last).c_str(), &result);
    EXPECT_EQ(result, 1);
}

TEST_F(Dupe, AddAndRemoveNames) {
    config("dupe_check 7\nignore_type *.nfo\n");
    char p1[] = "/site/a/Rel.zip", p2[] = "/site/a/info.nfo", p3[] = "/site/b/*.zip", p4[] = "/site/b/x.zip";
    EXPECT_EQ(add_dupe(p1), 1);
    EXPECT_EQ(add_dupe(p2), 0);
    EXPECT_EQ(add_dupe(p3), 1);
    EXPECT_EQ(add_dupe(p4), 1);
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(field(r[0].name), "Rel.zip");
    EXPECT_EQ(field(r[0].uploader), "tester");
    EXPECT_NEAR(r[0].time, time(nullptr), 5);
    int result;
    checked("/elsewhere/Rel.zip", &result);
    EXPECT_EQ(result, 1);

    // A deleted file named like a glob takes back only its own name.
    char literal[] = "*.zip";
    EXPECT_TRUE(replies([&] { delete_dupe(literal, 0); }).empty());
    r = records();
    EXPECT_NE(r[0].time, 0);
    EXPECT_EQ(r[1].time, 0);
    EXPECT_NE(r[2].time, 0);

    char glob[] = "*.zip";
    EXPECT_EQ(replies([&] { delete_dupe(glob, 1); }), (lines{"200-245", "200-245", "200-246"}));
    for (const auto& rec : records()) EXPECT_EQ(rec.time, 0);
    checked("/elsewhere/Rel.zip", &result);
    EXPECT_EQ(result, 0); // the session's cache was dropped too
}

TEST_F(Dupe, CompactionKeepsOnlyLiveRecordsInsideTheWindow) {
    dupefile({drec("old", days_ago(9)), drec("gone", 0), drec("keep1", days_ago(2)), drec("keep2", days_ago(1))});
    chmod((dir + "/logs/dupefile").c_str(), 0640);
    compact_dupefile(days_ago(7));
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(field(r[0].name), "keep1");
    EXPECT_EQ(field(r[1].name), "keep2");
    EXPECT_EQ(get("logs/dupefile.old").size(), 4 * sizeof(dupefile_rec));
    struct stat st;
    ASSERT_EQ(stat((dir + "/logs/dupefile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(exists("logs/dupefile." + std::to_string(getpid())));
}

// Another session compacts while this one waits for the lock: the record
// must land in the file that now carries the name, not in the one set aside.
TEST_F(Dupe, AppendWaitingOutACompactionWritesToTheNewFile) {
    config("dupe_check 7\n");
    dupefile({drec("before", days_ago(1))});
    put("logs/replacement", "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The compaction's last step, under the record lock.
        file_lock records("dupefile", 0);
        if (!records.held()) _exit(1);
        (void)!write(ready[1], "x", 1);
        usleep(200000);
        rename((dir + "/logs/dupefile").c_str(), (dir + "/logs/dupefile.old").c_str());
        rename((dir + "/logs/replacement").c_str(), (dir + "/logs/dupefile").c_str());
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    char path[] = "/site/x/after.zip";
    EXPECT_EQ(add_dupe(path), 1);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(field(r[0].name), "after.zip");
}

// A compaction copies without the record lock: a deletion must wait for it
// and then act on the file that carries the name, or the copy would bring
// the deleted name back.
TEST_F(Dupe, DeletionWaitsOutACompactionAndActsOnTheNewFile) {
    config("dupe_check 7\n");
    dupefile({drec("victim.zip", days_ago(1)), drec("other.zip", days_ago(1))});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // A compaction in progress: it holds the compaction lock and has
        // copied both records, still live, into its new file.
        std::string path = dir + "/logs/dupefile";
        file_lock compacting("dupefile.compaction", 0);
        if (!compacting.held()) _exit(1);
        std::string copy = get("logs/dupefile");
        (void)!write(ready[1], "x", 1);
        usleep(200000);
        put("logs/replacement", copy);
        rename((dir + "/logs/replacement").c_str(), path.c_str());
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_TRUE(undupe("/site/x/victim.zip", false, nullptr));
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].time, 0);
    EXPECT_NE(r[1].time, 0);
}

TEST_F(Dupe, DupelogLineHasDateAndLastComponent) {
    dupelog("/site/mp3/Some.Release-GRP");
    char date[16];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%m%d%y", localtime(&now));
    EXPECT_EQ(log("dupelog"), std::string(date) + " Some.Release-GRP\n");
}

TEST_F(Dupe, SiteDupeOptionsAndSearch) {
    struct Case {
        const char *args;
        lines out;
    } errors[] = {
        {"-max 0 x", {"200-362"}},   {"-from 1301 x", {"200-360"}}, {"x -to", {"200-359"}},
        {"-max 1x x", {"200-361"}},  {"-from 133101 x", {"200-360"}}, {"-max 3", {"200-363"}},
        {"   ", {"200-363"}},        {"nothing", {"200-364"}},       // no dupelog yet
    };
    for (const auto& c : errors) {
        std::string a = c.args;
        EXPECT_EQ(replies([&] { sitedupe(200, a.data()); }), c.out) << c.args;
    }

    put("logs/dupelog",
        "010150 Old.Release\n"
        "010149 Future.Release\n"
        "short\n"
        "0601xx Odd.Date.Release\n"
        "060120 Mid.Release-GRP\n"
        "060121 Other.Thing\n"
        "070120 Unfinished.Release");
    struct Search {
        const char *args;
        lines out;
    } searches[] = {
        {"RELEASE", {"200- 010150 Old.Release", "200- 010149 Future.Release", "200- 0601xx Odd.Date.Release",
                     "200- 060120 Mid.Release-GRP", "200-365"}},
        {"release -max 2", {"200- 0601xx Odd.Date.Release", "200- 060120 Mid.Release-GRP", "200-365"}},
        {"release grp", {"200- 060120 Mid.Release-GRP", "200-365"}},
        {"release -from 010100", {"200- 010149 Future.Release", "200- 060120 Mid.Release-GRP", "200-365"}},
        {"release -to 123150", {"200- 010150 Old.Release", "200-365"}},
        {"060120", {"200-365"}}, // the date is not part of the name
    };
    for (const auto& s : searches) {
        std::string a = s.args;
        EXPECT_EQ(replies([&] { sitedupe(200, a.data()); }), s.out) << s.args;
    }
}

TEST_F(Dupe, SiteDupeCountsShownMatchedAndSearched) {
    strings();
    put("logs/dupelog", "010120 a.one\n010120 b.two\n010120 c.one\nshort\n");
    std::string a = "one -max 1";
    EXPECT_EQ(raw([&] { sitedupe(200, a.data()); }), "200- 010120 c.one\r\n200- 1 shown 2 matched 3 searched\r\n");
}

TEST_F(Dupe, SiteFdupeKeepsTheFirstMatches) {
    dupefile({drec("Alpha.zip", days_ago(30)), drec("alpha.r00", 0), drec("ALPHA.nfo", days_ago(1)),
              drec("beta.zip", days_ago(1))});
    time_t t = days_ago(30);
    char date[16];
    strftime(date, sizeof date, "%m%d%y", localtime(&t));
    struct Case {
        const char *args;
        lines out;
    } cases[] = {
        {"alpha", {std::string("200- ") + date + " Alpha.zip", "200-", "200-365"}},
        {"1 alpha", {std::string("200- ") + date + " Alpha.zip", "200-365"}},
        {"nomatch", {}},
        {"5", {}},
    };
    for (auto& c : cases) {
        std::string a = c.args;
        lines out = replies([&] { sitefdupe(200, a.data()); });
        if (c.out.size() == 3) {
            ASSERT_EQ(out.size(), 3u) << c.args;
            EXPECT_EQ(out[0], c.out[0]);
            EXPECT_NE(out[1].find(" ALPHA.nfo"), std::string::npos);
            EXPECT_EQ(out[2], "200-365");
        } else {
            EXPECT_EQ(out, c.out) << c.args;
        }
    }
}

TEST(Xdupe, LinesPerMode) {
    std::string n30a(30, 'a'), n30b(30, 'b'), n30c(30, 'c');
    std::vector<std::string> names{n30a, n30b, n30c};
    EXPECT_EQ(xdupe_lines(names, 1), (lines{"X-DUPE: " + n30a + " " + n30b, "X-DUPE: " + n30c}));
    EXPECT_EQ(xdupe_lines({"a.zip"}, 2), (lines{"X-DUPE: a.zip"}));
    EXPECT_EQ(xdupe_lines({"%s%n.zip"}, 3), (lines{"X-DUPE: %s%n.zip"}));
    EXPECT_TRUE(xdupe_lines(names, 5).empty());
    EXPECT_TRUE(xdupe_lines({}, 1).empty());
    std::vector<std::string> many(40, std::string(30, 'x'));
    many.push_back("short.zip");
    lines one = xdupe_lines(many, 4);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LE(one[0].size(), 1020u);
    EXPECT_NE(one[0].find(" short.zip"), std::string::npos); // a later name that still fits
}

TEST_F(Dupe, XdupeModeCommandAndGlobs) {
    struct Case {
        const char *arg;
        int mode;
        const char *reply;
    } cases[] = {{"9", 3, "200 249"}, {"-1", 3, "200 249"}, {"2", 2, "200 249"}, {"0", 0, "200 250"}};
    for (const auto& c : cases) {
        std::string a = c.arg;
        EXPECT_EQ(replies([&] { set_xdupemode(a.data()); }), (lines{c.reply})) << c.arg;
        EXPECT_EQ(send_xdupe, c.mode);
    }
    EXPECT_EQ(replies([] { get_xdupemode(); }), (lines{"200 248"}));
    send_xdupe = 1;
    EXPECT_EQ(replies([] { get_xdupemode(); }), (lines{"200 247"}));

    EXPECT_TRUE(check_xdupe("a.R01"));
    EXPECT_TRUE(check_xdupe("a.mP3"));
    EXPECT_FALSE(check_xdupe("a.nfo"));
    config("xdupe *.nfo\n");
    EXPECT_TRUE(check_xdupe("a.nfo"));
    EXPECT_FALSE(check_xdupe("a.zip"));
    config("xdupe\nxdupe *.nfo\n");
    EXPECT_FALSE(check_xdupe("a.nfo"));
}

// The check and the removal read the file in blocks: a name is found and
// removed wherever it lies against a block edge, and a torn last record is
// never read as one.
TEST_F(Dupe, BlocksFindAndRemoveNamesAtEveryEdge) {
    config("dupe_check 7\n");
    const size_t n = 2 * DF_CACHE_SIZE + 7;
    std::vector<dupefile_rec> recs;
    for (size_t i = 0; i < n; ++i) recs.push_back(drec("f" + std::to_string(i) + ".zip", days_ago(1), "old"));
    const size_t edge = n - DF_CACHE_SIZE; // the oldest record of the newest block
    std::vector<size_t> places = {0, n - 1, edge, edge - 1, n - 2 * DF_CACHE_SIZE, n - 2 * DF_CACHE_SIZE - 1};
    for (size_t i : places) recs[i] = drec("f" + std::to_string(i) + ".zip", days_ago(1), ("at" + std::to_string(i)).c_str());
    dupefile(recs);
    put("logs/dupefile", log("dupefile") + std::string(30, 'x'));
    for (size_t i : places) {
        drop_dupe_cache();
        dupefile_rec hit{};
        std::string name = "f" + std::to_string(i) + ".zip";
        ASSERT_TRUE(dupechk(name.c_str(), days_ago(7), false, &hit)) << name;
        EXPECT_EQ(field(hit.uploader), "at" + std::to_string(i));
    }
    for (size_t i : places) {
        std::string name = "/site/x/f" + std::to_string(i) + ".zip";
        undupe(name.data(), false, nullptr);
    }
    auto after = records();
    ASSERT_EQ(after.size(), n);
    for (size_t i = 0; i < n; ++i) {
        bool removed = std::find(places.begin(), places.end(), i) != places.end();
        EXPECT_EQ(after[i].time == 0, removed) << i;
        EXPECT_EQ(field(after[i].name), "f" + std::to_string(i) + ".zip");
    }
}

// Another upload of the name added its record between this session's check
// and its own record: the check made again under the lock finds it, whether
// it was appended after the records the check walked or the file was
// replaced (compacted) meanwhile. Case follows the window's setting.
TEST_F(Dupe, ClaimChecksAgainForRecordsAddedSinceTheCheck) {
    config("dupe_check 7 yes\n");
    struct step {
        const char *name;
        bool rewrite; // the whole file replaced instead of appended to
        const char *other; // the name the other upload added
        int claimed;
    } cases[] = {
        {"a.zip", false, "A.ZIP", -1},
        {"b.zip", true, "b.zip", -1},
        {"c.zip", false, "other.zip", 1},
    };
    for (const step& c : cases) {
        SCOPED_TRACE(c.name);
        dupefile({drec("filler", days_ago(1))});
        int result;
        checked((std::string("/site/d1/") + c.name).c_str(), &result);
        ASSERT_EQ(result, 0);
        std::vector<dupefile_rec> now = records();
        now.push_back(drec(c.other, days_ago(0), "racer"));
        if (c.rewrite) {
            put("logs/dupefile.new", std::string(reinterpret_cast<const char *>(now.data()),
                                                 now.size() * sizeof(dupefile_rec)));
            ASSERT_EQ(rename((dir + "/logs/dupefile.new").c_str(), (dir + "/logs/dupefile").c_str()), 0);
        } else {
            int fd = open((dir + "/logs/dupefile").c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, &now.back(), sizeof now.back()), static_cast<ssize_t>(sizeof now.back()));
            close(fd);
        }
        dupefile_rec hit{};
        EXPECT_EQ(claim_dupe((std::string("/site/d2/") + c.name).c_str(), &hit), c.claimed);
        auto r = records();
        ASSERT_EQ(r.size(), c.claimed == 1 ? 3u : 2u);
        if (c.claimed < 0) EXPECT_EQ(field(hit.uploader), "racer");
        else EXPECT_EQ(field(r.back().name), c.name);
    }
}
