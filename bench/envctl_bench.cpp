// envctl as whole processes on a 1 MiB image (8 blocks of 128 KiB): print
// and set, each one spawn, run and exit, next to the spawn of /bin/true as
// the floor of what any process costs here.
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

// A 1 MiB image made with envctl itself, holding about 4 KiB of variables.
struct Image {
    Image()
    {
        char dir[] = "/tmp/env-bench-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        path = std::string(dir) + "/env.img";
        list = std::string(dir) + "/env.txt";
        std::ofstream out(list);
        for (const auto &e : bench::entries_filling(4096))
            out << e << "\n";
        out.close();
        ok = run_quiet({ENV_BENCH_ENVCTL, "--image", path, "create", "--size", "1M", "--from", list}) == 0;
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

void BM_envctl_print(benchmark::State &state)
{
    Image img;
    if (!img.ok) {
        state.SkipWithError("envctl create failed");
        return;
    }
    for (auto _ : state)
        if (run_quiet({ENV_BENCH_ENVCTL, "--image", img.path, "print"}) != 0) {
            state.SkipWithError("envctl print failed");
            break;
        }
}

void BM_envctl_set(benchmark::State &state)
{
    Image img;
    if (!img.ok) {
        state.SkipWithError("envctl create failed");
        return;
    }
    long n = 0;
    for (auto _ : state)
        if (run_quiet({ENV_BENCH_ENVCTL, "--image", img.path, "set", "counter=" + std::to_string(n++)}) !=
            0) {
            state.SkipWithError("envctl set failed");
            break;
        }
}

BENCHMARK(BM_envctl_print)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_envctl_set)->Unit(benchmark::kMicrosecond)->UseRealTime();

#endif

}  // namespace
