// user.cpp - copies from and to "user memory": ordinary memory in which a
// test marks one range (and always the NULL page) as faulting.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kernel.h"
#include "services.h"

namespace {

struct User {
    std::mutex mu;
    std::uintptr_t fault_begin = 0, fault_end = 0;  // empty when equal
    // Whether a range is set: lets the copies (one or two per entry in a read of
    // the device) pass without the lock while none is.
    std::atomic<bool> armed{false};
};

User &user() { return sim::detail::state<User>(); }

constexpr std::uintptr_t kLowFaultEnd = 4096;  // the NULL page always faults

// Offset of the first faulting byte of [addr, addr + n), or n.
std::size_t first_fault(const void *addr, std::size_t n) {
    if (n == 0)
        return 0;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr);
    if (a < kLowFaultEnd)
        return 0;
    std::size_t limit = n;
    if (n - 1 > UINTPTR_MAX - a)  // runs past the top of the address space
        limit = static_cast<std::size_t>(UINTPTR_MAX - a) + 1;
    User &u = user();
    if (!u.armed.load(std::memory_order_acquire))
        return limit;
    std::uintptr_t b, e;
    {
        std::lock_guard<std::mutex> g(u.mu);
        b = u.fault_begin;
        e = u.fault_end;
    }
    if (b < e && a < e && a + (limit - 1) >= b)
        limit = std::min<std::size_t>(limit, a >= b ? 0 : b - a);
    return limit;
}

void set_range(std::uintptr_t begin, std::uintptr_t end) {
    User &u = user();
    std::lock_guard<std::mutex> g(u.mu);
    u.fault_begin = begin;
    u.fault_end = end;
    u.armed.store(begin < end, std::memory_order_release);
}

}  // namespace

extern "C" env_size_t env_copy_from_user(void *to, const void *from, env_size_t n) {
    std::size_t ok = first_fault(from, n);
    if (ok)
        std::memcpy(to, from, ok);
    if (n - ok)
        std::memset(static_cast<char *>(to) + ok, 0, n - ok);
    return n - ok;
}

// As the kernel's copy goes by words, a copy that meets a fault gives up
// at the start of the 8-byte word (of the destination) that holds the
// faulting byte: the bytes of that word before it are neither copied nor
// counted.
extern "C" env_size_t env_copy_to_user(void *to, const void *from, env_size_t n) {
    std::size_t ok = first_fault(to, n);
    if (ok < n) {
        std::uintptr_t fault = reinterpret_cast<std::uintptr_t>(to) + ok;
        std::size_t short_by = fault % 8;
        ok = ok > short_by ? ok - short_by : 0;
    }
    if (ok)
        std::memcpy(to, from, ok);
    return n - ok;
}

extern "C" int env_put_user_u8(env_u8 value, void *to) {
    if (first_fault(to, 1) != 1)
        return -ENV_EFAULT;
    *static_cast<env_u8 *>(to) = value;
    return 0;
}

namespace sim {

void set_user_fault(const void *begin, const void *end) {
    set_range(reinterpret_cast<std::uintptr_t>(begin), reinterpret_cast<std::uintptr_t>(end));
}

void clear_user_fault() { set_range(0, 0); }

namespace detail {

void reset_user() { clear_user_fault(); }

}  // namespace detail
}  // namespace sim
