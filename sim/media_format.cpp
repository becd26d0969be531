/*
 * Builds and decodes raw flash pages: data bytes followed by a 16-byte redundant area. Each page
 * builder fills a RedundantArea and writes it behind the data through storeRedundant. Only
 * buildDataPage adds ECC and an encoded block address; the system and version pages put their
 * markers in the same address bytes. correctEcc256 recomputes the code with computeEcc256 and
 * finds a wrong data bit from the bits that differ. No state is kept between calls.
 */
#include "sim/media_format.h"

#include <bit>
#include <cstring>

namespace sim {

const std::array<std::uint8_t, kCisSize> kCisBytes = {
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x02, 0x04, 0x01, 0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03,
    0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1,
    0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20, 0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61,
    0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18, 0xEA, 0x61, 0x70, 0x01,
    0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF, 0x00, 0x00,
};

RedundantArea redundantOf(std::span<const std::uint8_t, kRawPageSize> page)
{
    // The area is a copy, so changes to it reach the page only through storeRedundant.
    RedundantArea area;
    std::memcpy(&area, page.data() + kDataPageSize, sizeof area);
    return area;
}

void storeRedundant(std::span<std::uint8_t, kRawPageSize> page, const RedundantArea& area)
{
    std::memcpy(page.data() + kDataPageSize, &area, sizeof area);
}

namespace {

constexpr std::array<std::uint8_t, 256> makeParityTable()
{
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        t[v] = static_cast<std::uint8_t>(std::popcount(v) & 1);
    return t;
}
constexpr auto kParity = makeParityTable();

// For a set of byte positions 0-7 (one bit each), the XOR of the positions.
constexpr std::array<std::uint8_t, 256> makeOffsetXorTable()
{
    // Example: m = 0x0A stands for positions 1 and 3, so t[m] is 1 ^ 3 = 2.
    std::array<std::uint8_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m)
        for (unsigned k = 0; k < 8; ++k)
            if (m & (1u << k))
                t[m] = static_cast<std::uint8_t>(t[m] ^ k);
    return t;
}
constexpr auto kOffsetXor = makeOffsetXorTable();

unsigned parity(unsigned v) { return kParity[v & 0xFF]; }

} // namespace

Ecc computeEcc256(std::span<const std::uint8_t, 256> data)
{
    // A line parity over "offsets with bit k set" is bit k of the XOR of the
    // offsets of the odd-parity bytes; its partner is that XOR'd with the
    // parity of the whole buffer. Column parities come from the XOR of all bytes.
    unsigned columns = 0;
    unsigned oddOffsets = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: fold each byte to its parity bit, gather the
        // eight bits into one byte and look up the XOR of their offsets.
        std::uint64_t allColumns = 0;
        for (unsigned base = 0; base < 256; base += 8) {
            std::uint64_t w;
            std::memcpy(&w, data.data() + base, 8);
            allColumns ^= w;
            // The shifts carry bits across byte borders, but bit 0 of each byte still ends as the
            // XOR of that byte's own eight bits; the mask below drops the rest.
            w ^= w >> 4;
            w ^= w >> 2;
            w ^= w >> 1;
            // The multiplication moves bit 8k to bit 56 + k without carries, so bit k of odd is
            // the parity of the byte at base + k.
            const unsigned odd = static_cast<unsigned>(((w & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
            // The eight bytes share base, which cancels when an even number of them have odd
            // parity. For bytes 9 and 11, base 8 drops out and kOffsetXor gives 1 ^ 3 = 2, the
            // same as 9 ^ 11.
            oddOffsets ^= (base & (0u - kParity[odd])) ^ kOffsetXor[odd];
        }
        allColumns ^= allColumns >> 32;
        allColumns ^= allColumns >> 16;
        allColumns ^= allColumns >> 8;
        columns = static_cast<unsigned>(allColumns & 0xFF);
    } else {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned b = data[i];
            columns ^= b;
            oddOffsets ^= i & (0u - kParity[b]);
        }
    }
    const unsigned total = parity(columns);
    unsigned lp = 0;  // LP15..LP00 in bits 15..0
    // Bit 2k covers the offsets with bit k clear, bit 2k + 1 those with it set. A lone 1 bit in
    // byte 5 gives oddOffsets 5 and lp 0x5566.
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned odd = (oddOffsets >> k) & 1;
        lp |= (total ^ odd) << (2 * k);
        lp |= odd << (2 * k + 1);
    }
    const unsigned cp = parity(columns & 0x55) | parity(columns & 0xAA) << 1 |
                        parity(columns & 0x33) << 2 | parity(columns & 0xCC) << 3 |
                        parity(columns & 0x0F) << 4 | parity(columns & 0xF0) << 5;
    // Because of the inversion, 256 bytes of 0xFF give the code FF FF FF, so an erased page checks
    // as Clean.
    return {static_cast<std::uint8_t>(~lp & 0xFF), static_cast<std::uint8_t>(~(lp >> 8) & 0xFF),
            static_cast<std::uint8_t>(((~cp & 0x3F) << 2) | 0x03)};
}

