// status.h - envctl's exit statuses and its one way of reporting a failure.
#pragma once

#include <string>

namespace envctl {

// Exit statuses.  Their texts for the help and the manual page are in the
// command table (table.cpp).
enum Status {
    kOk = 0,
    kNotSet = 1,     // get: the variable is not set
    kUsage = 2,      // the command line is wrong
    kUnusable = 3,   // the image, device or a file cannot be opened, read or used
    kNoCopy = 4,     // no valid environment copy on flash
    kNoFit = 5,      // the environment does not fit
    kBadLine = 6,    // an input line that cannot be stored (and read back) as given
    kBusy = 7,       // another envctl (or user) holds the image or device
    kFlash = 8,      // the flash failed: read, erase, write, sync, no good block
    kExists = 9,     // create: there is an environment already (no --force)
    kInternal = 10,  // out of memory or an unexpected result of the module
    kRefused = 11,   // a save refused: no copy written (stale copies may have been
                     // erased, the copy a load chooses unchanged)
    kUnread = 12,    // print/get: a block could not be read; the output is the
                     // copy loaded, which may not be the newest
};

// Prints "envctl: TARGET: CAUSE" (or "envctl: CAUSE") on standard error and
// returns `status`.
int report(int status, const std::string &target, const std::string &cause);

// A usage error: status 2, pointing at the help.
int usage_error(const std::string &cause);

// "CAUSE: strerror(errno)".
std::string with_errno(const std::string &cause, int err);

}  // namespace envctl
