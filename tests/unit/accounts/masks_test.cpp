/*
 * Checks how client addresses are tested against IP masks. It covers the scoring of numeric
 * patterns, the shape and secure_ip rule checks on single masks, matching against the mask list
 * held in the global ug (including list files named by a leading "!"), validip's scan over every
 * user file, picking the nth mask for cookies, and whether the connect-time mask-only load agrees
 * with a full load. The Masks fixture rebuilds ug's mask list through masks() and restores
 * get_ident on teardown.
 */
#include "accounts/masks.h"
#include "accounts/userlock.h"
#include "temp_site.h"

namespace {

class Masks : public TempSite {
protected:
    void TearDown() override {
        // UserMasks sets the global get_ident to 0; it is put back here so the setting does not
        // carry into later tests.
        get_ident = 1;
        TempSite::TearDown();
    }
    void masks(std::initializer_list<std::pair<const char *, int>> list) {
        // Clears ug first, so each call replaces the whole list; each pair is a mask and its
        // is_hostname value, added in the order given.
        clear_user_struct(&ug);
        for (auto &m : list) add_mask(&ug, m.first, m.second);
    }
};

TEST(MaskNumbers, CheckNumIp) {
    // Going by the rows, each numeric octet adds 1 and each * or bracket range adds 11. So
    // "10.0.*.*" scores 2 + 22 = 24 and "1.2.3.[1-5]" scores 3 + 11 = 14. A hostname, a fifth
    // octet, an octet over 255 or trailing letters give -1.
    struct { const char *pattern; int result; } cases[] = {
        {"10.0.*.*", 24}, {"192.168.1.1", 4}, {"10.*", 12}, {"host.example", -1},
        {"1.2.3.4.5", -1}, {"300.1.1.1", -1}, {"1..2", 2}, {"", 0}, {"...", 0},
        {"1.2.3.[1-5]", 14}, {"1.2.3", 3}, {"01.2.3.4", 4}, {"1.2.3.4a", -1},
    };
    for (auto &c : cases) EXPECT_EQ(check_num_ip(c.pattern), c.result) << c.pattern;
    EXPECT_EQ(ipatoi("0"), 0);
    EXPECT_EQ(ipatoi("255"), 255);
    // ipatoi gives -1 when the digits overflow and -2 on a non-digit character.
    EXPECT_EQ(ipatoi("99999999999999999999"), -1);
    EXPECT_EQ(ipatoi("1?"), -2);
}

TEST_F(Masks, CheckIpAgainstSecureIpRules) {
    // check_ip returns a code for the mask's shape and sets *host to 1 only when the part after @
    // is a hostname.
    struct { const char *mask; int result, host; } shape[] = {
        {"1.2.3.4", 2, 0}, {"ident@", 3, 0}, {"@1.2.3.4", 2, 0}, {"x@1.2.3.4", 1, 0}, {"x@host.org", 1, 1},
    };
    for (auto &c : shape) {
        int host = -1;
        EXPECT_EQ(check_ip(c.mask, &host), c.result) << c.mask;
        EXPECT_EQ(host, c.host) << c.mask;
    }
    // With a secure_ip rule in force, a mask that meets it gives 1, and the other codes here are
    // distinct refusals for these masks.
    config("secure_ip 3 0 1 *\n");
    struct { const char *mask; int result; } one[] = {
        {"*@1.2.3.4", 4}, {"bob@1.2.*.*", 6}, {"bob@host.example", 5}, {"bob@1.2.3.*", 1},
    };
    for (auto &c : one) EXPECT_EQ(check_ip(c.mask, nullptr), c.result) << c.mask;
    // The first rule fails, the second passes.
    config("secure_ip 4 0 0 *\nsecure_ip 2 0 0 *\n");
    EXPECT_EQ(check_ip("*@1.2.3.*", nullptr), 1);
    // A rule that does not apply to the session user is passed over.
    config("secure_ip 4 0 1 1\n");
    // The rule is weighed against the session record uf, not ug.
    set_field(uf.flags, "3");
    EXPECT_EQ(check_ip("*@*", nullptr), 1);
}

TEST_F(Masks, UserMasks) {
    masks({{"*@10.0.0.", 0}, {"bob@*.Example.ORG", 1}});
    struct { const char *host, *ip, *ident; int result; } cases[] = {
        {"x", "10.0.0.7", "anyone", 1},
        {"x", "10.0.1.7", "anyone", 0},
        {"PC.example.org", "1.1.1.1", "bob", 1},
        {"pc.EXAMPLE.org", "1.1.1.1", "bob", 1},
        {"pc.example.org", "1.1.1.1", "eve", 0},
        {"pc.example.org.evil", "1.1.1.1", "bob", 0},
    };
    for (auto &c : cases) EXPECT_EQ(check_user_ip_list(c.host, c.ip, c.ident), c.result) << c.host << " " << c.ip;
    masks({{"bob@1.2.3.4", 0}});
    EXPECT_EQ(check_user_ip_list("h", "1.2.3.4", "eve"), 0);
    get_ident = 0;
    // With get_ident off, the ident part of the mask is ignored, so eve matches bob's mask.
    EXPECT_EQ(check_user_ip_list("h", "1.2.3.4", "eve"), 1);
    masks({});
    // An empty mask list matches nothing.
    EXPECT_EQ(check_user_ip_list("h", "1.2.3.4", "eve"), 0);
}

TEST_F(Masks, ListFiles) {
    // The list file's lines with a leading "!" refuse the address with -1. Text after # is
    // ignored, and a last line with no newline still counts.
    std::string list = put("iplist", "# banned first\n!*@10.0.0.5\n*@10.0.0.*  # the lan\n*@192.168.1.1");
    masks({{("!" + list).c_str(), 0}, {"*@172.16.0.1", 0}});
    struct { const char *ip; int result; } cases[] = {
        {"10.0.0.5", -1}, {"10.0.0.6", 1}, {"192.168.1.1", 1}, {"172.16.0.1", 1}, {"8.8.8.8", 0},
    };
    for (auto &c : cases) EXPECT_EQ(check_user_ip_list("h", c.ip, "id"), c.result) << c.ip;
    // A list file that cannot be read is passed over and the remaining masks are still tried.
    masks({{"!/no/such/file", 0}, {"*@172.16.0.1", 0}});
    EXPECT_EQ(check_user_ip_list("h", "172.16.0.1", "id"), 1);
}

TEST_F(Masks, ValidipScansEveryUser) {
    put("users/anna", "USER anna\nIP *@10.1.1.1\n");
    put("users/bob", "USER bob\nIP *@10.2.2.2\n");
    put("users/bob.lock", "1");
    put("users/both", "FLAGS 18\nIP *@10.3.3.3\n"); // does not load
    // bob is still found although bob.lock sits beside his file, and the log line checked below
    // records that match.
    EXPECT_EQ(validip("h", "10.2.2.2", "id"), 1);
    EXPECT_EQ(validip("h", "10.1.1.1", "id"), 1);
    EXPECT_EQ(validip("h", "10.3.3.3", "id"), 0);
    EXPECT_EQ(validip("h", "10.9.9.9", "id"), 0);
    EXPECT_NE(log("korvex.log").find("Matched: bob.lock, Crop: .lock, .lock"), std::string::npos);
    // With the data path emptied, no user file is found, so nothing matches.
    datapath[0] = 0;
    EXPECT_EQ(validip("h", "10.2.2.2", "id"), 0);
}

TEST_F(Masks, NthMaskForCookies) {
    clear_user_struct(&uf);
    add_mask(&uf, "*@1.2.3.4", 0);
    add_mask(&uf, "id@host.org", 1);
    char out[128];
    EXPECT_EQ(get_user_ip("1rest", out, sizeof out), 0);
    // Masks are indexed in the order they were added. A hostname mask is written with a "(DNS)"
    // prefix, and only the leading digit of the argument counts.
    EXPECT_STREQ(out, "(DNS)id@host.org");
    EXPECT_EQ(get_user_ip("00", out, sizeof out), 1);
    EXPECT_STREQ(out, "*@1.2.3.4");
    // An index past the end leaves the output empty.
    EXPECT_EQ(get_user_ip("5", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

} // namespace

// The connect-time scan reads only the lines that decide it; for every
// account it must load exactly the masks and verdict the full load gives.
TEST_F(Masks, MaskOnlyLoadAgreesWithTheFullLoad) {
    using namespace std::string_literals;
    // The rows cover a trailing comment, an indented DNS line, lines that only start with or
    // contain "IP" (IPX, TAGLINE, "IP#x"), a last line with no newline, a NUL ending a line, and
    // files that must not load.
    const std::string files[] = {
        "USER a\nIP *@10.1.1.1 # office\n  DNS *@Host.Example\nIPX *@9.9.9.9\nTAGLINE IP *@8.8.8.8\nIP#x\n"s,
        "FLAGS 18\nIP *@10.3.3.3\n"s,            // anonymous and siteop: no load
        "FLAGS 1\nFLAGSX 18\nIP *@1.2.3.4"s,     // no newline at the end
        "DNS\tx@a.b\nIP *@10.0.0.\0IP *@1.1.1.1\n"s, // a NUL ends its line
        ""s,                                      // empty: no load
        "\0IP *@1.1.1.1\n"s,                     // starts with NUL: no load
    };
    int n = 0;
    for (const std::string& body : files) {
        std::string name = "u" + std::to_string(n++);
        put("users/" + name, body);
        // Snapshots ug's mask list as (mask, is_hostname) pairs, so the two loads can be compared
        // after each one.
        auto masks_of = [] {
            std::vector<std::pair<std::string, int>> out;
            for (const mask_node *m = ug.masks; m; m = m->next) out.emplace_back(m->mask, m->is_hostname);
            return out;
        };
        // The full load runs first and fixes the expected result. The mask-only load must then
        // give the same return value, the same masks and the same flags in ug.
        int full = load_userfile(name.c_str());
        auto want = masks_of();
        std::string flags(field(ug.flags));
        EXPECT_EQ(load_user_masks(name.c_str()), full) << name;
        EXPECT_EQ(masks_of(), want) << name;
        EXPECT_EQ(std::string(field(ug.flags)), flags) << name;
    }
}
