/*
 * Adds the modelled time of each read, write, erase and bad-block query to a running total, then
 * forwards the call and returns its result, so a failing call is charged like any other.
 */
#include "timed_flash.h"

namespace bench {

double TimedFlash::pages(std::size_t len) const
{
    std::uint32_t ps = inner_.pagesize();
    // Rounds up to whole pages: with 2,048-byte pages, 2,049 bytes count as 2.
    return static_cast<double>((len + ps - 1) / ps);
}

int TimedFlash::block_isbad(std::int64_t ofs)
{
    ns_ += t_.isbad_us * 1e3;
    return inner_.block_isbad(ofs);
}

int TimedFlash::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf)
{
    double p = pages(len);
    // With the default timing and 2,048-byte pages, a 16 KiB read is 8 pages: 200 us of array
    // reads plus 409.6 us of transfer.
    ns_ += p * t_.read_page_us * 1e3 + p * inner_.pagesize() * t_.transfer_byte_ns;
    return inner_.read(from, len, retlen, buf);
}

int TimedFlash::write(std::int64_t to, std::size_t len, std::size_t *retlen,
                      const std::uint8_t *buf)
{
    double p = pages(len);
    ns_ += p * t_.program_page_us * 1e3 + p * inner_.pagesize() * t_.transfer_byte_ns;
    return inner_.write(to, len, retlen, buf);
}

int TimedFlash::erase(std::uint64_t addr, std::uint64_t len)
{
    std::uint64_t blocks = (len + inner_.erasesize() - 1) / inner_.erasesize();
    ns_ += static_cast<double>(blocks) * t_.erase_block_us * 1e3;
    return inner_.erase(addr, len);
}

}  // namespace bench
