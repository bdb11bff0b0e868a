/*
 * Tests the ident client and the parsing of the first line a bouncer sends. rfc931_parse is
 * checked against fixed reply lines, and rfc931 against fake_identd, a loopback listener whose
 * thread accepts one connection, records the request, waits and answers. loopback and
 * mapped_loopback build the two address forms the query is made for. The Bouncer tests check
 * check_idnt_line's verdict on an IDNT line and parse_idnt's split of its payload into ident,
 * address and host.
 */
#include "session/ident.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Port 0 makes bind pick a free port, which fake_identd then reads back.
sockaddr_storage loopback(unsigned port) {
    sockaddr_storage ss{};
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

// The same address as an IPv4-mapped IPv6 address, as a dual-stack
// super-server hands it over.
sockaddr_storage mapped_loopback(unsigned port) {
    sockaddr_storage ss{};
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6->sin6_addr);
    return ss;
}

// A one-shot ident service on a loopback port: reads the request, waits,
// then answers `answer` (or nothing when it is empty).
class fake_identd {
public:
    // bind is given sizeof(sockaddr_in) because the storage holds an IPv4 address. getsockname
    // recovers the port the kernel chose, and the thread captures answer by value so it outlives
    // the constructor's argument.
    fake_identd(std::string answer, int delay_ms = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        listen(fd_, 1);
        socklen_t len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        port_ = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        thread_ = std::thread([this, answer, delay_ms] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[128] = "";
            ssize_t n = recv(c, buf, sizeof buf - 1, 0);
            // A failed or empty read records an empty request rather than using a negative length.
            request_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (!answer.empty()) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // shutdown on the listening socket is used to wake a thread still blocked in accept when no
    // client came, so the join can return.
    ~fake_identd() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Joining first ensures the thread has finished writing request_. A placeholder thread is put
    // in its place so the destructor still has a joinable thread.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    int fd_;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

} // namespace

// The answer counts only when both ports match the query (6191, 23). A different port, an ERROR
// reply, an empty user or an unparsable line all give UNKNOWN. A 300-character user comes back cut
// to its first 255 characters.
TEST(Ident, ReplyParsing) {
    struct {
        const char *line;
        const char *user;
    } cases[] = {
        {"6191, 23 : USERID : UNIX : alice\r\n", "alice"},
        {"6191,23:USERID:UNIX:bob\r\n", "bob"},
        {"6191 , 23 : USERID : OTHER,US-ASCII :carol", "carol"},
        {"6191, 24 : USERID : UNIX : alice\r\n", "UNKNOWN"}, // other local port
        {"6192, 23 : USERID : UNIX : alice\r\n", "UNKNOWN"}, // other peer port
        {"6191, 23 : ERROR : NO-USER\r\n", "UNKNOWN"},
        {"6191, 23 : USERID : UNIX :\r\n", "UNKNOWN"},
        {"garbage", "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc931_parse(c.line, 6191, 23), c.user) << c.line;
    std::string longname(300, 'x');
    std::string line = "6191, 23 : USERID : UNIX : " + longname + "\r\n";
    EXPECT_EQ(rfc931_parse(line.c_str(), 6191, 23), longname.substr(0, 255));
}

// A request of "40000,21\r\n" shows the peer's port is sent first. An IPv4-mapped address gives
// the same answer, while a reply naming 40001 or no reply at all gives UNKNOWN.
TEST(Ident, QueryAgainstAnIdentService) {
    // The request names the peer's port, then ours; the answer must echo both.
    {
        fake_identd id("40000, 21 : USERID : UNIX : alice\r\n");
        EXPECT_EQ(rfc931(loopback(40000), loopback(21), id.port(), 2), "alice");
        EXPECT_EQ(id.request(), "40000,21\r\n");
    }
    {
        fake_identd id("40000, 21 : USERID : UNIX : alice\r\n");
        EXPECT_EQ(rfc931(mapped_loopback(40000), mapped_loopback(21), id.port(), 2), "alice");
    }
    {
        fake_identd id("40001, 21 : USERID : UNIX : alice\r\n");
        EXPECT_EQ(rfc931(loopback(40000), loopback(21), id.port(), 2), "UNKNOWN");
    }
    {
        fake_identd id("");
        EXPECT_EQ(rfc931(loopback(40000), loopback(21), id.port(), 2), "UNKNOWN");
    }
}

// The service waits 1500 ms but the limit is 1 second, so rfc931 must give up between 900 and 1500
// ms with UNKNOWN.
TEST(Ident, SlowServiceIsCutOffAtTheLimit) {
    fake_identd id("40000, 21 : USERID : UNIX : alice\r\n", 1500);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfc931(loopback(40000), loopback(21), id.port(), 1), "UNKNOWN");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

// Once the fake's scope ends, its port has no listener, and UNKNOWN must come in under 500 ms,
// well short of the 2-second limit.
TEST(Ident, NoServiceGivesUnknownAtOnce) {
    int port;
    {
        fake_identd id("");
        port = id.port();
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfc931(loopback(40000), loopback(21), port, 2), "UNKNOWN");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The payload is the text after "IDNT " with the line end stripped. A lowercase "idnt", another
// command or a bare "IDNT" is not_idnt, and its payload is not checked.
TEST(Bouncer, FirstLineChecks) {
    struct {
        const char *line;
        idnt_check result;
        const char *payload;
    } cases[] = {
        {"IDNT joe@1.2.3.4:host.example\r\n", idnt_check::ok, "joe@1.2.3.4:host.example"},
        {"IDNT joe@1.2.3.4\n", idnt_check::ok, "joe@1.2.3.4"},
        // A line without its line feed keeps its last character.
        {"IDNT joe@1.2.3.4", idnt_check::ok, "joe@1.2.3.4"},
        {"IDNT joe1.2.3.4\r\n", idnt_check::no_at, "joe1.2.3.4"},
        {"IDNT a@b@1.2.3.4\r\n", idnt_check::many_at, "a@b@1.2.3.4"},
        {"IDNT joe@1.2.3.4:a:b\r\n", idnt_check::many_colons, "joe@1.2.3.4:a:b"},
        {"idnt joe@1.2.3.4\r\n", idnt_check::not_idnt, ""},
        {"USER joe\r\n", idnt_check::not_idnt, ""},
        {"IDNT\r\n", idnt_check::not_idnt, ""},
    };
    for (const auto& c : cases) {
        std::string payload;
        EXPECT_EQ(check_idnt_line(c.line, payload), c.result) << c.line;
        if (c.result != idnt_check::not_idnt) {
            EXPECT_EQ(payload, c.payload) << c.line;
        }
    }
}

// host_is_name is false both when there is no host and when the host is written as an address. The
// 19-character address is cut to its first 16 characters.
TEST(Bouncer, PayloadParts) {
    struct {
        const char *payload;
        const char *ident, *ip, *host;
        bool is_name;
    } cases[] = {
        {"joe@10.1.2.3:client.example", "joe", "10.1.2.3", "client.example", true},
        {"joe@10.1.2.3", "joe", "10.1.2.3", "", false},
        {"joe@10.1.2.3:10.1.2.3", "joe", "10.1.2.3", "10.1.2.3", false},
        {"*@10.1.2.3:h", "*", "10.1.2.3", "h", true},
        // The address field holds 16 characters at most.
        {"joe@123.123.123.1234567:h", "joe", "123.123.123.1234", "h", true},
        // A ':' in the ident is not a host separator.
        {"jo:e@10.1.2.3", "jo:e", "10.1.2.3", "", false},
    };
    for (const auto& c : cases) {
        idnt_fields f = parse_idnt(c.payload);
        EXPECT_EQ(f.ident, c.ident) << c.payload;
        EXPECT_EQ(f.ip, c.ip) << c.payload;
        EXPECT_EQ(f.host, c.host) << c.payload;
        EXPECT_EQ(f.host_is_name, c.is_name) << c.payload;
    }
}
