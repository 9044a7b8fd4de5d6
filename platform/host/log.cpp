// log.cpp - env_printk captured as text, with an optional sink that sees
// every write as it is made.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "host.h"
#include "state.h"

namespace {

struct Log {
    // sink_mu is taken first and held while the sink runs, so the sink
    // sees the writes one at a time and in log order.
    std::mutex sink_mu;
    std::mutex mu;
    std::string text;
    std::size_t limit = 0;
    std::function<void(const std::string &)> sink;
};

Log &capture() { return host::detail::state<Log>(); }

thread_local bool tl_in_sink = false;

// Drops the oldest whole lines once the text is twice the limit (so the
// trimming costs little per write).  Called with l.mu held.
void trim(Log &l) {
    if (!l.limit || l.text.size() <= 2 * l.limit)
        return;
    std::size_t cut = l.text.find('\n', l.text.size() - l.limit);
    l.text.erase(0, cut == std::string::npos ? l.text.size() - l.limit : cut + 1);
}

// vsnprintf into a string of the right size.
std::string format(const char *fmt, va_list ap) {
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, ap2);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return text;
}

// With ENV_LOG_RECORD naming a file, every line the log gets is appended to
// it, one line of the file per line of the log: the writing thread, then the
// format and the text of each write of the line, tab-separated, control
// bytes and backslashes escaped.  Lines are gathered per thread (as printk
// continues a line of its own caller only) and each goes out in one
// write(2), so several test processes may share the file.  Only in a build
// with the tests (ENV_LOG_RECORDING): what ships never writes a file that
// its environment names.
int record_fd() {
#ifdef ENV_LOG_RECORDING
    static const int fd = [] {
        const char *path = std::getenv("ENV_LOG_RECORD");
        return path && *path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
#else
    return -1;
#endif
}

void record_escaped(std::string &out, const char *s, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

void record(const char *fmt, const std::string &text) {
    static std::atomic<unsigned> threads{0};
    thread_local const unsigned thread = threads++;
    thread_local std::string line;
    const int fd = record_fd();
    if (fd < 0)
        return;
    if (line.empty())
        line = std::to_string(::getpid()) + "." + std::to_string(thread);
    line += '\t';
    record_escaped(line, fmt, std::char_traits<char>::length(fmt));
    line += '\t';
    record_escaped(line, text.data(), text.size());
    if (text.find('\n') == std::string::npos)
        return;
    line += '\n';
    if (::write(fd, line.data(), line.size()) < 0) {
        // A record that cannot be written shows as missing lines.
    }
    line.clear();
}

}  // namespace

extern "C" int env_printk(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    const int n = static_cast<int>(text.size());
    record(fmt, text);

    Log &l = capture();
    if (tl_in_sink) {  // a sink that logs: record it, do not recurse
        std::lock_guard<std::mutex> g(l.mu);
        l.text += text;
        trim(l);
        return n;
    }
    std::lock_guard<std::mutex> sg(l.sink_mu);
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard<std::mutex> g(l.mu);
        l.text += text;
        trim(l);
        sink = l.sink;
    }
    if (sink) {
        tl_in_sink = true;
        sink(text);
        tl_in_sink = false;
    }
    return n;
}

namespace host {

std::string log_text() {
    Log &l = capture();
    std::lock_guard<std::mutex> g(l.mu);
    return l.text;
}

std::vector<std::string> log_lines() {
    std::string text = log_text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));  // the open last line
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void clear_log() {
    Log &l = capture();
    std::lock_guard<std::mutex> g(l.mu);
    l.text.clear();
}

void set_log_limit(std::size_t bytes) {
    Log &l = capture();
    std::lock_guard<std::mutex> g(l.mu);
    l.limit = bytes;
    trim(l);
}

void set_log_sink(std::function<void(const std::string &)> sink) {
    Log &l = capture();
    std::lock_guard<std::mutex> g(l.mu);
    l.sink = std::move(sink);
}

}  // namespace host
