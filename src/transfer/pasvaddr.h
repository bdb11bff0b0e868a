// Address rings of data connections: the addresses passive sockets bind to
// and advertise, and the source addresses of active connections. Each ring
// starts at a random entry and advances after each use.
#pragma once
#include <string>
#include <vector>

struct pasv_addr_entry {
    std::string addr; // address text; empty: the control connection's own address
    int nat;          // 1: advertise addr but bind the connection's own address
};

class addr_ring {
public:
    void assign(std::vector<pasv_addr_entry> entries, long rnd);
    const pasv_addr_entry& current() const;
    void advance();
    size_t size() const { return entries_.size(); }

private:
    std::vector<pasv_addr_entry> entries_;
    size_t pos_ = 0;
};

extern addr_ring pasv_addr, pasv_addr6, active_addr, active_addr6;

// Builds the passive and active address rings. Called once at start-up,
// before the change of root, so that host names still resolve.
void getpasvname();
