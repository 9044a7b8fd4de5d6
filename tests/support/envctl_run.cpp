/*
 * Runs the envctl binary as a child process and gathers what it leaves behind: output, exit
 * status, peak memory and files. run() joins the child's three standard streams to pipes, serves
 * them from one poll loop and reaps the child itself. spawn() puts the streams on /dev/null and
 * returns at once, so the caller reaps the child through wait_for(). Both forks end in
 * exec_envctl(), which applies the Invocation and never returns. Fixture gives a test its own
 * temporary folder and fills in Invocations that run there.
 */
#include "envctl_run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace envctl_test {

namespace fs = std::filesystem;

std::string envctl_path() {
    if (const char *e = std::getenv("ENVCTL"))
        return e;
    // The test build of envctl, with its hooks (tests/CMakeLists.txt).
    return ENVCTL_TEST_BINARY;
}

namespace {

// In the child: the environment, the folder, then exec.
[[noreturn]] void exec_envctl(const Invocation &r, const std::string &bin) {
    // _exit skips the exit handlers and stdio buffers that fork copied from the test process. 126
    // keeps a missing folder apart from the 127 of a failed exec.
    if (chdir(r.cwd.c_str()) != 0)
        _exit(126);
    // A sanitizer report must not pass for one of envctl's statuses.
    setenv("ASAN_OPTIONS", "exitcode=97", 1);
    setenv("UBSAN_OPTIONS", "exitcode=97:print_stacktrace=1", 1);
    setenv("LSAN_OPTIONS", "exitcode=97", 1);
    // These come after the sanitizer options, so an entry can replace them. The split is at the
    // first '=': "A=b=c" sets A to "b=c".
    for (const std::string &e : r.env) {
        std::size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // Zero is a real limit; only a negative value keeps the inherited one. Setting the hard limit
    // too stops an unprivileged child from raising it again.
    if (r.file_size_limit >= 0) {
        struct rlimit l = {static_cast<rlim_t>(r.file_size_limit), static_cast<rlim_t>(r.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // This has to follow the caller's dup2 calls, which would otherwise open these descriptors
    // again.
    for (int fd : r.closed)
        close(fd);
    // The pointers borrow from bin and r.args, which stay alive until execv replaces the process.
    // execv needs the closing null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin.c_str()));
    for (const auto &a : r.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

// A child killed by SIGKILL (9) gives 137.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

Outcome run(const Invocation &rq) {
    int in[2], out[2], err[2];
    Outcome r;
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    const std::string bin = envctl_path();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // If the child kept its copy of in[1], its standard input would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        exec_envctl(rq, bin);
    }
    // The parent drops the child's ends for the same reason: while it held out[1] or err[1], read
    // would not report the end of that stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed and drain together so that no pipe fills up.
    const std::string &input = rq.input;
    std::size_t fed = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open || in[1] >= 0) {
        pollfd p[3];
        int n = 0;
        // Positions in p, which holds only the open streams; -1 means not polled. With stdout
        // finished, ie is 0 and ii is 1.
        int io = -1, ie = -1, ii = -1;
        if (out_open) { io = n; p[n++] = {out[0], POLLIN, 0}; }
        if (err_open) { ie = n; p[n++] = {err[0], POLLIN, 0}; }
        if (in[1] >= 0) { ii = n; p[n++] = {in[1], POLLOUT, 0}; }
        // A minute without any event, or a poll error, ends the collecting with what has arrived
        // so far.
        if (poll(p, static_cast<nfds_t>(n), 60000) <= 0)
            break;
        char buf[65536];
        // Any event leads to a read, including a hang-up without data, where read returns 0 and
        // closes the stream's turn.
        if (io >= 0 && p[io].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k <= 0) out_open = false; else r.out.append(buf, static_cast<std::size_t>(k));
        }
        if (ie >= 0 && p[ie].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k <= 0) err_open = false; else r.err.append(buf, static_cast<std::size_t>(k));
        }
        if (ii >= 0 && p[ii].revents) {
            ssize_t k = write(in[1], input.data() + fed, input.size() - fed);
            if (k > 0)
                fed += static_cast<std::size_t>(k);
            // Closing after the last byte is what tells envctl that its input has ended.
            if (k <= 0 || fed == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    struct rusage ru;
    std::memset(&ru, 0, sizeof ru);
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the peak over
    // all children reaped so far.
    wait4(pid, &st, 0, &ru);
    r.status = status_of(st);
    r.max_rss_kb = ru.ru_maxrss;
    // The status check on 97 still catches a report when stderr was closed and no text came
    // through.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 97) << r.err;
    EXPECT_NE(r.status, 127) << "cannot run " << bin;
    return r;
}

pid_t spawn(const Invocation &rq) {
    const std::string bin = envctl_path();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        // If /dev/null itself landed on 0, 1 or 2, it is one of the standard streams and must stay
        // open.
        if (null > 2)
            close(null);
        exec_envctl(rq, bin);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) < 0)
        return -1;
    return status_of(st);
}

// Waits until process `pid` has `path` open; its descriptor number, or -1.
int wait_until_open(pid_t pid, const std::string &path) {
    // The links under /proc hold resolved paths, so the wanted one is resolved too. canonical
    // throws if the file does not exist yet.
    const std::string want = fs::canonical(path).string();
    for (int i = 0; i < 1000; ++i) {
        // With the error codes, a process folder that cannot be opened or a descriptor that
        // vanishes meanwhile counts as no match, and the next round tries again.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(e.path(), ec2).string() == want)
                return std::atoi(e.path().filename().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

void write_bytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void Fixture::SetUp() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/envctl_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the path is set; no image exists until a test makes one.
    img_ = dir_ + "/env.img";
}

void Fixture::TearDown() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

Outcome Fixture::envctl(const std::vector<std::string> &args, const std::string &input,
                        const std::vector<std::string> &env, const std::vector<int> &closed) {
    Invocation r;
    r.cwd = dir_;
    r.args = args;
    r.input = input;
    r.env = env;
    r.closed = closed;
    return run(r);
}

// The checks do not stop the test, so the output is returned even after a failure.
std::string Fixture::ok(const std::vector<std::string> &args, const std::string &input) {
    Outcome r = envctl(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

pid_t Fixture::start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    Invocation r;
    r.cwd = dir_;
    r.args = args;
    r.env = env;
    return spawn(r);
}

}  // namespace envctl_test
