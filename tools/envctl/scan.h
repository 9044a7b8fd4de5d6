// scan.h - every erase block judged as a load judges it, and the table (or
// JSON) that `scan` prints of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace envctl {

enum class BlockState : std::uint8_t { Bad, Unreadable, Erased, Mismatch, Valid };

// One block's verdict (kept small: a scan holds one for every block).
struct Row {
    int block = 0;
    BlockState state = BlockState::Bad;
    std::int16_t seq = -1;
    int err = 0;
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
};

// Reads the copy at the start of every block of the installed flash and
// judges it; *chosen is the block a load takes (-1: none).
int scan_blocks(const Options &o, std::vector<Row> *rows, int *chosen);

// A JSON string for any bytes: valid UTF-8 is kept, every byte of an
// invalid sequence becomes U+FFFD.
std::string json_string(const std::string &s);

}  // namespace envctl
