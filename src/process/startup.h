// Start-up helpers shared with the tests.
#pragma once
#include <string>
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
// Why the site's logs directory, <root><datapath>/logs, cannot take its log
// lines (the datapath is no directory, or the logs directory is missing,
// no directory or read-only), naming the path and the system error; empty
// when it can.
std::string site_logs_problem(const std::string &root, const std::string &data_path, const char *config_file);
// Names the configuration's lines whose key nothing looks up (the setting
// a mistyped key meant silently takes its default), with file and line:
// once per start, at most ten of them and a count of the rest.
void log_unknown_keys();
