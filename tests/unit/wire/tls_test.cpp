/*
 * Tests TLS setup and use with a self-signed key and certificate that the openssl command makes
 * for each test. init_with writes a configuration, reads it, applies it and calls tls_init, each
 * time from cleared TLS and ACL state. Other tests check that plain descriptors pass through the
 * TLS read and write calls, and that data connections work in both roles, with a forked child
 * resuming its session in the client role. AUTH TLS is run with descriptors 0 and 1 pointed at a
 * socket. The last test checks the replies to unknown AUTH and PROT words and to PBSZ.
 */
#include "process/config.h"
#include "wire/ctrlio.h"
#include "process/globals.h"
#include "wire/reply.h"
#include "process/signals.h"
#include "wire/tls.h"

#include "capture.h"
#include "kvtest.h"
#include "transfer/oob.h"
#include "wire/strings.h"
#include "control/tlscmd.h"
#include "wire/tlsctx.h"

#include <csignal>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

class TlsTest : public ::testing::Test {
protected:
    temp_site site;
    std::string key, cert, both;
    // Needs the openssl command. both.pem holds the key and then the certificate; cert.pem alone
    // has no key, which the last init case relies on.
    void SetUp() override {
        key = site.dir + "/key.pem";
        cert = site.dir + "/cert.pem";
        both = site.dir + "/both.pem";
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvex-test -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1 && cat " + key + " " + cert + " > " + both;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override {
        tls_cleanup();
        cleanup_acl();
        unsetenv("SSL_CERT_DIR");
    }
    // Returns -1 if the configuration cannot be read, and otherwise tls_init's result. A datapath
    // line is always written first.
    int init_with(const std::string &conf) {
        tls_cleanup();
        cleanup_acl();
        if (!readacl(site.write("korvex.conf", "datapath /x\n" + conf).c_str())) return -1;
        tls_set_config();
        return tls_init();
    }
};

// Results seen: 0 for success, 2 when no certificate file is found, 3 when the certificate will
// not load, 4 when the key will not load. SSL_CERT_DIR points bare file names at the site
// directory.
TEST_F(TlsTest, InitResultsAndTheirLogLines) {
    site.write("junk.pem", "not a certificate\n");
    setenv("SSL_CERT_DIR", site.dir.c_str(), 1);
    struct Case {
        std::string conf;
        int result;
        std::string log;
    } cases[] = {
        {"RSA_CERT_FILE " + both + "\n", 0, ""},
        {"DSA_CERT_FILE " + both + "\n", 0, ""},
        {"RSA_CERT_FILE both.pem\n", 0, ""}, // a bare name is looked up in the certificate directory
        {"RSA_CERT_FILE " + site.dir + "/none.pem\n", 2, "No certificate files found!"},
        {"RSA_CERT_FILE none.pem\n", 2, "No certificate files found!"},
        {"RSA_CERT_FILE " + site.dir + "/junk.pem\n", 3, "RSA SSL_CTX_use_certificate_file(" + site.dir + "/junk.pem) error:"},
        // The key failure is logged before the client is sent to error.log.
        {"RSA_CERT_FILE " + cert + "\n", 4, "RSA SSL_CTX_use_PrivateKey_file(" + cert + ") error:"},
    };
    // error.log is emptied before each case so that a matching line belongs to that case.
    for (const Case &c : cases) {
        (void)!truncate((site.dir + "/logs/error.log").c_str(), 0);
        EXPECT_EQ(init_with(c.conf), c.result) << c.conf;
        if (!c.log.empty()) {
            EXPECT_NE(site.log("error.log").find(c.log), std::string::npos) << site.log("error.log");
        }
    }
}

