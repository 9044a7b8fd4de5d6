/*
 * Builds what the benchmarks run on: lists of generated variables, sealed images of them, a
 * simulated flash filled with those images and the module started over it. An Open loads through
 * the flash a Rig installed, so the Rig must come first and outlive it. A failed set-up step
 * aborts the process.
 */
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {
[[noreturn]] void die(const char *what, long r)
{
    std::fprintf(stderr, "benchmark set-up failed: %s (%ld)\n", what, r);
    std::abort();
}
}  // namespace

std::vector<std::string> entries_filling(std::size_t fill, std::size_t value_len)
{
    std::vector<std::string> out;
    std::size_t used = 1;  // the end mark
    for (int i = 0;; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "name%05d=", i);
        std::string e = std::string(name) + std::string(value_len, static_cast<char>('a' + i % 26));
        // An entry costs its text plus a NUL. With 40 value bytes that is 51, so a fill of 4096
        // takes 80 entries: 1 + 80 * 51 = 4081.
        if (used + e.size() + 1 > fill)
            break;
        used += e.size() + 1;
        out.push_back(e);
    }
    return out;
}

std::vector<std::uint8_t> image_of(const std::vector<std::string> &entries, std::uint8_t seq)
{
    std::vector<std::uint8_t> img(ENV_IMAGE_SIZE, 0);
    std::size_t o = ENV_DATA_OFFSET;
    for (const auto &e : entries) {
        // The 2 bytes are the entry's NUL and the list's end mark, both already there as zeros.
        if (o + e.size() + 2 > img.size())
            die("entries do not fit", static_cast<long>(o));
        std::memcpy(img.data() + o, e.data(), e.size());
        o += e.size() + 1;
    }
    env_image_set_crc(img.data(), zlib_crc(0, img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE));
    env_image_set_seq(img.data(), seq);
    return img;
}

Rig::Rig(int blocks, bool timed, const std::vector<std::string> &entries)
{
    sim::reset();
    __atomic_store_n(&debug_level, 0, __ATOMIC_RELAXED);
    nand_ = std::make_unique<sim::Nand>(static_cast<std::uint64_t>(blocks) * kEraseSize,
                                        kEraseSize, kPageSize);
    auto base = image_of(entries, 0);
    for (int b = 0; b < blocks; b++) {
        // The CRC covers the data area alone, so restamping the sequence byte needs no new CRC.
        // The byte wraps: block 256 gets 0 again.
        env_image_set_seq(base.data(), static_cast<std::uint8_t>(b));
        nand_->poke(static_cast<std::uint64_t>(b) * kEraseSize, base.data(), base.size());
    }
    if (timed) {
        timed_ = std::make_unique<TimedFlash>(*nand_);
        sim::install_mtd(ENV_MTD_NUM, timed_.get());
    } else {
        sim::install_mtd(ENV_MTD_NUM, nand_.get());
    }
    int r = env_init();
    if (r)
        die("env_init", r);
}

Rig::~Rig()
{
    // The module stops while its flash is still installed; the flash objects are freed only after
    // this body.
    env_exit();
    sim::install_mtd(ENV_MTD_NUM, nullptr);
    sim::reset();
}

Open::Open(unsigned minor, unsigned mode)
{
    int r = sim::open(minor, mode, file, inode);
    if (r)
        die("open", r);
}

Open::~Open()
{
    sim::release(file, inode);
}

}  // namespace bench
