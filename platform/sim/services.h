// services.h - what the service files of the simulation share (internal:
// tests use kernel.h).
#pragma once

#include "state.h"

namespace sim {
namespace detail {

using host::detail::state;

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
