/*
 * Checks the parsing and choices behind data connections: PORT and EPRT arguments, the eprt
 * command's effect on the data destination, passive port selection over configured ranges, host
 * comparison between IPv4 and IPv4-mapped IPv6, the passive address ring, and the FXP check
 * against foreign peers. Most tests call the functions directly. EprtCommand and Fxp set globals
 * such as data_dest, usedefault, epsv_all, uf and his_addr, and read the replies through
 * reply_capture. text_of renders an IPv4 address as addr:port so that results compare as strings.
 */
#include "capture.h"
#include "transfer/dataconn.h"
#include "transfer/pasvaddr.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "transfer/dataport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

std::string text_of(const sockaddr_in& a) {
    return addr_text(reinterpret_cast<const sockaddr *>(&a)) + ":" +
           std::to_string(addr_port(reinterpret_cast<const sockaddr *>(&a)));
}

} // namespace

TEST(PortArgs, ParsesAndRefusesMalformedText) {
    // The port is the fifth number times 256 plus the sixth, so 4,1 gives 1025. In 266,0,0,1 the
    // 266 becomes 266 - 256 = 10. There must be exactly six comma-separated numbers, with no
    // blanks, trailing comma or other characters.
    struct { const char *text; const char *want; } cases[] = {
        {"10,0,0,1,4,1", "10.0.0.1:1025"},
        {"127,0,0,1,255,255", "127.0.0.1:65535"},
        {"266,0,0,1,4,1", "10.0.0.1:1025"},           // each number modulo 256
        {"1,2,3,4,5,99999999999999999999", nullptr},  // no wrap into a plausible port
        {"10,0,0,1,4", nullptr},
        {"10,0,0,1,4,1,", nullptr},
        {"10, 0,0,1,4,1", nullptr},
        {"10,0,0,1,4,x", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_in a{};
        int rc = parse_port_args(c.text, &a);
        if (!c.want) {
            EXPECT_EQ(rc, -1) << c.text;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_EQ(text_of(a), c.want) << c.text;
    }
}

TEST(EprtArgs, FieldsProtocolsAddressesAndPorts) {
    // The first character is the delimiter, and doubled delimiters count as one. Protocol 1 needs
    // an IPv4 address and 2 an IPv6 one, which is shown in lower case. The port must lie in
    // 1..65535, and 4294969296 (2^32 + 2000) is refused rather than wrapped to 2000.
    struct { const char *arg; eprt_status st; const char *addr; unsigned port; } cases[] = {
        {"|1|132.235.1.2|6275|", EPRT_OK, "132.235.1.2", 6275},
        {"|2|1080::8:800:200C:417A|5282|", EPRT_OK, "1080::8:800:200c:417a", 5282},
        {"!1!10.0.0.1!2000!", EPRT_OK, "10.0.0.1", 2000},
        {"||1||10.0.0.1||2000||", EPRT_OK, "10.0.0.1", 2000}, // empty fields are skipped
        {" 1 10.0.0.1 2000 ", EPRT_BAD_INPUT, nullptr, 0},   // blank is no delimiter
        {"|1|10.0.0.1|", EPRT_BAD_INPUT, nullptr, 0},
        {"", EPRT_BAD_INPUT, nullptr, 0},
        {"|12|10.0.0.1|2000|", EPRT_BAD_PROTO, nullptr, 0},
        {"|x|10.0.0.1|2000|", EPRT_BAD_PROTO, nullptr, 0},
        {"|3|10.0.0.1|2000|", EPRT_UNSUPPORTED, nullptr, 0},
        {"|1|10.0.0|2000|", EPRT_BAD_ADDRESS, nullptr, 0},
        {"|1|::1|2000|", EPRT_BAD_ADDRESS, nullptr, 0},
        {"|2|10.0.0.1|2000|", EPRT_BAD_ADDRESS, nullptr, 0},
        {"|1|10.0.0.1|0|", EPRT_BAD_PORT, nullptr, 0},
        {"|1|10.0.0.1|65536|", EPRT_BAD_PORT, nullptr, 0},
        {"|1|10.0.0.1|4294969296|", EPRT_BAD_PORT, nullptr, 0},
        {"|1|10.0.0.1|20x|", EPRT_BAD_PORT, nullptr, 0},
    };
    std::string long_addr = "|1|" + std::string(5000, '1') + "|2000|";
    eprt_args out;
    // A 5000-character address is refused as a bad address rather than as malformed input.
    EXPECT_EQ(parse_eprt(long_addr.c_str(), &out), EPRT_BAD_ADDRESS);
    for (const auto& c : cases) {
        eprt_status st = parse_eprt(c.arg, &out);
        EXPECT_EQ(st, c.st) << c.arg;
        if (st != EPRT_OK) continue;
        // out.proto selects which of the two address members parse_eprt filled.
        const sockaddr *sa = out.proto == 1 ? reinterpret_cast<const sockaddr *>(&out.v4)
                                            : reinterpret_cast<const sockaddr *>(&out.v6);
        EXPECT_EQ(addr_text(sa), c.addr) << c.arg;
        EXPECT_EQ(addr_port(sa), c.port) << c.arg;
    }
}

TEST(EprtCommand, RefusalLeavesTheDataAddressAlone) {
    // The globals start from a known state because other tests in the process may have left an
    // EPRT or EPSV ALL behind.
    data_dest = sockaddr_in{};
    usedefault = 1;
    epsv_all = 0;
    reply_capture cap;
    // A refused EPRT returns 1 and leaves usedefault as it was. A good one stores the destination
    // and clears usedefault.
    EXPECT_EQ(eprt("|1|10.0.0.1|0|"), 1);
    EXPECT_EQ(usedefault, 1);
    EXPECT_EQ(eprt("|1|10.0.0.1|2000|"), 0);
    EXPECT_EQ(usedefault, 0);
    EXPECT_EQ(text_of(data_dest), "10.0.0.1:2000");
    epsv_all = 1;
    // Under EPSV ALL even a well-formed EPRT is refused, and the earlier destination survives
    // unchanged.
    EXPECT_EQ(eprt("|1|10.0.0.2|2000|"), 1);
    epsv_all = 0;
    EXPECT_EQ(text_of(data_dest), "10.0.0.1:2000");
    std::string out = cap.text();
    EXPECT_NE(out.find("500 Command not understood: Malformed input"), std::string::npos);
    EXPECT_NE(out.find("200 Extended PORT command successful."), std::string::npos);
    EXPECT_NE(out.find("500 EPSV ALL is set, please use EPSV"), std::string::npos);
}

TEST(PortChoice, SinglePortAndUnconfigured) {
    port_range r[MAX_PORT_RANGES] = {};
    int tries = 0;
    // Index -1 means no range is configured, and next_port then gives 0.
    EXPECT_EQ(next_port(r, -1, &tries, 12345), 0u);
    // An upper bound of 0 makes the range the single port 5000, whatever the random value.
    // after_bind_attempt never moves off it.
    r[0] = {5000, 0};
    int index = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next_port(r, index, &tries, 777 * i), 5000u);
        after_bind_attempt(r, &index, &tries);
        EXPECT_EQ(index, 0);
    }
}

