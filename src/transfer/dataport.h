// PORT, EPRT and EPSV arguments, port choice inside the configured ranges,
// and address helpers of the data connection.
#pragma once
#include "process/globals.h"
#include "transfer/dataconn.h"

// PORT (the six numbers), EPRT and EPSV with its argument (NULL: none).
int port(const unsigned long n[6]);
int eprt(const char *arg);
int epsv(const char *arg);
// "h1,h2,h3,h4,p1,p2" into an IPv4 address; -1 when malformed.
int parse_port_args(const char *text, struct sockaddr_in *out);
// The address of a PORT from its six numbers, each taken modulo 256.
struct sockaddr_in port_address(const unsigned long n[6]);
eprt_status parse_eprt(const char *arg, eprt_args *out);
// Port choice inside the configured ranges. index < 0 means port 0 (the
// kernel's choice). next_port() draws the port of the next attempt;
// after_bind_attempt() moves to the next range when this one is spent.
unsigned next_port(const port_range *ranges, int index, int *tries, long rnd);
void after_bind_attempt(const port_range *ranges, int *index, int *tries);
// 1 when both addresses name the same host (IPv4-mapped IPv6 equals IPv4).
int same_host(const struct sockaddr *a, const struct sockaddr *b);
// Numeric text of an address (IPv4-mapped addresses as dotted IPv4).
std::string addr_text(const struct sockaddr *a);
// The destination port of an address, host order.
unsigned addr_port(const struct sockaddr *a);
