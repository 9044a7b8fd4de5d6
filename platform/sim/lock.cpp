// lock.cpp - the sleeping lock over the device record table: one mutex,
// with the kernel's rules checked (never recursive, unlocked only by its
// holder).
#include <atomic>
#include <mutex>

#include "kernel.h"
#include "services.h"

namespace {

struct TableLock {
    std::mutex mu;
    std::atomic<long> acquisitions{0};
};

TableLock &table() { return sim::detail::state<TableLock>(); }

thread_local bool tl_holds_table = false;

}  // namespace

extern "C" void env_table_lock(void) {
    if (tl_holds_table)
        sim::detail::die("env_table_lock taken recursively (the kernel would deadlock)");
    TableLock &t = table();
    t.mu.lock();
    tl_holds_table = true;
    t.acquisitions.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void env_table_unlock(void) {
    if (!tl_holds_table)
        sim::detail::die("env_table_unlock by a thread that does not hold the lock");
    tl_holds_table = false;
    table().mu.unlock();
}

namespace sim {

long lock_acquisitions() { return table().acquisitions.load(); }

namespace detail {

void reset_lock() { table().acquisitions.store(0); }

}  // namespace detail
}  // namespace sim
