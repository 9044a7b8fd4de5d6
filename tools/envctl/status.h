// status.h - envctl's exit statuses and its one way of reporting a failure.
#pragma once

#include <string>

namespace envctl {

// Exit statuses.  What each means is written once, in its row of the
// exit-status table in table.cpp, from which the help and the manual page
// are made.
enum Status {
    kOk = 0,
    kNotSet = 1,
    kUsage = 2,
    kUnusable = 3,
    kNoCopy = 4,
    kNoFit = 5,
    kBadLine = 6,
    kBusy = 7,
    kFlash = 8,
    kExists = 9,
    kInternal = 10,
    kRefused = 11,
    kUnread = 12,
};

// Prints "envctl: TARGET: CAUSE" (or "envctl: CAUSE") on standard error and
// returns `status`.
int report(int status, const std::string &target, const std::string &cause);

// A usage error: status 2, pointing at the help.
int usage_error(const std::string &cause);

// "CAUSE: strerror(errno)".
std::string with_errno(const std::string &cause, int err);

}  // namespace envctl
