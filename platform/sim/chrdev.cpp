// chrdev.cpp - the character-device registrations with fault rules in
// front: an armed failure is taken (and disarmed) before the host's
// registry sees the call.
#include <mutex>

#include "chrdev.h"
#include "kernel.h"
#include "services.h"

namespace {

struct Faults {
    std::mutex mu;
    int region = 0;
    int cdev = 0;
    int nodes = 0;
};

Faults &faults() { return sim::detail::state<Faults>(); }

// An armed one-shot failure: its error, disarmed; or 0.
int take(int Faults::*armed) {
    Faults &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    int e = f.*armed;
    f.*armed = 0;
    return e;
}

void arm(int Faults::*armed, int err) {
    Faults &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    f.*armed = err;
}

}  // namespace

extern "C" {

int env_register_chrdev_region(unsigned int major, unsigned int minor, unsigned int count, const char *name) {
    if (int e = take(&Faults::region))
        return e;
    return host::detail::add_region(major, minor, count, name);
}

void env_unregister_chrdev_region(unsigned int major, unsigned int minor, unsigned int count) {
    host::detail::remove_region(major, minor, count);
}

int env_cdev_add(const struct env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count) {
    if (int e = take(&Faults::cdev))
        return e;
    return host::detail::add_cdev(ops, major, minor, count);
}

void env_cdev_del(void) { host::detail::remove_cdev(); }

int env_nodes_add(unsigned int major, const char *const *names, unsigned int count, int mtd_num) {
    if (int e = take(&Faults::nodes))
        return e;
    return host::detail::add_nodes(major, names, count, mtd_num);
}

void env_nodes_del(void) { host::detail::remove_nodes(); }

}  // extern "C"

namespace sim {

void fail_register_region(int err) { arm(&Faults::region, err); }
void fail_cdev_add(int err) { arm(&Faults::cdev, err); }
void fail_nodes_add(int err) { arm(&Faults::nodes, err); }

namespace detail {

void reset_chrdev() {
    arm(&Faults::region, 0);
    arm(&Faults::cdev, 0);
    arm(&Faults::nodes, 0);
}

}  // namespace detail
}  // namespace sim
