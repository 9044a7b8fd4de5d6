// services.cpp - sim::reset() over every service, and the common abort.
#include <cstdio>
#include <cstdlib>

#include "kernel.h"
#include "services.h"

namespace sim {

namespace detail {

void die(const char *what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

void reset() {
    detail::reset_memory();
    clear_log();
    detail::reset_user();
    detail::reset_chrdev();
    detail::reset_lock();
}

}  // namespace sim
