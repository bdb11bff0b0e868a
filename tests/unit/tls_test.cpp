/*
 * Exercises the TLS layer with an RSA key and a self-signed certificate that the openssl command
 * line makes for each test. init_with clears any earlier TLS and ACL state, reads a config whose
 * first line is "datapath /x", and then calls tls_set_config and tls_init in that order. The tests
 * check tls_init's result codes with the error.log line each one writes, plain pass-through on
 * descriptors without TLS, and a forked child acting as the client of two TLS data channels that
 * the parent accepts.
 */
#include "core/config.h"
#include "core/tls.h"

#include "kvtest.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

class TlsTest : public ::testing::Test {
protected:
    temp_site site;
    std::string key, cert, both;
    void SetUp() override {
        key = site.dir + "/key.pem";
        cert = site.dir + "/cert.pem";
        both = site.dir + "/both.pem";
        // both.pem holds the key followed by the certificate, so one file serves both loads. The
        // setup needs openssl on the PATH and asserts if the command fails.
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvex-test -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1 && cat " + key + " " + cert + " > " + both;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override {
        tls_cleanup();
        cleanup_acl();
        // SSL_CERT_DIR is set by the init test, so it is removed to keep the next test from
        // finding files there.
        unsetenv("SSL_CERT_DIR");
    }
    int init_with(const std::string &conf) {
        tls_cleanup();
        cleanup_acl();
        if (!readacl(site.write("korvex.conf", "datapath /x\n" + conf).c_str())) return -1;
        tls_set_config();
        return tls_init();
    }
};

TEST_F(TlsTest, InitResultsAndTheirLogLines) {
    site.write("junk.pem", "not a certificate\n");
    // Bare file names in the cases resolve against this directory, which is also where junk.pem
    // lies.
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
    for (const Case &c : cases) {
        (void)!truncate((site.dir + "/logs/error.log").c_str(), 0);
        EXPECT_EQ(init_with(c.conf), c.result) << c.conf;
        if (!c.log.empty()) {
            EXPECT_NE(site.log("error.log").find(c.log), std::string::npos) << site.log("error.log");
        }
    }
}

TEST_F(TlsTest, PlainDescriptorsPassStraightThrough) {
    ASSERT_EQ(init_with("RSA_CERT_FILE " + both + "\n"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A descriptor never given TLS reports 0 from tls_active. Writes and reads go straight to the
    // socket, and a zero-length write returns 0.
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
    // With SIGPIPE ignored, a write to a closed peer fails with an error instead of killing the
    // test process. The default is restored at the end.
    signal(SIGPIPE, SIG_IGN);
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    pid_t child = fork();
    if (child == 0) { // the client role, as after CPSV
        int code = 0;
        int fds[2] = {a[1], b[1]};
        for (int i = 0; i < 2; ++i) {
            // Each failure exits with its own code (10+i, 20+i, 30+i, 40), so the parent's exit
            // status tells which check failed in the child.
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
        // The parent takes the server role with tls_accept_data on its end of each pair, while the
        // child connects on the other end.
        ASSERT_EQ(tls_accept_data(pair[0], 1), 0);
        EXPECT_EQ(tls_active(pair[0]), 1);
        EXPECT_EQ(tls_write(pair[0], "hello", 5), 5);
        char buf[4];
        // The child closes after reading 5 bytes, so the parent's read returns 0 and not an error.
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

} // namespace
