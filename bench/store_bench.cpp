// A load (one whole open of the read minor) and a save over the simulated
// NAND, from 1 to 1,024 blocks, every block holding a valid copy.  The
// time of each is the processor time of the operation; the "timed" variants
// add the flash time of the timing model (timed_flash.h), as Google
// Benchmark's manual time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>

#include "fixture.h"

namespace {

// The processor time of this thread: other work on a shared machine does
// not count against the module.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const std::vector<std::string> &typical_env()
{
    // About 4 KiB of variables: a board's usual environment.
    static const auto e = bench::entries_filling(4096);
    return e;
}

void load(benchmark::State &state, bool timed)
{
    const int blocks = static_cast<int>(state.range(0));
    bench::Rig rig(blocks, timed, typical_env());
    for (auto _ : state) {
        double t0 = thread_seconds();
        {
            bench::Open o(1, ENV_FMODE_READ);
            benchmark::DoNotOptimize(o.rec().block);
        }
        double cpu = thread_seconds() - t0;
        state.SetIterationTime(cpu + rig.take_flash_ns() * 1e-9);
    }
    state.counters["blocks"] = blocks;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (blocks + 1) *
                            ENV_IMAGE_SIZE);
}

void save(benchmark::State &state, bool timed)
{
    const int blocks = static_cast<int>(state.range(0));
    bench::Rig rig(blocks, timed, typical_env());
    bench::Open o(3, ENV_FMODE_WRITE);
    rig.take_flash_ns();  // the open's load is not part of a save
    for (auto _ : state) {
        double t0 = thread_seconds();
        int r = save_env(&env_mod.store, o.rec().image, &o.rec().block);
        double cpu = thread_seconds() - t0;
        if (r) {
            state.SkipWithError("save failed");
            break;
        }
        state.SetIterationTime(cpu + rig.take_flash_ns() * 1e-9);
    }
    state.counters["blocks"] = blocks;
}

// A large partition as it usually is: one copy in block 0, every other
// block erased.  Argument 1: 1 for the load as it was before it tested for
// an erased block ahead of its CRC (every block's CRC computed), 0 for the
// load as it is.  Processor time only.
void BM_load_erased(benchmark::State &state)
{
    const int blocks = static_cast<int>(state.range(0));
    bench::Rig rig(blocks, false, typical_env());
    for (int b = 1; b < blocks; b++)
        std::memset(rig.nand().block_ptr(b), 0xFF, bench::kEraseSize);
    env_mod.store.full_crc = static_cast<int>(state.range(1));
    for (auto _ : state) {
        double t0 = thread_seconds();
        {
            bench::Open o(1, ENV_FMODE_READ);
            benchmark::DoNotOptimize(o.rec().block);
        }
        state.SetIterationTime(thread_seconds() - t0);
    }
    env_mod.store.full_crc = 0;
    state.counters["blocks"] = blocks;
}
BENCHMARK(BM_load_erased)
    ->ArgsProduct({{8, 256, 1024}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_load(benchmark::State &state) { load(state, false); }
void BM_load_timed(benchmark::State &state) { load(state, true); }
void BM_save(benchmark::State &state) { save(state, false); }
void BM_save_timed(benchmark::State &state) { save(state, true); }

void block_counts(benchmark::internal::Benchmark *b)
{
    for (long n : {1, 4, 16, 64, 256, 1024})
        b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_load)->Apply(block_counts);
BENCHMARK(BM_load_timed)->Apply(block_counts);
BENCHMARK(BM_save)->Apply(block_counts);
BENCHMARK(BM_save_timed)->Apply(block_counts);

}  // namespace
