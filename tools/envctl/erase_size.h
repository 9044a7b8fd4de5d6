// erase_size.h - the erase size a run works in, decided in one place: from
// --erase-size, from the device, or from the copies on an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace envctl {

// What the decision is given.
struct EraseSizeAsk {
    std::uint32_t given = 0;   // --erase-size (0: not given)
    std::uint32_t device = 0;  // an MTD device's own erase size (0: an image)
    std::uint64_t size = 0;    // the image's or device's size in bytes
    bool writable = false;     // for a command that writes
    // --bad-blocks (in blocks of the given size; only read when given).
    const std::vector<long> *bad = nullptr;
    // The image's slots (host::ImageFile::scan_slots); null when they were
    // not looked at (create: a new image has no copies).
    const std::vector<host::ImageFile::Slot> *slots = nullptr;
    // The copies that start at a sector between slots (scan_slots()).
    const std::vector<std::uint64_t> *between = nullptr;
};

// A line the run says on standard error, at debug level `level` or above.
struct EraseSizeNote {
    int level;
    std::string text;
};

// The decision.  status is kOk (bytes set), kUsage or kUnusable (error
// holds the cause, without the image's name in front).
struct EraseSize {
    int status = 0;
    std::uint32_t bytes = 0;
    std::string error;
    std::vector<EraseSizeNote> notes;
};

// The one rule for the erase size:
//  - a device: its own;
//  - given: taken, and checked against the copies when slots are given:
//    refused (kUsage) when a copy lies off its grid, or, for a command that
//    writes, when the copies lie only on a coarser grid;
//  - not given, slots seen: the grid of every copy, the copies being what
//    the module writes in that geometry (every copy at a block start,
//    blocks holding copies one after another); with no copy past the first
//    slot, the default (kDefaultEraseSize, or the largest power of two
//    below it that divides the size); where the copies leave more than one
//    size open, a command that writes is refused naming them, one that
//    reads takes the finest and says so;
//  - not given, no slots: the default as above.
// The search finds any size of 16K or more, a power of two or not, from
// copies at slots and between them.  Pure: reads nothing, prints nothing.
EraseSize decide_erase_size(const EraseSizeAsk &ask);

// 16K, 124K, 1M or the number of bytes.
std::string size_text(std::uint64_t bytes);

}  // namespace envctl
