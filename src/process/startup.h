// Start-up helpers shared with the tests.
#pragma once
#include <sys/socket.h>

// Parses one pasv_ports / active_ports line into `out` (50 pairs); `what`
// names the key in log lines.
struct acl_entry;
struct port_range;
void parse_port_ranges(const acl_entry *e, port_range *out, const char *what);
void read_port_ranges();
// Socket options of the control connection (lowdelay) and of data
// connections (throughput): type of service, keep-alive, no Nagle delay.
int kv_set_proto_options(int sock, int lowdelay, int throughput);
void dolog(const struct sockaddr_storage *addr);
// The address of a socket as text; IPv4-mapped IPv6 addresses in dotted form.
void addr_to_text(const struct sockaddr_storage *addr, char *buf, size_t size);
