// Downloads through real loopback data connections, in process: passive and
// active connections, the three binary loops, ASCII and REST, refusals of
// bounce targets, and the xferlog line.
#include "accounts/userrec.h"
#include "capture.h"
#include "reply_numbers.h"
#include "process/config.h"
#include "transfer/dataconn.h"
#include "process/globals.h"
#include "transfer/retrieve.h"
#include "process/util.h"
#include "transfer/dataport.h"
#include "transfer/pasvaddr.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// read_all reads until end of file or an error, and closes the descriptor itself, so callers must
// not close it again.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

class Download : public ::testing::Test {
protected:
    std::string dir;
    int saved_stdin = -1, ctrl_peer = -1;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // The transfer loops poll descriptor 0 for commands: give them a quiet
        // control connection instead of whatever stdin the test runs with.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The original stdin is restored in TearDown. ctrl_peer is kept open so that descriptor 0
        // stays quiet instead of reaching end of file.
        saved_stdin = dup(0);
        dup2(sv[0], 0);
        close(sv[0]);
        ctrl_peer = sv[1];
        char t[] = "/tmp/kvdlXXXXXX";
        // mkdtemp fills in the XXXXXX of t in place, and dir keeps the resulting path.
        dir = mkdtemp(t);
        fs::create_directories(dir + "/site");
        fs::create_directories(dir + "/data/logs");
        // The session user's account, as a logged-in user has one.
        fs::create_directories(dir + "/data/users");
        FILE *account = fopen((dir + "/data/users/anna").c_str(), "w");
        ASSERT_NE(account, nullptr);
        fputs("USER anna\nRATIO 0 \nGROUP users 0\n", account);
        fclose(account);
        kv_strncpy(home, (dir + "/site").c_str(), sizeof home);
        kv_strncpy(currentdir, home, sizeof currentdir);
        kv_strncpy(datapath, (dir + "/data").c_str(), sizeof datapath);
        // No limits left by other tests; a leech, so downloads are free
        // unless a test gives the user a ratio.
        clear_user_struct(&uf);
        for (auto& sec : uf.sections) sec.ratio = 0;
        set_field(uf.name, "anna");
        set_field(uf.groups[0], "users");
        logged_in = 1;
        type = TYPE_I;
        xfer.restart_point = 0;
        log_outbound_xfers = 1;
        kv_strncpy(remotehost, "localhost", sizeof remotehost);
        sockaddr_in lo{};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Both the local and the peer control addresses are loopback, so passive sockets bind
        // there and the bounce checks see a local client.
        memcpy(&ctrl_addr, &lo, sizeof lo);
        memcpy(&his_addr, &lo, sizeof lo);
        usedefault = 1;
        // -1 marks that no data or passive socket is open.
        data = pdata = -1;
        config("");
    }
    void TearDown() override {
        alarm(0);
        dup2(saved_stdin, 0);
        close(saved_stdin);
        close(ctrl_peer);
        fs::remove_all(dir);
    }
    void config(const std::string& text) {
        std::string path = dir + "/korvex.conf";
        std::ofstream(path) << "download /* *\n" << text;
        // The earlier ACL is dropped before the new file is read, so directives from a previous
        // config do not remain.
        cleanup_acl();
        ASSERT_TRUE(readacl(path.c_str()));
    }
    std::string make_file(const std::string& name, const std::string& content, mode_t mode = 0644) {
        std::string path = dir + "/site/" + name;
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    // PASV, then RETR with a client that connects and reads everything.
    std::pair<int, std::string> passive_retr(const char *name, std::string *replies = nullptr) {
        reply_capture cap;
        // passive opens the listening socket in pdata, and getsockname finds the port it bound.
        // The client runs on another thread because retrieve blocks while it accepts and writes.
        // client.get() returns once the transfer closes the connection.
        EXPECT_EQ(passive(0, 1, 0), 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(pdata, reinterpret_cast<sockaddr *>(&a), &len);
        auto client = std::async(std::launch::async, [a] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) return std::string("<no connect>");
            return read_all(fd);
        });
        int rc = retrieve(name);
        std::string got = client.get();
        if (replies) *replies = cap.text();
        return {rc, got};
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is (i*131 + i/7) & 0xff. For example, i = 7 gives 917 + 1 = 918, and 918 & 255 = 150.
    // The pattern keeps a shifted or repeated chunk from matching the expected data.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

} // namespace

