// plain.cpp - the services the simulator replaces with checked, counted and
// faulting ones: memory over malloc, user memory as the process's own, the
// table lock as one mutex, and the character-device registrations made
// straight.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chrdev.h"
#include "host.h"

namespace {

std::mutex table_lock;  // constant-initialised: no constructor runs

}  // namespace

extern "C" {

// ---- memory ------------------------------------------------------------

void *env_kmalloc(env_size_t size) {
    if (size > host::kKmallocMax)
        return nullptr;
    return std::malloc(size ? size : 1);
}

void env_kfree(const void *ptr) { std::free(const_cast<void *>(ptr)); }

// ---- user memory: the module's callers are this process ---------------

env_size_t env_copy_from_user(void *to, const void *from, env_size_t n) {
    if (n)
        std::memcpy(to, from, n);
    return 0;
}

env_size_t env_copy_to_user(void *to, const void *from, env_size_t n) {
    if (n)
        std::memcpy(to, from, n);
    return 0;
}

int env_put_user_u8(env_u8 value, void *to) {
    *static_cast<env_u8 *>(to) = value;
    return 0;
}

// ---- the table lock ----------------------------------------------------

void env_table_lock(void) { table_lock.lock(); }
void env_table_unlock(void) { table_lock.unlock(); }

// ---- the character-device registrations --------------------------------

int env_register_chrdev_region(unsigned int major, unsigned int minor, unsigned int count, const char *name) {
    return host::detail::add_region(major, minor, count, name);
}

void env_unregister_chrdev_region(unsigned int major, unsigned int minor, unsigned int count) {
    host::detail::remove_region(major, minor, count);
}

int env_cdev_add(const struct env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count) {
    return host::detail::add_cdev(ops, major, minor, count);
}

void env_cdev_del(void) { host::detail::remove_cdev(); }

int env_nodes_add(unsigned int major, const char *const *names, unsigned int count, int mtd_num) {
    return host::detail::add_nodes(major, names, count, mtd_num);
}

void env_nodes_del(void) { host::detail::remove_nodes(); }

}  // extern "C"
