// Move-only owner of one System V shared-memory attachment.
#pragma once
#include <sys/shm.h>

namespace kv {

class shm_attachment {
public:
    shm_attachment() = default;
    explicit shm_attachment(void *addr) : addr_(addr) {}
    // Moving leaves the source empty, so exactly one owner detaches the address.
    shm_attachment(shm_attachment&& o) noexcept : addr_(o.release()) {}
    shm_attachment& operator=(shm_attachment&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    shm_attachment(const shm_attachment&) = delete;
    shm_attachment& operator=(const shm_attachment&) = delete;
    ~shm_attachment() { reset(); }

    void *get() const { return addr_; }
    // The address is handed over without being detached; its detachment becomes the caller's task.
    void *release() { void *a = addr_; addr_ = nullptr; return a; }
    void reset(void *addr = nullptr) {
        // Any current attachment is detached before the new address is taken.
        if (addr_) shmdt(addr_);
        addr_ = addr;
    }

private:
    void *addr_ = nullptr;
};

} // namespace kv
