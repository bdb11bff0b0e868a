// Uploads: TYPE A line ends, the credit arithmetic and the settings, and the
// post-upload step's verdicts on a real file with a real hook program.
#include "transfer/store.h"

#include "capture.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "db/dupe.h"
#include "db/dupefile.h"
#include "transfer/recvloops.h"
#include "accounts/passwd.h"
#include "accounts/price.h"
#include "transfer/upload_accounting.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include "process/signals.h"
#include "process/sys/unique_fd.h"

void delete_dupe(char *name, int verbose);
int add_dupe(char *path);

TEST(UploadAscii, LineEnds) {
    struct { std::string in, out; uint64_t bare; } cases[] = {
        {"a\r\nb\r\n", "a\nb\n", 0},
        {"a\nb\n", "a\nb\n", 2},         // bare LFs are stored and counted
        {"a\rb", "a\rb", 0},             // a lone CR stays
        {"a\r\r\n", "a\r\n", 0},         // CR CR LF: the first CR is lone
        {"", "", 0},
    };
    for (const auto& c : cases) {
        bool cr = false;
        uint64_t bare = 0;
        std::string out(c.in.size() + 1, '\0');
        out.resize(ascii_decode(c.in.data(), c.in.size(), out.data(), &cr, &bare));
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(bare, c.bare) << c.in;
        EXPECT_FALSE(cr);
    }
    // A CR LF split across two blocks is still one line end.
    bool cr = false;
    uint64_t bare = 0;
    char out[8];
    EXPECT_EQ(ascii_decode("x\r", 2, out, &cr, &bare), 1u);
    EXPECT_TRUE(cr);
    EXPECT_EQ(ascii_decode("\ny", 2, out, &cr, &bare), 2u);
    EXPECT_EQ(std::string(out, 2), "\ny");
    EXPECT_EQ(bare, 0u);
}

TEST(UploadCredits, RatioArithmeticStaysInRange) {
    EXPECT_EQ(upload_credit_kb(3, 1 << 20), 3072);
    EXPECT_EQ(upload_credit_kb(3, 5000), 14); // product first, then whole KB
    EXPECT_EQ(upload_credit_kb(0, 1 << 20), 0);
    EXPECT_EQ(upload_credit_kb(-2, 2048), -4);
    // Products past 64 bits are held at the limit, never wrapped.
    EXPECT_EQ(upload_credit_kb(INT_MAX, UINT64_MAX), INT64_MAX);
    EXPECT_EQ(upload_credit_kb(INT_MIN, UINT64_MAX), INT64_MIN);
    EXPECT_EQ(add_credits(INT64_MAX - 1, 5), INT64_MAX);
    EXPECT_EQ(add_credits(INT64_MIN + 1, -5), INT64_MIN);
    EXPECT_EQ(add_credits(10, -3), 7);
}

TEST(UploadSettings, BufferAndIncompleteMode) {
    struct { const char *v; int mb; } buffers[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"10", 10}, {"50", 50}, {"60", 4}};
    for (const auto& b : buffers) EXPECT_EQ(upload_buffer_mb(b.v), b.mb) << (b.v ? b.v : "none");
    EXPECT_EQ(incomplete_mode(nullptr), 0755u);
    EXPECT_EQ(incomplete_mode("1"), 0755u);
    EXPECT_EQ(incomplete_mode("0"), 0600u);
    EXPECT_EQ(incomplete_mode("-1"), 0600u);
}

namespace {

// testfile on a file of the site with a post_check program exiting `status`.
class PostUpload : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        mkdir((dir + "/site").c_str(), 0755);
        put("users/anna", "USER anna\nCREDITS 0\nRATIO 3\n");
        put("passwd", "anna:*:1000:100:01-01-26:/site:/bin/false\n");
        set_field(uf.name, "anna");
        pw.pw_name = "anna"; // the account that uploads, as its login found it
        pw.pw_uid = 1000;
        xfer.restart_point = 0;
        xfer.byte_count = 5;
    }
    std::string run(int status, int keep, const std::string& name = "Some.zip") {
        std::string hook = put("hook", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        chmod(hook.c_str(), 0755);
        config("post_check " + hook + "\ndupe_check 7\n");
        std::string file = dir + "/site/" + name;
        put("site/" + name, "12345");
        chmod(file.c_str(), 0755);
        kv_strncpy(xfer.storepath, file.c_str(), sizeof xfer.storepath);
        kv_strncpy(xfer.dirpath, (dir + "/site").c_str(), sizeof xfer.dirpath);
        char other[] = "/site/Other.zip";
        add_dupe(other);
        xfer.added_dupe = add_dupe(xfer.storepath);
        xfer.transflag = 2;
        xfer.settled = 0; // a new upload each time
        reply_capture cap;
        testfile(keep);
        EXPECT_EQ(xfer.transflag, 0);
        EXPECT_FALSE(settling());
        return cap.text();
    }
    bool dupe_of(const char *name) {
        dupe_window w;
        dupe_settings(&w);
        drop_dupe_cache();
        dupefile_rec hit;
        return dupechk(name, w.cutoff, false, &hit);
    }
};

} // namespace

TEST_F(PostUpload, HookVerdicts) {
    struct Case {
        int status, keep;
        bool stays;
        const char *said; // a reply string the step sends, or null
    } cases[] = {
        {0, 1, true, nullptr},   // accepted
        {1, 1, true, "226- No such string (number 517)"}, // the hook did not run: kept, unpaid
        {127, 1, true, "226- No such string (number 517)"},
        {1, 0, false, nullptr},  // an aborted or dropped upload: no second chance
        {2, 1, false, nullptr},  // refused
        {10, 1, false, "226- No such string (number 518)"},
        {0, 0, true, nullptr},
    };
    for (const auto& c : cases) {
        std::string out = run(c.status, c.keep);
        std::string path = dir + "/site/Some.zip";
        struct stat st;
        bool stays = stat(path.c_str(), &st) == 0;
        EXPECT_EQ(stays, c.stays) << c.status << "/" << c.keep;
        if (stays) {
            EXPECT_EQ(st.st_mode & 07777, 0644u) << c.status << "/" << c.keep;
        }
        EXPECT_EQ(dupe_of("Some.zip"), c.stays) << c.status << "/" << c.keep;
        EXPECT_TRUE(dupe_of("Other.zip"));
        if (c.said) {
            EXPECT_NE(out.find(c.said), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("226-"), std::string::npos) << out;
        }
        unlink(path.c_str());
        unlink((dir + "/logs/dupefile").c_str());
    }
}

TEST_F(PostUpload, RejectedNameWithGlobCharactersTakesOnlyItsOwnRecord) {
    run(2, 1, "*");
    EXPECT_FALSE(exists("site/*"));
    EXPECT_FALSE(dupe_of("*"));
    EXPECT_TRUE(dupe_of("Other.zip"));
}

