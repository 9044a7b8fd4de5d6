// The editor and the walks on a full data area (16,379 bytes, a few dozen
// bytes left free): set, delete and list straight on an open record.
#include <benchmark/benchmark.h>

#include <deque>

#include "fixture.h"

namespace {

struct FullArea {
    FullArea()
        : entries(bench::entries_filling(ENV_DATA_SIZE - 60)),
          rig(2, false, entries),
          open(3, ENV_FMODE_WRITE),
          names(),
          values()
    {
        for (const auto &e : entries) {
            auto eq = e.find('=');
            names.push_back(e.substr(0, eq));
            values.push_back(e.substr(eq + 1));
        }
    }
    env_device &rec() { return open.rec(); }

    std::vector<std::string> entries;
    bench::Rig rig;
    bench::Open open;
    // Names in list order, as the edits move them.
    std::deque<std::string> names, values;
};

void fail(benchmark::State &state, int r)
{
    state.SkipWithError(("set_env returned " + std::to_string(r)).c_str());
}

// Replacing the first variable: the whole list moves down by one entry and
// the new text goes at the end, the worst case of a change of value.
void BM_set_replace_first(benchmark::State &state)
{
    FullArea a;
    std::size_t n = 0;
    for (auto _ : state) {
        std::string v = a.values.front();
        v[0] = (n++ & 1) ? 'x' : 'y';
        std::string text = a.names.front() + "=" + v;
        int r = set_env(a.rec().data, text.c_str());
        if (r) {
            fail(state, r);
            break;
        }
        a.names.push_back(a.names.front());
        a.names.pop_front();
        a.values.push_back(v);
        a.values.pop_front();
    }
}

// Deleting the first variable (the restore is not timed).
void BM_delete_first(benchmark::State &state)
{
    FullArea a;
    for (auto _ : state) {
        std::string del = a.names.front() + "=";
        int r = set_env(a.rec().data, del.c_str());
        state.PauseTiming();
        std::string back = a.names.front() + "=" + a.values.front();
        int r2 = set_env(a.rec().data, back.c_str());
        a.names.push_back(a.names.front());
        a.names.pop_front();
        a.values.push_back(a.values.front());
        a.values.pop_front();
        state.ResumeTiming();
        if (r || r2) {
            fail(state, r ? r : r2);
            break;
        }
    }
}

// A new variable: the whole list is searched, then it is appended (its
// removal is not timed).
void BM_set_new(benchmark::State &state)
{
    FullArea a;
    for (auto _ : state) {
        int r = set_env(a.rec().data, "newvariable=1");
        state.PauseTiming();
        int r2 = set_env(a.rec().data, "newvariable=");
        state.ResumeTiming();
        if (r || r2) {
            fail(state, r ? r : r2);
            break;
        }
    }
}

env_u32 count_run(void *ctx, const char *, env_u32 len, int newline)
{
    *static_cast<std::size_t *>(ctx) += len + static_cast<env_u32>(newline);
    return len + static_cast<env_u32>(newline);
}

// The whole list as text, as a read of the read minor walks it.
void BM_list_all(benchmark::State &state)
{
    FullArea a;
    std::size_t bytes = 0;
    for (auto _ : state) {
        env_list_result res;
        list_env(a.rec().data, 0, ENV_DATA_SIZE, count_run, &bytes, &res);
        benchmark::DoNotOptimize(res.count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Looking up the last variable of the list.
void BM_find_last(benchmark::State &state)
{
    FullArea a;
    std::string last = a.names.back();
    for (auto _ : state) {
        env_find_result res;
        find_env(a.rec().data, last.c_str(), &res);
        benchmark::DoNotOptimize(res.offset);
    }
}

BENCHMARK(BM_set_replace_first)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_delete_first)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_set_new)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_all)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_last)->Unit(benchmark::kMicrosecond);

}  // namespace
