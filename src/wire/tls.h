// TLS on the control and data connections (OpenSSL 3).
//
// Read, write and close take a plain descriptor and go through TLS exactly
// when that descriptor carries a TLS session, so the reply writer, the line
// reader and the transfer loops need not know whether protection is on.
// Descriptors 0 and 1 both stand for the control connection.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// How much of an upload's stream one read of a TLS data connection takes:
// a few records, so that what is read, decrypted and written to the file
// stays in the core's cache (larger reads cost more in cache misses than
// they save in calls). The layer reads ahead as much.
constexpr size_t kTlsReadBytes = 64 * 1024;

typedef struct ssl_session_st SSL_SESSION; // the library's, without its headers

extern int tls_on_ctrl; // the control connection is protected
extern int tls_on_data; // data connections are to be protected (PROT P, AUTH SSL, implicit TLS)

// Handshakes. 0 done; 1 the descriptor is already protected; 2 no TLS
// session object could be made; 3 the handshake failed (the descriptor stays
// plain). tls_accept_ctrl() works on descriptor 0.
int tls_accept_ctrl(int fd);
int tls_accept_ctrl();
// Waits until fd is ready for `events`, at most `ms` milliseconds; false
// ends the handshake as failed (the time is up, or the caller gave up).
using tls_wait_fn = bool (*)(int fd, short events, int ms);
// Server role on a data connection: direction -1 (a listing) uses the
// listing context, 1 (download) and 0 (upload) the transfer context. With
// `seconds` > 0 the handshake fails (3) when it is not done in that time;
// `wait`, when given, does its waiting.
int tls_accept_data(int fd, int direction, int seconds = 0, tls_wait_fn wait = nullptr);
// Client role (CPSV, SSCN ON); offers the last data session for resumption.
int tls_connect_data(int fd, int seconds = 0, tls_wait_fn wait = nullptr);
// 1 when the descriptor carries a TLS session.
int tls_active(int fd);
// The control connection's session, or null: data connections resume it.
SSL_SESSION *tls_ctrl_session();
// 1 when the last tls_connect_data resumed the cached session.
int tls_session_reused();

// Like read(2) and write(2). tls_read waits up to 10 seconds for more input
// when the library needs it, then fails with EINTR. tls_write fails with
// EINTR when the library wants to be called again. 0 from tls_read is the
// end of the stream.
ssize_t tls_read(int fd, void *buf, size_t len);
ssize_t tls_write(int fd, const void *buf, size_t len);
// Writes all of buf, retrying short writes; the count, or -1 when the
// connection is really broken, or a wait for room ran out or was ended (an
// end asked for, an ABOR).
// On a data connection (a listing, non-blocking) a wait for room is the
// one tls_set_data_wait installed: bounded, and it hears the end.
// On the control connection (0 or 1) every call is bounded by the idle
// time-out (kEndingWriteMs once the session is ending): a client that does
// not read fails it, and from then on the connection counts as lost.
long tls_write_all(int fd, const void *buf, size_t len);
// True once a control write ran out of time: the reader then sees the end
// of the input, so the session ends as if the connection had dropped.
bool tls_ctrl_stalled();
// The wait for room on a data connection that tls_write_all uses: true
// when there is room; false gives up the write (errno tells why).
void tls_set_data_wait(tls_wait_fn wait);
constexpr int kEndingWriteMs = 2000;
// 1 when the kernel encrypts what is sent on this data connection (kernel
// TLS took the session's keys at the handshake; where the kernel lacks it,
// the records are made here and many leave in one write).
int tls_kernel_send(int fd);
// sendfile(2) through kernel TLS, from *offset, which moves on by what was
// sent: the count, or -1 with errno (EAGAIN: wait until the socket takes
// more). Only where tls_kernel_send(fd).
long tls_sendfile(int fd, int file, off_t *offset, size_t count);
// Decrypted bytes the library holds for this descriptor.
int tls_pending(int fd);

// Standard-I/O style wrappers over a stream's descriptor.
int tls_fputc(int c, FILE *stream);
int tls_fgetc(FILE *stream);
int tls_vfprintf(FILE *stream, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int tls_fprintf(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int tls_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tls_fflush(FILE *stream);

// End the TLS session of the descriptor (if any), then close it.
int tls_close(int fd);
int tls_fclose(FILE *stream);
// Ends the data and then the control session.
void tls_shutdown();
// At logout: both sessions, the contexts, the cached client session, the
// settings.
void tls_cleanup();