EccOutcome correctEcc256(std::span<std::uint8_t, 256> data, const Ecc& stored)
{
    const Ecc computed = computeEcc256(data);
    const std::uint32_t d = std::uint32_t(computed[0] ^ stored[0]) |
                            std::uint32_t(computed[1] ^ stored[1]) << 8 |
                            std::uint32_t(computed[2] ^ stored[2]) << 16;
    switch (std::popcount(d)) {
    case 0: return EccOutcome::Clean;
    case 1: return EccOutcome::CodeDamaged;
    // One flipped data bit changes exactly one parity in each of the 11 pairs. Two flipped bits
    // change both or neither of a pair, an even count, so they cannot land here.
    case 11: {
        // Each odd line parity holds one bit of the offset; the odd column
        // parities CP1, CP3, CP5 hold the bit number.
        unsigned offset = 0;
        for (unsigned k = 0; k < 8; ++k)
            offset |= ((d >> (2 * k + 1)) & 1) << k;
        const unsigned bit = ((d >> 19) & 1) | ((d >> 21) & 1) << 1 | ((d >> 23) & 1) << 2;
        // Eleven differing bits in any other pattern are not a single-bit
        // error: each parity pair must differ in exactly one of its two bits.
        if (((d ^ (d >> 1)) & 0x545555) != 0x545555)
            return EccOutcome::Uncorrectable;
        // Example: with bit 3 of byte 5 wrong, d is 0x685566, which yields offset 5 and bit 3.
        data[offset] ^= static_cast<std::uint8_t>(1u << bit);
        return EccOutcome::CorrectedData;
    }
    default: return EccOutcome::Uncorrectable;
    }
}

std::array<std::uint8_t, 2> encodeBlockAddress(std::uint16_t logicalBlock)
{
    const unsigned n = logicalBlock & 0x3FF;
    // The fixed 1 bit in the first byte counts too, so p is 1 when n has an even number of ones.
    // Block 1000 has six, and becomes 0x17 0xD1.
    const unsigned p = (std::popcount(n) % 2 == 0) ? 1 : 0;
    return {static_cast<std::uint8_t>(0x10 | ((n >> 7) & 7)),
            static_cast<std::uint8_t>(((n & 0x7F) << 1) | p)};
}

std::optional<std::uint16_t> decodeBlockAddress(std::uint8_t first, std::uint8_t second)
{
    // This also turns away 0x00 0x00, the field buildDataPage writes for kNoLogicalBlock.
    if ((first & 0xF8) != 0x10)
        return std::nullopt;
    if ((std::popcount(unsigned{first}) + std::popcount(unsigned{second})) % 2 != 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(((first & 7u) << 7) | (second >> 1));
}

bool isDataStatusValid(std::uint8_t dataStatus)
{
    // Up to three cleared bits are tolerated: 0xF8 passes, 0xF0 does not.
    return 8 - std::popcount(unsigned{dataStatus}) < 4;
}

namespace {

void fillEcc(std::span<std::uint8_t, kRawPageSize> out, RedundantArea& area)
{
    // The data are read from out, so the caller must have copied them there first.
    const Ecc low = computeEcc256(std::span<const std::uint8_t, 256>(out.data(), 256));
    const Ecc high = computeEcc256(std::span<const std::uint8_t, 256>(out.data() + 256, 256));
    std::memcpy(area.eccLow, low.data(), 3);
    std::memcpy(area.eccHigh, high.data(), 3);
}

} // namespace

void buildDataPage(std::span<const std::uint8_t, kDataPageSize> data, std::uint16_t logicalBlock,
                   std::span<std::uint8_t, kRawPageSize> out)
{
    std::memcpy(out.data(), data.data(), kDataPageSize);
    RedundantArea area;
    std::memset(&area, 0xFF, sizeof area);
    std::array<std::uint8_t, 2> field{0, 0};
    // This test must come before encoding: encodeBlockAddress keeps ten bits and would turn 0xFFFF
    // into block 1023.
    if (logicalBlock != kNoLogicalBlock)
        field = encodeBlockAddress(logicalBlock);
    std::memcpy(area.blockAddress1, field.data(), 2);
    std::memcpy(area.blockAddress2, field.data(), 2);
    fillEcc(out, area);
    storeRedundant(out, area);
}

void buildSystemPage(std::span<const std::uint8_t, kDataPageSize> data, unsigned pageInBlock,
                     std::uint8_t fileTag, std::span<std::uint8_t, kRawPageSize> out)
{
    std::memcpy(out.data(), data.data(), kDataPageSize);
    RedundantArea area;
    std::memset(&area, 0xFF, sizeof area);
    // Zero in both fields fails isDataStatusValid and isBlockStatusGood, which sets this page
    // apart from a data page. The ECC bytes stay 0xFF.
    area.dataStatus = 0;
    area.blockStatus = 0;
    if (pageInBlock == 0) {
        area.blockAddress1[0] = 'V';
        area.blockAddress1[1] = 'Q';
    } else if (pageInBlock == 1) {
        area.blockAddress1[0] = 'M';
        area.blockAddress1[1] = fileTag;
    }
    storeRedundant(out, area);
}

void buildVersionPage(std::uint16_t version, std::span<std::uint8_t, kRawPageSize> out)
{
    std::memset(out.data(), 0xFF, kRawPageSize);
    // The page was just filled, so this area starts as all 0xFF, and its untouched ECC bytes match
    // the 0xFF data.
    RedundantArea area = redundantOf(out);
    area.dataStatus = 0;
    area.blockStatus = 0;
    area.blockAddress1[0] = static_cast<std::uint8_t>(version & 0xFF);
    area.blockAddress1[1] = static_cast<std::uint8_t>(version >> 8);
    storeRedundant(out, area);
}

} // namespace sim
