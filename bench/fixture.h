// Shared set-up of the benchmarks: a simulated NAND holding sealed copies,
// the module started over it, environments of a given fill.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"
#include "timed_flash.h"

namespace bench {

constexpr std::uint32_t kEraseSize = 128 * 1024;
constexpr std::uint32_t kPageSize = 2048;

std::uint32_t zlib_crc(std::uint32_t crc, const void *p, std::size_t n);

// Entries "nameNNNNN=..." of `value_len` value bytes until `fill` bytes of
// the data area are used (end mark included).
std::vector<std::string> entries_filling(std::size_t fill, std::size_t value_len = 40);
// A sealed image of `entries` with sequence byte `seq`.
std::vector<std::uint8_t> image_of(const std::vector<std::string> &entries, std::uint8_t seq);

// A flash of `blocks` blocks, every block holding a valid copy with
// sequence bytes counting up from 0, installed as device 1 (directly, or
// behind the timing model) and the module started over it.
class Rig {
public:
    Rig(int blocks, bool timed, const std::vector<std::string> &entries);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    sim::Nand &nand() { return *nand_; }
    // Simulated flash time since the last call (0 without the model).
    double take_flash_ns() { return timed_ ? timed_->take_ns() : 0.0; }

private:
    std::unique_ptr<sim::Nand> nand_;
    std::unique_ptr<TimedFlash> timed_;
};

// One whole open of a minor: the load included.  Aborts on failure.
struct Open {
    Open(unsigned minor, unsigned mode);
    ~Open();
    env_device &rec() { return *static_cast<env_device *>(file.private_data); }
    env_file file;
    env_inode inode;
};

}  // namespace bench