TEST_F(Download, EachBinaryLoopSendsTheWholeFile) {
    // 3 MiB + 17 bytes makes the 512 KB sendfile loop run six full chunks and then a 17-byte tail.
    std::string content = pattern(3 * 1024 * 1024 + 17);
    struct { const char *conf; mode_t mode; } cases[] = {
        {"", 0644},                 // sendfile
        {"dl_sendfile 0\n", 0644},  // complete file below mmap_amount: positioned reads
        {"dl_sendfile 0\n", 0600},  // not complete: read/write loop
        {"dl_sendfile 1\n", 0600},  // sendfile in 512 KB chunks
    };
    for (const auto& c : cases) {
        config(c.conf);
        make_file("big.bin", content, c.mode);
        std::string replies;
        auto [rc, got] = passive_retr("big.bin", &replies);
        EXPECT_EQ(rc, 0) << c.conf << replies;
        EXPECT_EQ(got.size(), content.size()) << c.conf;
        EXPECT_TRUE(got == content) << c.conf;
        // After each transfer, the flag and the passive socket must both be cleared, or the next
        // case would find them still set.
        EXPECT_EQ(xfer.transflag, 0);
        EXPECT_EQ(pdata, -1);
    }
}

TEST_F(Download, AsciiAndRest) {
    type = TYPE_A;
    make_file("t.txt", "a\nb\r\nc\n");
    // In ASCII mode a bare LF goes out as CRLF, and an existing CRLF is not doubled.
    EXPECT_EQ(passive_retr("t.txt").second, "a\r\nb\r\nc\r\n");
    type = TYPE_I;
    make_file("r.bin", "0123456789");
    xfer.restart_point = 4;
    // In binary mode REST 4 skips the first four file bytes.
    EXPECT_EQ(passive_retr("r.bin").second, "456789");
    // ASCII REST counts what went over the wire, so a resume at any offset,
    // between a CR and its LF too, sends exactly the rest of the wire form.
    type = TYPE_A;
    const std::string wire = "a\r\nb\r\nc\r\n";
    // at runs up to the full wire length of 9, where nothing is left to send.
    for (size_t at = 1; at <= wire.size(); ++at) {
        xfer.restart_point = static_cast<int64_t>(at);
        EXPECT_EQ(passive_retr("t.txt").second, wire.substr(at)) << "REST " << at;
    }
    xfer.restart_point = 0;
}

TEST_F(Download, XferlogLineAndAccountingThreshold) {
    make_file("with blank.bin", pattern(5000));
    auto [rc, got] = passive_retr("with blank.bin");
    EXPECT_EQ(rc, 0);
    std::ifstream in(dir + "/data/logs/xferlog");
    std::string line;
    std::getline(in, line);
    // The blank in the file name is written as ?, so the file name stays a single blank-separated
    // field, right after the host and the size of 5000.
    std::string want = " localhost 5000 " + dir + "/site/with?blank.bin b _ o r anna users 0 *";
    ASSERT_GT(line.size(), 24u);
    EXPECT_NE(line.find(want), std::string::npos) << line;
}

TEST_F(Download, RefusalsBeforeTheTransfer) {
    make_file("pipe-target", "x");
    mkfifo((dir + "/site/fifo").c_str(), 0644);
    fs::create_directories(dir + "/site/sub");
    struct { const char *name; const char *want; } cases[] = {
        {"missing", "550 missing: No such file or directory."},
        {"fifo", "550 165"}, // opened without blocking, refused as not a plain file
        {"sub", "550 165"},
    };
    for (const auto& c : cases) {
        int rc;
        std::string out;
        {
            reply_capture cap;
            rc = retrieve(c.name);
            out = cap.text();
        }
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(reply_lines(out), std::vector<std::string>{c.want}) << c.name; // exactly one final reply
    }
}

