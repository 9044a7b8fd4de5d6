// Shared test fixture: a simulated flash installed as device 1, the module
// started over it, images built independently of the module's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"

namespace envtest {

constexpr std::uint32_t kErase128K = 128 * 1024;
constexpr std::uint32_t kErase16K = 16 * 1024;

// Reference CRC-32 (zlib's).
std::uint32_t ref_crc(const void *p, std::size_t n);

// A data area holding `entries` each NUL-terminated, then the end mark and
// zeros.
std::vector<std::uint8_t> make_data(const std::vector<std::string> &entries);
// A sealed 16 KiB image: CRC little-endian, sequence byte, data area.
std::vector<std::uint8_t> make_image(const std::vector<std::string> &entries, std::uint8_t seq);
std::vector<std::uint8_t> seal(std::vector<std::uint8_t> data_area, std::uint8_t seq);

// A flash image as the module leaves it: `blocks` erase blocks of `erase`
// bytes, every byte erased (0xFF) but block i's first 16 KiB, which hold
// lists[i] sealed with sequence i (no copy where lists[i] is empty).  Any
// erase size that holds a copy, a power of two or not (124K, 126K, 48K,
// 65408); a smaller one fails the test and gives no image.
std::vector<std::uint8_t> ring_image(std::uint32_t erase, int blocks,
                                     const std::vector<std::vector<std::string>> &lists);

// The entries of a data area up to its end mark.
std::vector<std::string> entries_of(const char *data);

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A flash of `blocks` erase blocks installed as device 1.
    sim::Nand &make_flash(int blocks, std::uint32_t erasesize = kErase128K);
    // A sealed copy at the start of `block` (programmed directly).
    void plant_copy(int block, const std::vector<std::string> &entries, std::uint8_t seq);
    void put_raw(int block, const std::vector<std::uint8_t> &bytes);
    std::vector<std::uint8_t> block_bytes(int block, std::size_t n = ENV_IMAGE_SIZE);
    std::vector<std::string> block_entries(int block);
    int block_seq_byte(int block);

    void start();  // env_init, asserted
    void stop();   // env_exit

    // Whole uses of the device, each one open, work and release.
    std::string read_text(int *err = nullptr);
    // Open a minor, write each piece in turn, release.  Returns the results
    // of the writes; the open's result goes to *open_err.
    std::vector<long> write_pieces(unsigned minor, const std::vector<std::string> &pieces,
                                   int *open_err = nullptr);

    // One record held open across a test's steps: open_held() returns the
    // open's result, release_held() gives the record back.
    int open_held(unsigned minor, unsigned mode) { return sim::open(minor, mode, held_file_, held_inode_); }
    void release_held() { sim::release(held_file_, held_inode_); }
    env_device &rec() { return env_mod.env_devices[0]; }

    std::vector<std::string> log_lines() { return sim::log_lines(); }
    bool log_has(const std::string &line);

    void set_level(int level) { __atomic_store_n(&debug_level, level, __ATOMIC_RELAXED); }
    // Nothing of a failed or ended start-up stays behind: no flash handle,
    // no device region or cdev, no allocation.
    void expect_nothing_held();

    std::unique_ptr<sim::Nand> nand_;
    env_file held_file_;
    env_inode held_inode_;
    bool started_ = false;
    long allocations_at_start_ = 0;
};

}  // namespace envtest