// On descriptors with no TLS session, tls_write and tls_read act as plain write and read. A
// zero-length write returns 0 and tls_close returns 0.
TEST_F(TlsTest, PlainDescriptorsPassStraightThrough) {
    ASSERT_EQ(init_with("RSA_CERT_FILE " + both + "\n"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(tls_active(sv[0]), 0);
    EXPECT_EQ(tls_write(sv[0], "abc", 3), 3);
    EXPECT_EQ(tls_write(sv[0], "abc", 0), 0);
    char buf[8];
    EXPECT_EQ(tls_read(sv[1], buf, sizeof buf), 3);
    EXPECT_EQ(tls_close(sv[0]), 0);
    close(sv[1]);
}

// Data connections made in the client role keep their session, and the next
// client-role connection resumes it.
TEST_F(TlsTest, DataConnectionsInBothRolesAndClientResumption) {
    ASSERT_EQ(init_with("RSA_CERT_FILE " + both + "\n"), 0);
    // SIGPIPE is ignored so that writing to a peer that has gone returns an error instead of
    // ending the test.
    signal(SIGPIPE, SIG_IGN);
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    pid_t child = fork();
    // The child reports by exit code: 10+i when the connect failed, 20+i when a second connect did
    // not return 1, 30+i for wrong data, and 40 when the second session was not reused.
    if (child == 0) { // the client role, as after CPSV
        int code = 0;
        int fds[2] = {a[1], b[1]};
        for (int i = 0; i < 2; ++i) {
            if (tls_connect_data(fds[i]) != 0) _exit(10 + i);
            if (tls_connect_data(fds[i]) != 1) _exit(20 + i); // already protected
            char buf[16] = {};
            if (tls_read(fds[i], buf, 5) != 5 || std::string(buf) != "hello") _exit(30 + i);
            if (i == 1 && !tls_session_reused()) code = 40;
            tls_close(fds[i]);
        }
        _exit(code);
    }
    for (int *pair : {a, b}) {
        // The parent accepts the two connections one after the other, so the child's second
        // connect can offer the session kept from the first.
        ASSERT_EQ(tls_accept_data(pair[0], 1), 0);
        EXPECT_EQ(tls_active(pair[0]), 1);
        EXPECT_EQ(tls_write(pair[0], "hello", 5), 5);
        char buf[4];
        EXPECT_EQ(tls_read(pair[0], buf, sizeof buf), 0); // the peer's close_notify ends the data
        tls_close(pair[0]);
        EXPECT_EQ(tls_active(pair[0]), 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    signal(SIGPIPE, SIG_DFL);
}

// The client side of AUTH TLS, in a child: reads the plain 234, makes the
// handshake, sends one record holding a 4096-byte line and a STAT line, then
// checks the protected replies. Exit 0 when all was as expected.
[[noreturn]] void auth_client(int fd) {
    // line holds the plain 234 reply first, and later each decrypted chunk of at most 256 bytes.
    char line[256];
    ssize_t n = read(fd, line, sizeof line - 1);
    if (n <= 0) _exit(2);
    line[n] = 0;
    if (std::string(line) != "234 AUTH TLS successful, starting negotiation.\r\n") _exit(3);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) _exit(4);
    // 4094 A's plus CRLF make a 4096-byte line. STAT follows in the same SSL_write, so both lines
    // arrive together.
    std::string record = std::string(4094, 'A') + "\r\n" + "STAT\r\n";
    if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) _exit(5);
    std::string got;
    // 213 answers STAT during the transfer set up with 7 and 9; 534 answers the second AUTH.
    const std::string want = "213 Status: 7 of 9 bytes.\r\n534 Already using TLS.\r\n";
    while (got.size() < want.size()) {
        int r = SSL_read(ssl, line, sizeof line);
        if (r <= 0) _exit(6);
        got.append(line, static_cast<size_t>(r));
    }
    _exit(got == want ? 0 : 7);
}

TEST_F(TlsTest, AuthTlsProtectsTheControlConnectionAndBufferedLinesAreSeen) {
    ASSERT_EQ(init_with("RSA_CERT_FILE " + both + "\n"), 0);
    std::string strings = string_record(215, 1, "AUTH TLS successful, starting negotiation.") +
                          string_record(214, 1, "Already using TLS.") +
                          string_record(218, 1, "AUTH %s not supported.") +
                          string_record(567, 1, "Status: %lld of %lld bytes.");
    ASSERT_EQ(read_stringfile(site.write("s.bin", strings).c_str()), 0);
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        auth_client(sv[1]);
    }
    close(sv[1]);
    // Descriptors 0 and 1 become the socket so the control reading and reply code work on it. The
    // originals are saved and restored at the end.
    int saved0 = dup(0), saved1 = dup(1);
    dup2(sv[0], 0);
    dup2(sv[0], 1);
    close(sv[0]);

    // tls_auth returns 1 after the plain 234 and the handshake. From then on control is protected
    // and data is not.
    EXPECT_EQ(tls_auth("tls"), 1);
    EXPECT_EQ(tls_on_ctrl, 1);
    EXPECT_EQ(tls_on_data, 0);
    std::vector<char> big(5000);
    // 4096 is the length of the A line counting its CRLF, well under the 4999 allowed.
    EXPECT_EQ(ctrl_getline(big.data(), 4999), 4096);
    // The STAT line is already decrypted and held by the library; the socket
    // itself has nothing more to read.
    EXPECT_EQ(ctrl_pending(), 6);
    // With transflag set, check_for_cmd handles the pending STAT during a transfer and replies
    // with the counts 7 and 9.
    xfer.transflag = 1;
    xfer.byte_count = 7;
    xfer.file_size = 9;
    EXPECT_EQ(check_for_cmd(), 0);
    xfer.transflag = 0;
    // Accepting again on the already protected control connection returns 1, as tls_connect_data
    // does for data.
    EXPECT_EQ(tls_accept_ctrl(0), 1);
    EXPECT_EQ(tls_auth("TLS-C"), 0); // a second AUTH

    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // TLS is shut down before descriptors 0 and 1 are restored. alarm(0) cancels any alarm still
    // pending.
    tls_shutdown();
    dup2(saved0, 0);
    dup2(saved1, 1);
    close(saved0);
    close(saved1);
    clear_strings();
    alarm(0);
    signal(SIGPIPE, SIG_DFL);
}

// The AUTH and PROT words are upper-cased in their 504 replies. PROT P returns 2 and sets
// tls_on_data, which is reset by hand at the end. PBSZ accepts only 0.
TEST_F(TlsTest, UnknownAuthAndProtWordsAreRefused) {
    std::string strings = string_record(218, 1, "AUTH %s not supported.") + string_record(224, 1, "Private.") +
                          string_record(225, 1, "PROT %s not supported.") + string_record(220, 1, "PBSZ 0 ok.") +
                          string_record(221, 1, "Only PBSZ 0.");
    ASSERT_EQ(read_stringfile(site.write("s.bin", strings).c_str()), 0);
    reply_capture cap;
    EXPECT_EQ(tls_auth("kerberos"), 0);
    EXPECT_EQ(tls_prot("s"), 0);
    EXPECT_EQ(tls_prot("p"), 2);
    EXPECT_EQ(tls_on_data, 1);
    EXPECT_EQ(tls_pbsz(0), 0);
    EXPECT_EQ(tls_pbsz(16384), 1);
    EXPECT_EQ(cap.text(), "504 AUTH KERBEROS not supported.\r\n504 PROT S not supported.\r\n200 Private.\r\n"
                          "200 PBSZ 0 ok.\r\n504 Only PBSZ 0.\r\n");
    tls_on_data = 0;
    clear_strings();
}

} // namespace