TEST_F(Download, ActiveConnectionAndLowPortRefusal) {
    make_file("f.bin", pattern(70000));
    // The listener binds an ephemeral loopback port, and EPRT then points the active connection at
    // it. accept runs on another thread while retrieve connects and sends.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    listen(l, 1);
    std::string arg = "|1|127.0.0.1|" + std::to_string(ntohs(a.sin_port)) + "|";
    int eprt_rc, retr_rc;
    std::string got, out;
    {
        reply_capture cap;
        eprt_rc = eprt(arg.c_str());
        auto client = std::async(std::launch::async, [l] { return read_all(accept(l, nullptr, nullptr)); });
        retr_rc = retrieve("f.bin");
        got = client.get();
        out = cap.text();
    }
    close(l);
    EXPECT_EQ(eprt_rc, 0) << out;
    EXPECT_EQ(retr_rc, 0) << out;
    EXPECT_TRUE(got == pattern(70000)) << out;

    // A low port of the client's own host is refused before any connection.
    unsigned long low[6] = {127, 0, 0, 1, 0, 25};
    {
        reply_capture cap;
        eprt_rc = port(low);
        retr_rc = retrieve("f.bin");
        out = cap.text();
    }
    EXPECT_EQ(eprt_rc, 0);
    EXPECT_EQ(retr_rc, 1);
    std::vector<std::string> lines = reply_lines(out);
    ASSERT_GE(lines.size(), 2u) << out;
    EXPECT_EQ(lines.front(), "200 9");
    EXPECT_EQ(lines.back(), "500 521") << out;
    EXPECT_EQ(out.find("150"), std::string::npos) << out;
    std::ifstream in(dir + "/data/logs/sysop.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("'anna' attempting a data connection to the privileged port 25 of 127.0.0.1"), std::string::npos)
        << log;
}

TEST_F(Download, PassiveNatAddressAndConfiguredPort) {
    config("pasv_addr 1.2.3.4 1\n");
    getpasvname();
    // The probe binds port 0 to learn a free loopback port and then closes it, so that passive can
    // bind that exact port.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    close(probe);
    unsigned free_port = ntohs(a.sin_port);
    port_range saved[MAX_PORT_RANGES];
    // pasv_ports is global, so it is saved here and restored right after the call.
    memcpy(saved, pasv_ports, sizeof saved);
    memset(pasv_ports, 0, sizeof pasv_ports);
    // A single range entry with upper bound 0 pins the passive socket to free_port.
    pasv_ports[0] = {free_port, 0};
    pasv_port_index = 0;
    rfc2428response = 0;
    std::string out;
    {
        reply_capture cap;
        passive(0, 1, 1);
        out = cap.text();
    }
    memcpy(pasv_ports, saved, sizeof saved);
    ASSERT_GE(pdata, 0) << out;
    len = sizeof a;
    getsockname(pdata, reinterpret_cast<sockaddr *>(&a), &len);
    close(pdata);
    pdata = -1;
    // Bound to the control connection's own address, advertised as the NAT address.
    EXPECT_EQ(addr_text(reinterpret_cast<sockaddr *>(&a)), "127.0.0.1");
    EXPECT_EQ(ntohs(a.sin_port), free_port);
    EXPECT_EQ(out, "229 Entering Extended Passive Mode (|1|1.2.3.4|" + std::to_string(free_port) + "|)\r\n");
}

TEST_F(Download, DownloadCounterInTheGroupId) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
    std::string path = make_file("c.bin", "counted");
    struct { gid_t before, after; long long rest; } cases[] = {
        {150, 151, 0},
        {199, 199, 0}, // the two digits stop at 99
        {150, 150, 2}, // a resumed download is not counted
    };
    // Each case sets the file's group before the transfer and reads it back afterward. The
    // download count shows in the gid's last two digits: 150 becomes 151, while 199 stays at 199.
    for (const auto& c : cases) {
        ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), c.before), 0);
        xfer.restart_point = c.rest;
        std::string replies;
        auto [rc, got] = passive_retr("c.bin", &replies);
        EXPECT_EQ(rc, 0) << replies;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.after) << c.before << " rest " << c.rest;
    }
    xfer.restart_point = 0;
}
