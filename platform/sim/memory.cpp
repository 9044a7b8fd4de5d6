// memory.cpp - env_kmalloc / env_kfree over malloc, with every call
// counted, failures on request and the kernel's poison patterns.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel.h"
#include "services.h"

namespace {

struct Memory {
    std::mutex mu;
    std::unordered_map<const void *, std::size_t> live;
    sim::MemoryStats stats;  // live and live_bytes mirror `live`
    std::vector<std::size_t> sizes;
    long fail_nth = 0;  // 0: disarmed
    long nth_seen = 0;  // calls since fail_kmalloc_nth
    bool fail_every = false;
};

Memory &mem() { return sim::detail::state<Memory>(); }

// Counts the call; says whether it is to fail.
bool count_call(env_size_t size) {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    ++m.stats.calls;
    m.sizes.push_back(size);
    bool fail = m.fail_every || size > sim::kKmallocMax;
    if (m.fail_nth > 0 && ++m.nth_seen == m.fail_nth) {
        fail = true;
        m.fail_nth = 0;
    }
    return fail;
}

}  // namespace

extern "C" void *env_kmalloc(env_size_t size) {
    if (count_call(size))
        return nullptr;
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, 0xA5, size);  // not cleared, like kmalloc
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    m.live.emplace(p, size);
    ++m.stats.live;
    m.stats.live_bytes += size;
    return p;
}

extern "C" void env_kfree(const void *ptr) {
    if (!ptr)
        return;
    Memory &m = mem();
    std::size_t size;
    {
        std::lock_guard<std::mutex> g(m.mu);
        auto it = m.live.find(ptr);
        if (it == m.live.end())
            sim::detail::die("env_kfree of a pointer that env_kmalloc did not return, or a double free");
        size = it->second;
        m.live.erase(it);
        --m.stats.live;
        m.stats.live_bytes -= size;
    }
    void *p = const_cast<void *>(ptr);
    std::memset(p, 0x6B, size);  // the kernel's free poison
    std::free(p);
}

namespace sim {

void fail_kmalloc_nth(long n) {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    m.fail_nth = n > 0 ? n : 0;
    m.nth_seen = 0;
}

void fail_kmalloc_every(bool on) {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    m.fail_every = on;
}

MemoryStats memory() {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    return m.stats;
}

std::vector<std::size_t> kmalloc_sizes() {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    return m.sizes;
}

namespace detail {

void reset_memory() {
    Memory &m = mem();
    std::lock_guard<std::mutex> g(m.mu);
    m.stats.calls = 0;  // live blocks stay counted
    m.sizes.clear();
    m.fail_nth = 0;
    m.nth_seen = 0;
    m.fail_every = false;
}

}  // namespace detail
}  // namespace sim
