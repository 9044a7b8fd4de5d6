// zlib's CRC-32 as the reference; kept apart because zlib.h declares a
// crc32 of its own that clashes with the module's.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace envtest {

std::uint32_t ref_crc(const void *p, std::size_t n)
{
    return static_cast<std::uint32_t>(
        crc32_z(0L, static_cast<const Bytef *>(p), static_cast<z_size_t>(n)));
}

}  // namespace envtest
