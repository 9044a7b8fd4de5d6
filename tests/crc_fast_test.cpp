// The chained CRC against zlib: every length and alignment, the joins
// between chains and blocks, and the algebra the joins rest on.  Besides the
// module's own crc32 (whatever chain count this host builds), the other
// layouts are instantiated here too, so the 32-bit build's layout is
// exercised on a 64-bit host as well.
#include <random>

// zlib's own crc32 would clash with the module's; crc32_z is the same
// function under another name.
#define crc32 zlib_crc32_not_used
#include <zlib.h>
#undef crc32

#include "../store/crc32_chains.h"
#include "envtest.h"

using namespace envtest;

namespace {

using CrcFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t *, std::uint32_t);

template <int C1, env_u32 S1, int C2, env_u32 S2, int C3, env_u32 S3>
std::uint32_t chained(std::uint32_t crc, const std::uint8_t *p, std::uint32_t len)
{
    return ~env_crc::run<C1, S1, C2, S2, C3, S3>(~crc, p, len);
}

std::uint32_t module_crc(std::uint32_t crc, const std::uint8_t *p, std::uint32_t len)
{
    return crc32(crc, p, len);
}

std::uint32_t zlib_crc(std::uint32_t crc, const std::uint8_t *p, std::size_t len)
{
    return static_cast<std::uint32_t>(crc32_z(crc, p, len));
}

struct Layout {
    const char *name;
    CrcFn fn;
    std::uint32_t sweep_max;          // every length 0..sweep_max
    std::vector<std::uint32_t> edges;  // block and segment lengths of the layout
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

std::vector<std::uint32_t> lengths_near(const std::vector<std::uint32_t> &edges, std::uint32_t max)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t e : edges)
        for (std::uint32_t k = 1; k <= 3 && e * k <= max + 9; k++)
            for (int d = -9; d <= 9; d++) {
                long v = static_cast<long>(e * k) + d;
                if (v >= 0 && v <= static_cast<long>(max))
                    out.push_back(static_cast<std::uint32_t>(v));
            }
    for (std::uint32_t v : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 16379u, 16384u})
        if (v <= max)
            out.push_back(v);
    return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

class Chained : public ::testing::TestWithParam<Layout> {};

// Every length up to the sweep's end, each read ending on the last byte of
// its own allocation (so AddressSanitizer sees any read past the end), the
// start address stepping through all eight alignments, a random running
// value for each call.
TEST_P(Chained, MatchesZlibAtEveryLength)
{
    const auto &c = GetParam();
    const std::uint32_t max = c.sweep_max;
    std::vector<std::vector<std::uint8_t>> bufs;
    for (unsigned o = 0; o < 8; o++)
        bufs.push_back(random_bytes(max + o, 100 + o));
    std::mt19937 rng(7);
    for (std::uint32_t len = 0; len <= max; len++) {
        auto &b = bufs[(len * 5) % 8];
        const std::uint8_t *p = b.data() + b.size() - len;
        std::uint32_t seed = (len % 3 == 0) ? 0 : static_cast<std::uint32_t>(rng());
        ASSERT_EQ(c.fn(seed, p, len), zlib_crc(seed, p, len))
            << c.name << " len " << len << " seed " << seed;
    }
}

// All eight alignments at every length near the layout's block and
// segment edges, where a chain starts, stops or is joined.
TEST_P(Chained, MatchesZlibAtEveryAlignmentNearTheEdges)
{
    const auto &c = GetParam();
    auto buf = random_bytes(20000 + 16, 3);
    for (std::uint32_t len : lengths_near(c.edges, 20000))
        for (unsigned off = 0; off < 8; off++) {
            const std::uint8_t *p = buf.data() + off;
            for (std::uint32_t seed : {0u, 0xFFFFFFFFu, 0x1234ABCDu})
                ASSERT_EQ(c.fn(seed, p, len), zlib_crc(seed, p, len))
                    << c.name << " len " << len << " offset " << off << " seed " << seed;
        }
}

// A single flipped bit on either side of every chain boundary of the first
// blocks: a join that drops or misplaces a chain shows up here.
TEST_P(Chained, SingleBitFlipsAtChainBoundaries)
{
    const auto &c = GetParam();
    const std::uint32_t len = c.sweep_max < 16379 ? c.sweep_max : 16379;
    auto buf = random_bytes(len, 11);
    const std::uint32_t clean = c.fn(0, buf.data(), len);
    std::vector<std::uint32_t> where;
    for (std::uint32_t e : c.edges)
        for (std::uint32_t k = 1; e * k <= len + 1 && k <= 16; k++)
            for (std::uint32_t at : {e * k - 1, e * k})
                if (at < len)
                    where.push_back(at);
    ASSERT_FALSE(where.empty());
    for (std::uint32_t at : where)
        for (int bit : {0, 7}) {
            buf[at] ^= static_cast<std::uint8_t>(1u << bit);
            std::uint32_t got = c.fn(0, buf.data(), len);
            ASSERT_EQ(got, zlib_crc(0, buf.data(), len)) << c.name << " byte " << at << " bit " << bit;
            ASSERT_NE(got, clean);
            buf[at] ^= static_cast<std::uint8_t>(1u << bit);
        }
}