TEST(PortChoice, RangeNeverDrawsItsTopAndMovesOnAfterAQuarter) {
    port_range r[MAX_PORT_RANGES] = {};
    r[0] = {6000, 6040}; // 40 ports
    r[1] = {7000, 7100};
    int index = 0, tries = 0, attempts_in_first = 0;
    std::set<unsigned> seen;
    while (index == 0) {
        // The random argument just varies per attempt. The test only needs every draw to stay
        // inside the first range.
        unsigned p = next_port(r, index, &tries, static_cast<long>(attempts_in_first) * 7919 + 39);
        EXPECT_GE(p, 6000u);
        EXPECT_LT(p, 6040u);
        ++attempts_in_first;
        after_bind_attempt(r, &index, &tries);
    }
    // Ten failed attempts, a quarter of 40 ports, move the index to the next range and reset tries
    // to 0.
    EXPECT_EQ(attempts_in_first, 10);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(tries, 0);
    // The last configured range wraps back to the first.
    while (index == 1) after_bind_attempt(r, &index, &(++tries));
    EXPECT_EQ(index, 0);
    // The draw covers the range: 6039 is reachable, 6040 never.
    for (long rnd = 0; rnd < 200; ++rnd) seen.insert(next_port(r, 0, &tries, rnd));
    EXPECT_TRUE(seen.count(6039));
    EXPECT_FALSE(seen.count(6040));
}

