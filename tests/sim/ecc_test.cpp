/*
 * Checks the arithmetic underneath the simulated flash: the 3-byte ECC over 256 data bytes, the
 * block address field, the data status rule, the geometry of each media type and the flash ID
 * codes. The ECC tests go from fixed answers, through referenceEcc, a slow second implementation
 * compared on random buffers, to correctEcc256, which repairs the buffer it is given in place. The
 * remaining tests pin table values and round trips. No state passes between tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/geometry.h"
#include "sim/media_format.h"
#include "sim/sim_types.h"

namespace sim {
namespace {

using Half = std::array<std::uint8_t, 256>;

TEST(Ecc, UniformDataGivesAllOnes)
{
    // Both buffers give even parities: a line parity covers 128 bytes, or 1024 bits, and a column
    // parity 4 bits in each of 256 bytes. An even parity is stored as 1, and the two lowest bits
    // of the third byte are 1 as well.
    Half zeros{};
    Half ones;
    ones.fill(0xFF);
    EXPECT_EQ(computeEcc256(zeros), (Ecc{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(computeEcc256(ones), (Ecc{0xFF, 0xFF, 0xFF}));
}

TEST(Ecc, SingleBitAtOffsetZero)
{
    // Only bit 0 of byte 0 set: every even line parity and CP0, CP2, CP4 are odd.
    Half data{};
    // Offset 0 has all eight offset bits clear, so LP0, LP2 and so on up to LP14 flip and the
    // first two bytes become 0xAA. In the third byte CP0, CP2 and CP4 sit at bits 2, 4 and 6, so
    // 0xFF loses 0x54 and leaves 0xAB.
    data[0] = 0x01;
    EXPECT_EQ(computeEcc256(data), (Ecc{0xAA, 0xAA, 0xAB}));
    // The same bit cleared in all-ones data changes the same parities.
    Half ones;
    ones.fill(0xFF);
    ones[0] = 0xFE;
    EXPECT_EQ(computeEcc256(ones), (Ecc{0xAA, 0xAA, 0xAB}));
}

// The code straight from its definition: line parity LP(2k) over the bytes
// whose offset has bit k clear, LP(2k+1) over those with it set; column
// parities over fixed bit sets of every byte; all stored inverted.
Ecc referenceEcc(const Half& data)
{
    unsigned lp[16] = {};
    unsigned cp[6] = {};
    const unsigned columnBits[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    for (unsigned offset = 0; offset < 256; ++offset) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!((data[offset] >> bit) & 1))
                continue;
            // A set bit flips one line parity of each pair. Offset 5, binary 101, flips LP1, LP2
            // and LP5, then LP6 to LP14 in steps of two.
            for (unsigned k = 0; k < 8; ++k)
                lp[2 * k + ((offset >> k) & 1)] ^= 1;
            for (unsigned c = 0; c < 6; ++c)
                cp[c] ^= (columnBits[c] >> bit) & 1;
        }
    }
    // The two lowest bits carry no parity and stay 1, which is why the column parities are shifted
    // up by two below.
    Ecc ecc{0, 0, 0x03};
    for (unsigned i = 0; i < 8; ++i) {
        ecc[0] |= static_cast<std::uint8_t>((lp[i] ^ 1) << i);
        ecc[1] |= static_cast<std::uint8_t>((lp[8 + i] ^ 1) << i);
    }
    for (unsigned c = 0; c < 6; ++c)
        ecc[2] |= static_cast<std::uint8_t>((cp[c] ^ 1) << (c + 2));
    return ecc;
}

TEST(Ecc, MatchesTheDefinition)
{
    Rng rng(11);
    for (unsigned trial = 0; trial < 200; ++trial) {
        Half data;
        const unsigned density = trial % 4;  // sparse to dense buffers
        for (auto& b : data)
            b = static_cast<std::uint8_t>(density == 0 ? (rng.below(64) == 0 ? 1u << rng.below(8) : 0) : rng.next());
        ASSERT_EQ(computeEcc256(data), referenceEcc(data)) << "trial " << trial;
    }
}

TEST(Ecc, CorrectsOneDataBitAnywhere)
{
    Rng rng(7);
    for (unsigned trial = 0; trial < 64; ++trial) {
        Half data;
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng.next());
        const Ecc stored = computeEcc256(data);
        const Half original = data;
        // One of 2048 bits: bit 2047 would be bit 7 of byte 255.
        const auto bit = static_cast<unsigned>(rng.below(256 * 8));
        data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(correctEcc256(data, stored), EccOutcome::CorrectedData) << "bit " << bit;
        EXPECT_EQ(data, original);
    }
}

TEST(Ecc, DamagedCodeAndDoubleErrors)
{
    Half data{};
    data[17] = 0x5A;
    const Ecc stored = computeEcc256(data);
    Ecc damaged = stored;
    // A flipped data bit changes one parity of each of the 8 line and 3 column pairs, 11 code bits
    // in all. A single differing code bit therefore means that the code is damaged and the data
    // must be left alone.
    damaged[1] ^= 0x10;
    Half copy = data;
    EXPECT_EQ(correctEcc256(copy, damaged), EccOutcome::CodeDamaged);
    EXPECT_EQ(copy, data);
    EXPECT_EQ(correctEcc256(copy, stored), EccOutcome::Clean);

    // Offsets 3 and 200 agree in bits 2, 4 and 5, so those parity pairs do not change at all,
    // while the other line pairs change in both members. No single flipped bit gives that pattern.
    copy[3] ^= 0x01;
    copy[200] ^= 0x80;
    EXPECT_EQ(correctEcc256(copy, stored), EccOutcome::Uncorrectable);
}

TEST(BlockAddress, KnownFields)
{
    struct Case {
        std::uint16_t block;
        std::uint8_t first, second;
    };
    // The field is binary 00010, ten address bits and a last bit that makes the number of set bits
    // even. Block 999 is 0x3E7; behind the prefix and shifted up by one it is 0x17CE with nine set
    // bits, so the last bit is 1: 0x17CF.
    for (const Case c : {Case{0, 0x10, 0x01}, Case{1, 0x10, 0x02}, Case{999, 0x17, 0xCF}}) {
        const auto field = encodeBlockAddress(c.block);
        EXPECT_EQ(field[0], c.first) << c.block;
        EXPECT_EQ(field[1], c.second) << c.block;
    }
}

TEST(BlockAddress, DecodesEveryZoneBlockAndRejectsBadFields)
{
    for (std::uint16_t n = 0; n < kZoneLogicalBlocks; ++n) {
        const auto f = encodeBlockAddress(n);
        ASSERT_EQ(decodeBlockAddress(f[0], f[1]), n);
        ASSERT_FALSE(decodeBlockAddress(f[0], f[1] ^ 0x01).has_value()) << "parity " << n;
    }
    // Both fields have an even number of set bits, so the parity alone would accept them; their
    // leading bits are wrong.
    EXPECT_FALSE(decodeBlockAddress(0xFF, 0xFF).has_value());
    EXPECT_FALSE(decodeBlockAddress(0x00, 0x00).has_value());
}

TEST(RedundantArea, DataStatusValidWithFewerThanFourZeroBits)
{
    EXPECT_TRUE(isDataStatusValid(0xFF));
    EXPECT_TRUE(isDataStatusValid(0xF8));   // 3 bits at 0
    EXPECT_FALSE(isDataStatusValid(0xF0));  // 4 bits at 0
    EXPECT_FALSE(isDataStatusValid(0x00));
}

TEST(Geometry, AllRows)
{
    for (std::uint32_t t = 0; t < kMediaTypeCount; ++t) {
        const auto g = geometryOf(t);
        ASSERT_TRUE(g.has_value()) << t;
        EXPECT_EQ(g->rawPageSize, 528);
        EXPECT_EQ(g->dataPageSize, 512);
        if (t == 0) {
            EXPECT_EQ(std::tie(g->pagesPerBlock, g->physicalBlocks, g->logicalBlocks), std::make_tuple(8, 256u, 250u));
        } else if (t <= 2) {
            EXPECT_EQ(std::tie(g->pagesPerBlock, g->physicalBlocks, g->logicalBlocks), std::make_tuple(8, 512u, 250u));
        } else if (t == 3) {
            EXPECT_EQ(std::tie(g->pagesPerBlock, g->physicalBlocks, g->logicalBlocks), std::make_tuple(16, 1024u, 1000u));
        } else {
            // Type 4 has one zone, and from type 5 on the count is t - 3: 9 zones for type 12, 32
            // for type 35. dataBytes() counts physical blocks: 1024 * 32 * 512 is 16 MiB a zone.
            const std::uint32_t zones = t == 4 ? 1 : t - 3;
            EXPECT_EQ(g->pagesPerBlock, 32);
            EXPECT_EQ(g->physicalBlocks, zones * 1024);
            EXPECT_EQ(g->logicalBlocks, zones * 1000);
            EXPECT_EQ(g->dataBytes(), std::uint64_t{zones} * 16 * 1024 * 1024) << t;
        }
    }
    EXPECT_EQ(geometryOf(12)->physicalBlocks, 9216u);
    EXPECT_EQ(geometryOf(35)->logicalBlocks, 32000u);
    EXPECT_FALSE(geometryOf(kNoMediaType).has_value());
}

TEST(FlashId, CodesOfEveryTypeDecodeBack)
{
    for (std::uint32_t t = 3; t < kMediaTypeCount; ++t) {
        const FlashIdCodes c = flashIdCodesOf(t);
        EXPECT_EQ(mediaTypeFromFlashId(c.maker, c.device), t) << t;
    }
    for (std::uint32_t t = 0; t < 3; ++t) {
        const FlashIdCodes c = flashIdCodesOf(t);
        EXPECT_EQ(mediaTypeFromFlashId(c.maker, c.device), kNoMediaType) << t;
    }
    // Fixed pairs catch an error made alike in both directions, which the round trip above would
    // miss.
    EXPECT_EQ(mediaTypeFromFlashId(0, 2), 3u);
    EXPECT_EQ(mediaTypeFromFlashId(0, 6), kNoMediaType);
    EXPECT_EQ(mediaTypeFromFlashId(0, 36), 12u);
    EXPECT_EQ(mediaTypeFromFlashId(0x98, 0x79), 11u);
    EXPECT_EQ(mediaTypeFromFlashId(0xEC, 0x11), kNoMediaType);
}

} // namespace
} // namespace sim
