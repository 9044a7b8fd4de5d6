// flash.h - a flash device as the seam sees it, and the table of devices
// that env_get_mtd_device() hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../../include/env_platform.h"

namespace host {

enum class Op { BlockIsBad, Read, Write, Erase };

// Error of a program or erase on an image file that could only be opened
// read-only (the kernel's EROFS).
constexpr int kEROFS = 30;

// Error numbers the MTD layer returns for reads that needed ECC: corrected
// bit flips (the data is good) and uncorrectable ones.  The seam's
// env_mtd_read turns -kEUCLEAN into 0, as the Linux backend does.
constexpr int kEUCLEAN = 117;
constexpr int kEBADMSG = 74;

// A flash device as the seam sees it: geometry plus four operations.
// ImageFile (an image file) and MtdDevice (a real MTD character device) are
// the ones envctl ships; the simulator adds its NAND and a pass-through
// device for tests.  Results follow the seam: 0 or a negative error.
class FlashDevice {
public:
    virtual ~FlashDevice() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t erasesize() const = 0;
    virtual const std::string &name() const = 0;
    virtual bool has_block_isbad() const = 0;
    virtual int block_isbad(std::int64_t ofs) = 0;
    virtual int read(std::int64_t from, std::size_t len, std::size_t *retlen,
                     std::uint8_t *buf) = 0;
    virtual int write(std::int64_t to, std::size_t len, std::size_t *retlen,
                      const std::uint8_t *buf) = 0;
    virtual int erase(std::uint64_t addr, std::uint64_t len) = 0;
};

// Make `dev` flash device `num` (nullptr removes it).  The caller keeps
// ownership; the device must outlive its use by the module.
void install_mtd(int num, FlashDevice *dev);
// Handles taken with env_get_mtd_device and not yet given back.  Every
// env_get_mtd_device returns a fresh handle that env_put_mtd_device frees,
// so a use after the put shows under AddressSanitizer.
int mtd_users();

}  // namespace host