TEST(FxpAddresses, MappedAddressesAreTheSameHost) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    sockaddr_in6 mapped{}, other{}, v6{};
    mapped.sin6_family = other.sin6_family = v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    inet_pton(AF_INET6, "::ffff:192.0.2.8", &other.sin6_addr);
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    auto sa = [](const auto& a) { return reinterpret_cast<const sockaddr *>(&a); };
    // An IPv4-mapped IPv6 address matches the plain IPv4 address in either order. A different
    // mapped address or a native IPv6 address does not match.
    EXPECT_TRUE(same_host(sa(v4), sa(mapped)));
    EXPECT_TRUE(same_host(sa(mapped), sa(v4)));
    EXPECT_FALSE(same_host(sa(v4), sa(other)));
    EXPECT_FALSE(same_host(sa(v4), sa(v6)));
    EXPECT_TRUE(same_host(sa(v6), sa(v6)));
    EXPECT_EQ(addr_text(sa(mapped)), "192.0.2.7");
}

TEST(AddrRing, StartsAnywhereAndAdvancesRoundTheCircle) {
    addr_ring ring;
    ring.assign({{"1.1.1.1", 0}, {"2.2.2.2", 1}, {"3.3.3.3", 0}}, 0);
    EXPECT_EQ(ring.current().addr, "3.3.3.3"); // zero steps from the last entry
    ring.advance();
    EXPECT_EQ(ring.current().addr, "1.1.1.1");
    // A start of 2147483647 checks that even the largest long start lands on an entry of the
    // three-entry ring.
    ring.assign({{"1.1.1.1", 0}, {"2.2.2.2", 1}, {"3.3.3.3", 0}}, 2147483647L);
    EXPECT_EQ(ring.current().addr, "2.2.2.2"); // two steps from the last entry
    EXPECT_EQ(ring.current().nat, 1);
    // A ring with nothing assigned still returns an entry, with an empty address.
    addr_ring empty;
    EXPECT_EQ(empty.current().addr, "");
}

class Fxp : public TempSite {};

TEST_F(Fxp, ForeignPeersOfEveryFamilyAndDirection) {
    config("allow_fxp no yes yes *\n");
    set_field(uf.name, "anna");
    sockaddr_in ctrl{};
    ctrl.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &ctrl.sin_addr);
    // his_addr is the client's control address, and each peer is compared against it.
    memcpy(&his_addr, &ctrl, sizeof ctrl);
    struct { const char *peer; int direction; bool refused; } cases[] = {
        {"127.0.0.1", 1, false},
        {"::ffff:127.0.0.1", 1, false}, // the client itself, seen through IPv6
        {"10.0.0.1", 1, true},
        {"::ffff:10.0.0.1", 1, true},
        {"2001:db8::1", 1, true},
        {"10.0.0.1", 0, false},          // uploads from foreign hosts are allowed here
        {"10.0.0.1", -1, false},         // listings are never checked
    };
    for (const auto& c : cases) {
        sockaddr_storage peer{};
        if (strchr(c.peer, ':')) {
            auto *p6 = reinterpret_cast<sockaddr_in6 *>(&peer);
            p6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.peer, &p6->sin6_addr);
        } else {
            auto *p4 = reinterpret_cast<sockaddr_in *>(&peer);
            p4->sin_family = AF_INET;
            inet_pton(AF_INET, c.peer, &p4->sin_addr);
        }
        int rc;
        std::string out;
        {
            reply_capture cap;
            rc = check_fxp(425, reinterpret_cast<sockaddr *>(&peer), c.direction);
            out = cap.text();
        }
        EXPECT_EQ(rc, c.refused ? 1 : 0) << c.peer << " " << c.direction;
        // A refusal returns 1 with the single reply "425 150", and an allowed peer sends no reply
        // at all.
        EXPECT_EQ(reply_lines(out), c.refused ? std::vector<std::string>{"425 150"} : std::vector<std::string>{})
            << c.peer;
    }
    std::string log = this->log("sysop.log");
    EXPECT_NE(log.find("'anna' attempting download to a foreign address 10.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("'anna' attempting download to a foreign address 2001:db8::1"), std::string::npos) << log;
    EXPECT_NE(log.find("'anna' attempting upload from a foreign address 10.0.0.1"), std::string::npos) << log;
}
