// envctl - keeps a boot environment on flash by running the env module's own
// code (start-up, open, read, write, the exported calls, shut-down) over a
// flash image file or a real MTD character device.
//
// The parts: the command table and the help and manual page made from it
// (table.cpp), the command line (cli.cpp), the open flash and module with
// the mapping of their errors (flash.cpp, image_file.cpp, mtd_device.cpp),
// the commands (commands.cpp, scan.cpp, create.cpp), text in and out
// (text.cpp).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "env.h"
#include "hooks.h"
#include "host.h"
#include "options.h"
#include "status.h"
#include "text.h"

namespace {

// Standard input, output and error made valid before anything else is
// opened, so that no image or lock can take their numbers and receive what
// is meant for them.  False when that cannot be done.
bool standard_streams() {
    // One call asks after all three: a closed one comes back POLLNVAL.
    struct pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (::poll(fds, 3, 0) < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (!(fds[fd].revents & POLLNVAL))
            continue;
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n != fd) {
            if (n >= 0)
                ::close(n);
            return false;
        }
    }
    return true;
}

int run(int argc, char **argv) {
    using namespace envctl;
    Options o;
    int r = parse_args(argc, argv, &o);
    if (r == kShowHelp)
        return write_stdout(help_text());
    if (r == kShowMan)
        return write_stdout(man_page());
    if (r == kShowVersion)
        return write_stdout("envctl " ENVCTL_VERSION "\n");
    if (r)
        return r;

    // The module's log goes to standard error only when asked for; its
    // last lines are still captured, so a failure can quote the module's
    // own words (and memory does not grow with the image's size).
    host::set_log_limit(16384);
    if (o.debug_set) {
        debug_level = o.debug;
        host::set_log_sink([](const std::string &s) { std::fputs(s.c_str(), stderr); });
    }
    host::hooks::maybe_bad_alloc();
    const Command *c = find_command(o.command);
    r = c ? c->run(o) : usage_error("unknown command " + o.command);
    host::set_log_sink(nullptr);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (!standard_streams())
        return envctl::kInternal;  // nowhere to say so
    // A file-size limit makes a write fail with EFBIG, reported as a flash
    // failure, instead of ending the run part-way through a save.
    ::signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return envctl::report(envctl::kInternal, "", "out of memory");
    } catch (const std::exception &e) {
        return envctl::report(envctl::kInternal, "", std::string("internal error: ") + e.what());
    } catch (...) {
        return envctl::report(envctl::kInternal, "", "internal error");
    }
}
