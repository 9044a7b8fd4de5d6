// module_nodes.h - the commands through a loaded env module's device nodes
// (--module): the read node for print and get, one write of the bulk node
// per change, so one save by the module itself.  The module's errors, as
// the nodes return them, map onto the same exit statuses as the commands
// over an image or device.
#pragma once

#include <string>

namespace envctl {

// The folder of the module's nodes: /dev (a test build takes
// ENVCTL_TEST_NODES instead, a folder of stand-in files).
std::string module_node_dir();

// The exit status and message for errno `err` of an open (`opening`) or a
// write of a node; reported on standard error naming `node`.
int module_error(const std::string &node, int err, bool opening);

int module_print();
int module_get(const std::string &name);
// `payload` (complete name=value lines) in one write of the bulk node.
int module_bulk_write(const std::string &payload);

}  // namespace envctl
