// crc32 against zlib's and against the plain loop: one table step per byte,
// one byte after the other, the form the CRC is usually first written in.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fixture.h"

namespace {

struct Table {
    std::uint32_t v[256];
};

constexpr Table make_table()
{
    Table t{};
    for (std::uint32_t n = 0; n < 256; n++) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t.v[n] = c;
    }
    return t;
}

constexpr Table kTable = make_table();

// The baseline.
__attribute__((noinline)) std::uint32_t plain_crc(std::uint32_t crc, const std::uint8_t *p,
                                                  std::uint32_t len)
{
    std::uint32_t c = ~crc;
    while (len--)
        c = kTable.v[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The data area of an image sits five bytes into a kmalloc'ed buffer, so
// the benchmark reads from the same misaligned start.
struct Buffer {
    explicit Buffer(std::size_t n) : bytes(n + 16)
    {
        std::mt19937 rng(42);
        for (auto &b : bytes)
            b = static_cast<std::uint8_t>(rng());
    }
    const std::uint8_t *data() const { return bytes.data() + ENV_DATA_OFFSET; }
    std::vector<std::uint8_t> bytes;
};

template <class F>
void run(benchmark::State &state, F f)
{
    const auto len = static_cast<std::uint32_t>(state.range(0));
    Buffer buf(len);
    if (f(0, buf.data(), len) != bench::zlib_crc(0, buf.data(), len)) {
        state.SkipWithError("wrong CRC");
        return;
    }
    std::uint32_t c = 0;
    for (auto _ : state) {
        c = f(c & 1, buf.data(), len);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}

void BM_crc_module(benchmark::State &state)
{
    run(state, [](std::uint32_t c, const std::uint8_t *p, std::uint32_t n) { return crc32(c, p, n); });
}

void BM_crc_zlib(benchmark::State &state)
{
    run(state, [](std::uint32_t c, const std::uint8_t *p, std::uint32_t n) {
        return bench::zlib_crc(c, p, n);
    });
}

void BM_crc_plain(benchmark::State &state)
{
    run(state, plain_crc);
}

void crc_lengths(benchmark::internal::Benchmark *b)
{
    for (long n : {1, 8, 16, 64, 256, 1024, 4096, 16379, 16384})
        b->Arg(n);
}

BENCHMARK(BM_crc_module)->Apply(crc_lengths);
BENCHMARK(BM_crc_zlib)->Apply(crc_lengths);
BENCHMARK(BM_crc_plain)->Apply(crc_lengths);

}  // namespace