// The running form across a cut anywhere near a block edge.
TEST_P(Chained, PiecesJoinAtAnyCut)
{
    const auto &c = GetParam();
    const std::uint32_t len = c.sweep_max < 16384 ? c.sweep_max : 16384;
    auto buf = random_bytes(len, 5);
    const std::uint32_t whole = zlib_crc(0, buf.data(), len);
    for (std::uint32_t cut : lengths_near(c.edges, len)) {
        std::uint32_t first = c.fn(0, buf.data(), cut);
        ASSERT_EQ(c.fn(first, buf.data() + cut, len - cut), whole) << c.name << " cut " << cut;
    }
}

// Uniform data: erased flash and zeroed areas, where every chain sees the
// same bytes and a join with the wrong power still looks plausible.
TEST_P(Chained, UniformAreasMatchZlib)
{
    const auto &c = GetParam();
    const std::uint32_t len = c.sweep_max < ENV_DATA_SIZE ? c.sweep_max : ENV_DATA_SIZE;
    for (std::uint8_t fill : {0x00, 0xFF, 0x5A}) {
        std::vector<std::uint8_t> area(len, fill);
        for (std::uint32_t seed : {0u, 0xFFFFFFFFu})
            EXPECT_EQ(c.fn(seed, area.data(), len), zlib_crc(seed, area.data(), len))
                << c.name << " fill " << int(fill) << " seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Chained, ::testing::Values(
    // The module's crc32 as this host builds it.
    Layout{"Module", module_crc, 20000, {1360, 16320, 64, 768, 32, 128}},
    // The 64-bit layout: twelve chains in 16,320- and 768-byte blocks, four
    // in 128-byte blocks.
    Layout{"SixtyFourBit", chained<12, 1360, 12, 64, 4, 32>, 20000,
           {1360, 16320, 64, 768, 32, 128}},
    // The 32-bit layout: four chains, 16,352- and 512-byte blocks.
    Layout{"ThirtyTwoBit", chained<4, 4088, 4, 128, 2, 0>, 20000, {4088, 16352, 128, 512}},
    // Small segments: joins every few dozen bytes, many blocks per buffer.
    Layout{"TwoChainsTinySegments", chained<2, 8, 2, 0, 2, 0>, 3000, {8, 16}},
    Layout{"OddSizes", chained<3, 40, 5, 16, 2, 8>, 3000, {40, 120, 16, 80, 8, 16}}),
    [](const auto &info) { return std::string(info.param.name); });

// The algebra the joins use, checked against the table itself: n zero
// bytes through the table multiply the register by x^(8n), and the unrolled
// constant multiplication is the general one.
TEST(CrcAlgebra, ZeroBytesAreMultiplicationByAPowerOfX)
{
    static_assert(env_crc::x_pow_8n(0) == env_crc::kOne, "x^0 is one");
    static_assert(env_crc::mul_mod(env_crc::kOne, 0xDEADBEEFu) == 0xDEADBEEFu, "one is neutral");
    std::mt19937 rng(99);
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 7u, 8u, 64u, 1360u, 4088u}) {
        for (int round = 0; round < 20; round++) {
            std::uint32_t r = static_cast<std::uint32_t>(rng());
            std::uint32_t z = r;
            for (std::uint32_t i = 0; i < n; i++)
                z = env_crc::shift8(z);
            ASSERT_EQ(env_crc::mul_mod(r, env_crc::x_pow_8n(n)), z) << "n " << n;
        }
    }
    for (int round = 0; round < 100; round++) {
        std::uint32_t a = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(env_crc::times_const<env_crc::x_pow_8n(1360)>::apply(a),
                  env_crc::mul_mod(a, env_crc::x_pow_8n(1360)));
        ASSERT_EQ(env_crc::times_const<0x12345678u>::apply(a), env_crc::mul_mod(a, 0x12345678u));
    }
}

class CrcCall : public EnvTest {};

// However many chains and blocks a call runs, it logs its one line.
TEST_F(CrcCall, LogsOneLinePerCallWhateverTheLength)
{
    auto area = random_bytes(ENV_DATA_SIZE, 1);
    set_level(2);
    EXPECT_EQ(crc32(0x55, area.data(), ENV_DATA_SIZE), zlib_crc(0x55, area.data(), ENV_DATA_SIZE));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("crc32: initial crc 0x00000055 buf ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" len 16379"), std::string::npos) << lines[0];
}

}  // namespace
