// The fuzzers' reader of their input: bytes, 16-bit lengths and runs, with
// zeros once the input is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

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

}  // namespace
