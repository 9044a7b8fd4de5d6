// envctl as whole processes on a 1 MiB image (8 blocks of 128 KiB): print,
// get and set, each one spawn, run and exit, next to the floor program
// (bench/floor.c: the same work in plain C with zlib) and the spawn of
// /bin/true, the least any process costs here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

extern char **environ;

namespace {

// Runs argv with standard output and error on /dev/null; the exit status.
int run_quiet(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_spawn_true(benchmark::State &state)
{
    for (auto _ : state)
        if (run_quiet({"/bin/true"}) != 0) {
            state.SkipWithError("/bin/true failed");
            break;
        }
    state.SetLabel("process floor");
}
BENCHMARK(BM_spawn_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef ENV_BENCH_ENVCTL

// A 1 MiB image made with envctl itself, holding about 4 KiB of variables,
// or a 2 GiB sparse one holding a small copy in block 0.
struct Image {
    explicit Image(bool sparse = false)
    {
        char dir[] = "/tmp/env-bench-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        path = std::string(dir) + "/env.img";
        list = std::string(dir) + "/env.txt";
        std::ofstream out(list);
        for (const auto &e : bench::entries_filling(sparse ? 64 : 4096))
            out << e << "\n";
        out.close();
        ok = run_quiet({ENV_BENCH_ENVCTL, "--image", path, "create", "--size", "1M", "--from", list}) == 0;
        if (ok && sparse)
            ok = truncate(path.c_str(), off_t(2) << 30) == 0;
    }
    ~Image()
    {
        std::remove(path.c_str());
        std::remove(list.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    std::string path, list;
    bool ok = false;
};

// Runs `args` (IMAGE in it replaced by the image's path) once per
// iteration, each to end with `status`; `counter` makes every run's
// assignment a new one.
void run_each(benchmark::State &state, std::vector<std::string> args, bool sparse = false, int status = 0)
{
    Image img(sparse);
    if (!img.ok) {
        state.SkipWithError("envctl create failed");
        return;
    }
    for (auto &a : args)
        if (a == "IMAGE")
            a = img.path;
    long n = 0;
    for (auto _ : state) {
        std::vector<std::string> now = args;
        for (auto &a : now)
            if (a == "counter=N")
                a = "counter=" + std::to_string(n++);
        if (run_quiet(now) != status) {
            state.SkipWithError((args[0] + " failed").c_str());
            break;
        }
    }
}

#define ENVCTL_BENCH(name, ...)                                                                  \
    void BM_##name(benchmark::State &state) { run_each(state, __VA_ARGS__); }                     \
    BENCHMARK(BM_##name)->Unit(benchmark::kMicrosecond)->UseRealTime()

ENVCTL_BENCH(envctl_print, {ENV_BENCH_ENVCTL, "--image", "IMAGE", "print"});
ENVCTL_BENCH(envctl_get, {ENV_BENCH_ENVCTL, "--image", "IMAGE", "get", "name00010"});
ENVCTL_BENCH(envctl_set, {ENV_BENCH_ENVCTL, "--image", "IMAGE", "set", "counter=N"});
// Start-up alone: the command line parsed, the help written, no flash
// ("help" and "--help" take the same path).
ENVCTL_BENCH(envctl_help, {ENV_BENCH_ENVCTL, "help"});
ENVCTL_BENCH(envctl_print_sparse2g, {ENV_BENCH_ENVCTL, "--image", "IMAGE", "print"}, true);
ENVCTL_BENCH(envctl_help_option, {ENV_BENCH_ENVCTL, "--help"});
ENVCTL_BENCH(envctl_usage_error, {ENV_BENCH_ENVCTL, "--image", "IMAGE", "frob"}, false, 2);

// The floors of print and get find the erase size, as envctl is not told
// it either (erase size 0: every 4 KiB of the image read and judged); the
// "given" rows are the floor told it, reading the block starts alone.
#ifdef ENV_BENCH_FLOOR_STATIC
// The floor linked static, as envctl is.
ENVCTL_BENCH(floor_static_print, {ENV_BENCH_FLOOR_STATIC, "IMAGE", "0", "print"});
ENVCTL_BENCH(floor_static_print_given, {ENV_BENCH_FLOOR_STATIC, "IMAGE", "131072", "print"});
ENVCTL_BENCH(floor_static_get, {ENV_BENCH_FLOOR_STATIC, "IMAGE", "0", "get", "name00010"});
ENVCTL_BENCH(floor_static_set, {ENV_BENCH_FLOOR_STATIC, "IMAGE", "131072", "set", "counter=N"});
ENVCTL_BENCH(floor_static_save, {ENV_BENCH_FLOOR_STATIC, "IMAGE", "0", "save", "counter=N"});
ENVCTL_BENCH(floor_static_help, {ENV_BENCH_FLOOR_STATIC, "help"});
ENVCTL_BENCH(floor_static_usage, {ENV_BENCH_FLOOR_STATIC, "usage"}, false, 2);
#endif

#ifdef ENV_BENCH_FLOOR
ENVCTL_BENCH(floor_print, {ENV_BENCH_FLOOR, "IMAGE", "0", "print"});
ENVCTL_BENCH(floor_get, {ENV_BENCH_FLOOR, "IMAGE", "0", "get", "name00010"});
ENVCTL_BENCH(floor_set, {ENV_BENCH_FLOOR, "IMAGE", "131072", "set", "counter=N"});
ENVCTL_BENCH(floor_print_sparse2g, {ENV_BENCH_FLOOR, "IMAGE", "131072", "print"}, true);
#endif

#ifdef ENV_BENCH_ENVCTL_DYNAMIC
// The same tool linked against the shared libraries: what dynamic loading
// costs every run.
ENVCTL_BENCH(envctl_dynamic_print, {ENV_BENCH_ENVCTL_DYNAMIC, "--image", "IMAGE", "print"});
ENVCTL_BENCH(envctl_dynamic_help, {ENV_BENCH_ENVCTL_DYNAMIC, "help"});
#endif

// The envctl that ships: scripts/bench.sh builds the Debian package, takes
// the envctl out of its .deb and builds the floor with the package's flags
// and link (dpkg-buildflags, libc shared, the rest static), both copied
// into the folder ENV_BENCH_PACKAGE names.  Registered at start-up, so they
// interleave with the rest of the run.
struct PackageBenchmarks {
    PackageBenchmarks()
    {
        const char *dir = std::getenv("ENV_BENCH_PACKAGE");
        if (!dir || !*dir)
            return;
        const std::string envctl = std::string(dir) + "/envctl", floor = std::string(dir) + "/floor";
        const std::string found = "0", given = "131072";
        struct Run {
            const char *name;
            std::vector<std::string> args;
            int status;
        };
        const Run runs[] = {
            {"BM_package_envctl_print", {envctl, "--image", "IMAGE", "print"}, 0},
            {"BM_package_envctl_get", {envctl, "--image", "IMAGE", "get", "name00010"}, 0},
            {"BM_package_envctl_set", {envctl, "--image", "IMAGE", "set", "counter=N"}, 0},
            {"BM_package_envctl_help_option", {envctl, "--help"}, 0},
            {"BM_package_envctl_usage_error", {envctl, "--image", "IMAGE", "frob"}, 2},
            {"BM_package_floor_print", {floor, "IMAGE", found, "print"}, 0},
            {"BM_package_floor_get", {floor, "IMAGE", found, "get", "name00010"}, 0},
            {"BM_package_floor_save", {floor, "IMAGE", found, "save", "counter=N"}, 0},
            {"BM_package_floor_print_given", {floor, "IMAGE", given, "print"}, 0},
            {"BM_package_floor_get_given", {floor, "IMAGE", given, "get", "name00010"}, 0},
            {"BM_package_floor_set", {floor, "IMAGE", given, "set", "counter=N"}, 0},
            {"BM_package_floor_help", {floor, "help"}, 0},
            {"BM_package_floor_usage", {floor, "usage"}, 2},
        };
        for (const Run &r : runs) {
            std::vector<std::string> args = r.args;
            const int status = r.status;
            benchmark::RegisterBenchmark(r.name, [args, status](benchmark::State &state) {
                run_each(state, args, false, status);
            })->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
    }
};
const PackageBenchmarks package_benchmarks;

#endif

}  // namespace
