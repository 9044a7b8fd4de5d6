// What the fuzz targets share: the reader of their input, the module
// started over a flash for one input and checked when it ends, and images
// laid out by hand (sealed with the module's crc32, which the unit tests
// check against zlib; no save code of the module is used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"

namespace {

// Bytes, 16-bit lengths and runs, with zeros once the input is used up.
struct Input {
    const std::uint8_t *p;
    std::size_t n;
    std::uint8_t byte() { return n ? (n--, *p++) : 0; }
    std::size_t len16() { return byte() | (static_cast<std::size_t>(byte()) << 8); }
    std::string bytes(std::size_t k)
    {
        k = k < n ? k : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// Names the broken promise and aborts (libFuzzer keeps the input).
[[noreturn]] void fuzz_fail(const char *target, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// One input's run of the module: the simulation reset, `dev` installed as
// flash device 1, debug_level set and env_init() done; the end shuts the
// module down and fails on a leaked allocation or flash handle.
class Run {
public:
    Run(const char *target, sim::FlashDevice &dev, int level) : target_(target)
    {
        sim::reset();
        live_ = sim::live_allocations();
        sim::install_mtd(1, &dev);
        __atomic_store_n(&debug_level, level, __ATOMIC_RELAXED);
        if (env_init() != 0)
            fuzz_fail(target_, "start-up failed");
    }
    ~Run()
    {
        env_exit();
        sim::install_mtd(1, nullptr);
        __atomic_store_n(&debug_level, 0, __ATOMIC_RELAXED);
        if (sim::live_allocations() != live_)
            fuzz_fail(target_, "memory left allocated");
        if (sim::mtd_users() != 0)
            fuzz_fail(target_, "flash handle left taken");
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

private:
    const char *target_;
    long live_ = 0;
};

// An image holding `entries`, each ended by a NUL, sealed with `seq`.
[[maybe_unused]] std::vector<std::uint8_t> sealed_image(const std::vector<std::string> &entries, std::uint8_t seq)
{
    std::vector<std::uint8_t> img(ENV_IMAGE_SIZE, 0);
    std::size_t o = ENV_DATA_OFFSET;
    for (const auto &e : entries) {
        std::memcpy(img.data() + o, e.data(), e.size());
        o += e.size() + 1;
    }
    env_image_set_crc(img.data(), crc32(0, img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE));
    env_image_set_seq(img.data(), seq);
    return img;
}

}  // namespace
