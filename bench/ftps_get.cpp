// A lean FTPS download for bench/peer_bench.py: AUTH TLS, PROT P, PASV and
// RETR of one file whose bytes are counted and dropped. A general client
// (ftplib, curl) takes one 16 KB record per socket read, two system calls a
// record, and costs about as much per byte as the server it measures; this
// one lets the library read ahead 256 KB at a time, so the server's cost
// shows in the figure. The data connection resumes the control connection's
// session, as the peers ask.
//
//     ftps_get <port> <user> <password> <file>
//
// prints "<bytes> <seconds> <cpu seconds>", the time from RETR to the 226,
// on 127.0.0.1.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kReadAhead = 256 * 1024;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "ftps_get: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect");
    return fd;
}

// The control connection, plain until AUTH TLS.
struct control {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string in;

    void send(const std::string &line) {
        std::string s = line + "\r\n";
        int n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                    : static_cast<int>(::write(fd, s.data(), s.size()));
        if (n != static_cast<int>(s.size())) die("write: " + line);
    }
    std::string line() {
        for (;;) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                std::string l = in.substr(0, nl);
                in.erase(0, nl + 1);
                return l;
            }
            char buf[4096];
            int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
            if (n <= 0) die("control connection closed");
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // The last line of a reply; dies unless it starts with `want`.
    std::string reply(const char *want) {
        for (;;) {
            std::string l = line();
            if (l.size() >= 4 && l[3] == ' ' && isdigit(static_cast<unsigned char>(l[0]))) {
                if (l.compare(0, strlen(want), want) != 0) die("expected " + std::string(want) + ": " + l);
                return l;
            }
        }
    }
    std::string cmd(const std::string &c, const char *want) {
        send(c);
        return reply(want);
    }
};

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <user> <password> <file>\n", argv[0]);
        return 2;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);

    control c;
    c.fd = dial(std::atoi(argv[1]));
    c.reply("220");
    c.cmd("AUTH TLS", "234");
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) die("TLS on the control connection");
    c.cmd(std::string("USER ") + argv[2], "331");
    c.cmd(std::string("PASS ") + argv[3], "230"); // the session tickets have come by now
    c.cmd("PBSZ 0", "200");
    c.cmd("PROT P", "200");
    c.cmd("TYPE I", "200");
    std::string pasv = c.cmd("PASV", "227");
    unsigned h[6];
    size_t open = pasv.find('(');
    if (open == std::string::npos ||
        sscanf(pasv.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
        die("PASV: " + pasv);

    double start = now(), cpu = cpu_seconds();
    int dfd = dial(static_cast<int>(h[4] * 256 + h[5]));
    c.cmd(std::string("RETR ") + argv[4], "1");
    SSL *d = SSL_new(ctx);
    SSL_set_fd(d, dfd);
    SSL_SESSION *sess = SSL_get1_session(c.ssl);
    if (sess) SSL_set_session(d, sess);
    if (SSL_connect(d) != 1) die("TLS on the data connection");
    std::vector<char> buf(kReadAhead);
    long long got = 0;
    for (;;) {
        int n = SSL_read(d, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break; // close_notify, or the connection closed
        got += n;
    }
    int reused = SSL_session_reused(d);
    SSL_free(d);
    close(dfd);
    c.reply("226");
    double seconds = now() - start;
    cpu = cpu_seconds() - cpu;
    c.cmd("QUIT", "221");
    if (!reused) std::fprintf(stderr, "ftps_get: the data connection did not resume the session\n");
    std::printf("%lld %.6f %.6f\n", got, seconds, cpu);
    SSL_SESSION_free(sess);
    SSL_free(c.ssl);
    close(c.fd);
    SSL_CTX_free(ctx);
    return 0;
}
