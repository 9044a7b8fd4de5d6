// Input lines, output and the reporting of failures.
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "status.h"

namespace envctl {

namespace {

// Input files are read whole; nothing larger can hold an environment.
constexpr std::size_t kInputMax = 1u << 20;

// Only for messages: a failure on "-" then names standard input, as in "standard input:3" for its
// third line.
std::string label_of(const std::string &path) { return path == "-" ? "standard input" : path; }

}  // namespace

// Handing the status back lets a caller print and fail in one statement, as in "return
// report(...)". An empty target drops its part of the message together with the colon.
int report(int status, const std::string &target, const std::string &cause) {
    if (target.empty())
        std::fprintf(stderr, "envctl: %s\n", cause.c_str());
    else
        std::fprintf(stderr, "envctl: %s: %s\n", target.c_str(), cause.c_str());
    return status;
}

int usage_error(const std::string &cause) { return report(kUsage, "", cause + " (see envctl --help)"); }

// Taking the error number as an argument keeps it from being changed by the string building here.
std::string with_errno(const std::string &cause, int err) { return cause + ": " + std::strerror(err); }

// Returns kOk or a status already reported. If opening fails, *out is untouched; after a later
// failure it may hold part of the input and must not be used.
int read_input(const std::string &path, std::string *out) {
    const std::string label = label_of(path);
    int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return report(kUnusable, label, with_errno("cannot open", errno));
    out->clear();
    char buf[65536];
    int status = kOk;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arriving before any data is not an error, so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = report(kUnusable, label, with_errno("cannot read", errno));
            break;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<std::size_t>(n));
        // Checked after each append, so exactly 1048576 bytes pass and an endless input stops at
        // most one buffer beyond that.
        if (out->size() > kInputMax) {
            status = report(kNoFit, label, "more than " + std::to_string(kInputMax) +
                                               " bytes: far more than an environment holds");
            break;
        }
    }
    if (fd != 0)
        ::close(fd);
    return status;
}

// The first "=" ends the name, so "A=B=C" has the value "B=C", and "A=" with an empty value
// passes. Finding an "=" also proves the text is not empty, which the first and last character
// accesses below depend on.
int check_assignment(const std::string &label, const std::string &text) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return report(kBadLine, label, "no \"=\" (a line must read name=value)");
    if (eq == 0)
        return report(kBadLine, label, "empty variable name");
    if (text.find('\n') != std::string::npos)
        return report(kBadLine, label, "a name or value holding a newline cannot be stored as one line");
    if (text[0] == '#')
        return report(kBadLine, label, "a name starting with \"#\" would read back as a comment");
    if (text.back() == '\r')
        return report(kBadLine, label, "a value ending in a carriage return would read back as a CRLF line end");
    return kOk;
}

int parse_assignments(const std::string &path, const std::string &content, std::vector<std::string> *lines) {
    const std::string label = label_of(path);
    lines->clear();
    // The module ends a write at a NUL byte; refuse rather than drop the rest.
    std::size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        // Counts the newlines before the NUL to get its line number, starting from 1.
        long at = 1;
        for (std::size_t i = 0; i < nul; ++i)
            at += content[i] == '\n';
        return report(kBadLine, label + ":" + std::to_string(at), "NUL byte in the line");
    }
    std::size_t start = 0;
    long number = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t end = nl == std::string::npos ? content.size() : nl;
        // Skipped lines are counted too, so the number in a message matches the line in the file.
        ++number;
        std::string line = content.substr(start, end - start);
        // Steps over the newline. For a last line without one, this lands past the end and stops
        // the loop; a final newline adds no empty line.
        start = end + 1;
        // Only one CR is removed, and before the empty test, so a bare CRLF line is skipped.
        // "A=1\r\r\n" keeps one CR and is refused by check_assignment.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        int r = check_assignment(label + ":" + std::to_string(number), line);
        // Earlier assignments are still in *lines at this point, so the caller must use the list
        // only on kOk.
        if (r)
            return r;
        lines->push_back(line);
    }
    return kOk;
}

// Problems here count as command-line errors, status 2, while check_assignment reports status 6.
int check_name(const std::string &name) {
    if (name.empty())
        return usage_error("empty variable name");
    if (name.find('=') != std::string::npos)
        return usage_error("variable name \"" + name + "\" holds \"=\"");
    if (name.find('\n') != std::string::npos)
        return usage_error("variable name holds a newline");
    return kOk;
}

int write_stdout(const std::string &s) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
        return report(kUnusable, "standard output", with_errno("write failed", errno));
    // Output is buffered, so a full disk may show up only at the flush; without it the command
    // could report success for lost output.
    if (std::fflush(stdout) != 0)
        return report(kUnusable, "standard output", with_errno("write failed", errno));
    return kOk;
}

}  // namespace envctl
