// A flash device that forwards to a simulated NAND and adds up the time the
// operations would take on a real part, without sleeping.
#pragma once

#include <cstdint>
#include <string>

#include "sim.h"

namespace bench {

// Timing of a small-page SLC NAND (2 KiB pages, 128 KiB blocks) on an 8-bit
// bus.  Per page: array read tR, program tPROG, and the bus transfer of the
// page (2,048 bytes at tRC/tWC = 25 ns a byte, 51.2 us).  A block erase is
// tBERS.  Bad-block queries are answered from the table held in RAM.
struct NandTiming {
    double read_page_us = 25.0;
    double program_page_us = 200.0;
    double erase_block_us = 2000.0;
    double transfer_byte_ns = 25.0;
    double isbad_us = 0.0;
};

class TimedFlash : public sim::FlashDevice {
public:
    TimedFlash(sim::Nand &inner, NandTiming t = NandTiming{}) : inner_(inner), t_(t) {}

    std::uint64_t size() const override { return inner_.size(); }
    std::uint32_t erasesize() const override { return inner_.erasesize(); }
    const std::string &name() const override { return inner_.name(); }
    bool has_block_isbad() const override { return inner_.has_block_isbad(); }
    int block_isbad(std::int64_t ofs) override;
    int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override;
    int write(std::int64_t to, std::size_t len, std::size_t *retlen,
              const std::uint8_t *buf) override;
    int erase(std::uint64_t addr, std::uint64_t len) override;

    // Simulated flash time since the last take_ns().
    double take_ns()
    {
        double v = ns_;
        ns_ = 0;
        return v;
    }

private:
    double pages(std::size_t len) const;
    sim::Nand &inner_;
    NandTiming t_;
    double ns_ = 0;
};

}  // namespace bench
