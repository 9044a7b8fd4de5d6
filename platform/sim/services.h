// services.h - what the service files of the simulation share (internal:
// tests use kernel.h).
#pragma once

namespace sim {
namespace detail {

// One service's state: made on first use and never destroyed, so module
// code (or a test) may still use the seam while the process exits.
template <class T>
T &state()
{
    static T *s = new T;
    return *s;
}

// Report a misuse the kernel would punish (a double free, a recursive
// lock) and abort.
[[noreturn]] void die(const char *what);

// Each service's part of sim::reset().
void reset_memory();
void reset_user();
void reset_lock();
void reset_chrdev();

}  // namespace detail
}  // namespace sim
