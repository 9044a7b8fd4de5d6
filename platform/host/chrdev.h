// chrdev.h - the registrations of the character-device layer, for the
// backend's seam calls (internal: host/plain.cpp makes them straight, the
// simulator after its fault rules).  Results and refusals as host.h says.
#pragma once

#include "../../include/env_platform.h"

namespace host {
namespace detail {

int add_region(unsigned int major, unsigned int minor, unsigned int count, const char *name);
void remove_region(unsigned int major, unsigned int minor, unsigned int count);
int add_cdev(const env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count);
void remove_cdev();
int add_nodes(unsigned int major, const char *const *names, unsigned int count, int mtd_num);
void remove_nodes();

}  // namespace detail
}  // namespace host
