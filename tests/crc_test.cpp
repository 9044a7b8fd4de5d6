/*
 * Checks the module's crc32 against a bit-by-bit calculation for short inputs and against ref_crc
 * for random buffers up to image size. It also covers the running form, where the result of one
 * piece seeds the next, and the special answer for a null buffer. The last tests look at the log
 * line and at how the CRC sits in a stored image.
 */
#include <random>

#include "envtest.h"

using namespace envtest;

namespace {

// The register starts as all ones, takes each byte at its low end, shifts right eight times and is
// inverted at the end. It uses no table, so a wrong table entry in the module can't be repeated
// here.
std::uint32_t bytewise(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

class Crc : public EnvTest {};

TEST_F(Crc, CheckValueAndTrivialInputs)
{
    EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
    // With no bytes to add, the running value comes back unchanged, here 0. A null buffer differs:
    // it gives 0 whatever the seed and length.
    EXPECT_EQ(crc32(0, "abc", 0), 0u);
    for (std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu})
        for (std::uint32_t len : {0u, 1u, 100u})
            EXPECT_EQ(crc32(seed, nullptr, len), 0u);
}

TEST_F(Crc, ShortLengthsMatchTheBytewiseDefinition)
{
    std::uint8_t buf[32];
    for (int i = 0; i < 32; i++)
        buf[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::uint32_t len : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 31u})
        EXPECT_EQ(crc32(0, buf, len), bytewise(buf, len)) << "len " << len;
}

TEST_F(Crc, RandomBuffersMatchZlibAndContinueAcrossPieces)
{
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> buf(ENV_IMAGE_SIZE + 64);
    for (auto &b : buf)
        b = static_cast<std::uint8_t>(rng());
    for (int round = 0; round < 300; round++) {
        std::size_t len = rng() % buf.size();
        std::size_t off = rng() % 8;
        // Trims the length so that a shifted start stays inside the buffer.
        if (off + len > buf.size())
            len = buf.size() - off;
        const std::uint8_t *p = buf.data() + off;
        std::uint32_t whole = crc32(0, p, static_cast<std::uint32_t>(len));
        ASSERT_EQ(whole, ref_crc(p, len)) << "len " << len << " offset " << off;
        // The cut is always below a nonzero length, so the second piece has at least one byte; a
        // cut of 0 makes the first piece empty.
        std::size_t cut = len ? rng() % len : 0;
        std::uint32_t first = crc32(0, p, static_cast<std::uint32_t>(cut));
        ASSERT_EQ(crc32(first, p + cut, static_cast<std::uint32_t>(len - cut)), whole);
    }
    EXPECT_EQ(crc32(0, buf.data(), ENV_DATA_SIZE), ref_crc(buf.data(), ENV_DATA_SIZE));
}

TEST_F(Crc, LogsItsCallAtLevelTwoOnlyEvenForANullBuffer)
{
    set_level(1);
    crc32(7, nullptr, 3);
    EXPECT_TRUE(log_lines().empty());
    set_level(2);
    crc32(0x1234, nullptr, 3);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("crc32: initial crc 0x00001234 buf ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" len 3"), std::string::npos);
}

TEST_F(Crc, ValidityOfTypicalImages)
{
    // Erased flash and all-zero blocks are not copies; damage confined to
    // the sequence byte is not noticed; the stored CRC is little-endian.
    std::vector<std::uint8_t> erased(ENV_IMAGE_SIZE, 0xFF), zero(ENV_IMAGE_SIZE, 0);
    for (auto *img : {&erased, &zero})
        EXPECT_NE(crc32(0, img->data() + ENV_DATA_OFFSET, ENV_DATA_SIZE), env_image_crc(img->data()));
    auto img = make_image({"a=1"}, 3);
    img[ENV_SEQ_OFFSET] = 0x99;
    EXPECT_EQ(crc32(0, img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE), env_image_crc(img.data()));
    std::uint32_t c = ref_crc(img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE);
    EXPECT_EQ(img[ENV_CRC_OFFSET], c & 0xFF);
    EXPECT_EQ(img[ENV_CRC_OFFSET + 3], c >> 24);
}

}  // namespace
