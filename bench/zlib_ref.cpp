// zlib's CRC-32, kept in a file of its own: zlib.h declares a crc32 that
// clashes with the module's.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace bench {

std::uint32_t zlib_crc(std::uint32_t crc, const void *p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef *>(p), n));
}

}  // namespace bench
