/*
 * Models a memory card as two register images and a sparse map of sectors. The constructor packs
 * the configuration into the CID and CSD; from then on capacity, erase group and write protection
 * are decoded from the CSD, not from the configuration. Reads, writes and erases share the map,
 * where a missing entry means a sector full of the erased byte. programCsd can change only the
 * last two CSD bytes, so the geometry stays fixed for the card's life.
 */
#include "sim/memory_card.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sim {

namespace {

// Bit n of a 128-bit register stored most significant byte first.
void putBits(std::span<std::uint8_t> reg, unsigned high, unsigned low, std::uint32_t value)
{
    // Bit 0 is the lowest bit of the span's last byte, so the span must be exactly the register.
    // In 16 bytes, bit 14 is mask 0x40 of byte 14. Bits of value beyond the field's width are
    // dropped.
    for (unsigned n = low; n <= high; ++n) {
        const std::size_t byte = reg.size() - 1 - n / 8;
        const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
        if ((value >> (n - low)) & 1)
            reg[byte] |= mask;
        else
            reg[byte] &= static_cast<std::uint8_t>(~mask);
    }
}

std::uint32_t bits(std::span<const std::uint8_t> reg, unsigned high, unsigned low)
{
    std::uint32_t v = 0;
    for (unsigned n = high + 1; n-- > low;)
        v = v << 1 | ((reg[reg.size() - 1 - n / 8] >> (n % 8)) & 1);
    return v;
}

// CSD bit positions, as MMC 3.x cards lay the register out.
constexpr unsigned kReadBlLenHigh = 83, kReadBlLenLow = 80;
constexpr unsigned kCSizeHigh = 73, kCSizeLow = 62;
constexpr unsigned kCSizeMultHigh = 49, kCSizeMultLow = 47;
constexpr unsigned kEraseGrpSizeHigh = 46, kEraseGrpSizeLow = 42;
constexpr unsigned kEraseGrpMultHigh = 41, kEraseGrpMultLow = 37;
constexpr unsigned kCopyBit = 14;
constexpr unsigned kPermWriteProtectBit = 13;
constexpr unsigned kTmpWriteProtectBit = 12;
constexpr std::size_t kProgrammableFrom = 14;  // bytes 14 and 15: bits 15 to 0

struct SizeFields {
    std::uint32_t readBlLen, cSizeMult, cSize;
};

// The largest capacity the CSD can express that does not exceed `sectors`:
// (C_SIZE + 1) << shift sectors, shift = C_SIZE_MULT + 2 + READ_BL_LEN - 9.
SizeFields sizeFieldsFor(std::uint32_t sectors)
{
    // The lower limit of 4 sectors equals the starting guess of one unit at shift 2, so the result
    // never exceeds the clamped size.
    sectors = std::clamp(sectors, kCardMinSectors, kCardMaxSectors);
    std::uint32_t bestShift = 2, bestUnits = 1;
    // C_SIZE has 12 bits, hence at most 4096 units. For 32,768 sectors, shift 2 reaches only
    // 16,384, shift 3 gives 4096 units and an exact match, and larger shifts merely tie, so the
    // smallest shift is kept.
    for (std::uint32_t shift = 2; shift <= 11; ++shift) {
        const std::uint32_t units = std::min<std::uint32_t>(sectors >> shift, 4096);
        if (units != 0 && std::uint64_t{units} << shift > std::uint64_t{bestUnits} << bestShift) {
            bestShift = shift;
            bestUnits = units;
        }
    }
    // C_SIZE_MULT has three bits and ends at 7, which is shift 9 with 512-byte blocks. Shifts 10
    // and 11 need a larger READ_BL_LEN instead.
    if (bestShift <= 9)
        return {9, bestShift - 2, bestUnits - 1};
    return {bestShift, 7, bestUnits - 1};  // 1,024- and 2,048-byte read blocks
}

struct EraseFields {
    std::uint32_t size, mult;
};

EraseFields eraseFieldsFor(std::uint32_t group)
{
    // Counts down until the size splits into two factors of at most 32; group 1 always does, so
    // the loop ends. 37 has no such split, so 36 is used as 2 x 18 and returned as {1, 17}.
    for (group = std::max<std::uint32_t>(group, 1);; --group)
        for (std::uint32_t a = 1; a <= 32; ++a)
            if (group % a == 0 && group / a <= 32)
                return {a - 1, group / a - 1};
}

CardCsd buildCsd(const MemoryCardConfig& config)
{
    CardCsd csd{};
    const SizeFields size = sizeFieldsFor(config.sectors);
    const EraseFields erase = eraseFieldsFor(config.eraseGroupSectors);
    putBits(csd, 127, 126, 2);     // CSD structure 1.2
    putBits(csd, 125, 122, 3);     // MMC 3.x
    putBits(csd, 119, 112, 0x26);  // TAAC: 1.5 ms
    putBits(csd, 103, 96, 0x2A);   // 20 MHz
    putBits(csd, 95, 84, 0x0F5);   // command classes 0, 2, 4, 5, 6, 7
    putBits(csd, kReadBlLenHigh, kReadBlLenLow, size.readBlLen);
    putBits(csd, 79, 79, 1);  // partial block reads
    putBits(csd, kCSizeHigh, kCSizeLow, size.cSize);
    putBits(csd, 61, 50, 0xFFF);  // VDD currents
    putBits(csd, kCSizeMultHigh, kCSizeMultLow, size.cSizeMult);
    putBits(csd, kEraseGrpSizeHigh, kEraseGrpSizeLow, erase.size);
    putBits(csd, kEraseGrpMultHigh, kEraseGrpMultLow, erase.mult);
    putBits(csd, 28, 26, 4);   // R2W factor
    putBits(csd, 25, 22, 9);   // 512-byte writes
    putBits(csd, kTmpWriteProtectBit, kTmpWriteProtectBit, config.writeProtected ? 1 : 0);
    // The CRC covers the first 15 bytes, so it must come after every field is set. It fills bits 7
    // to 1; bit 0 is always 1.
    csd[15] = static_cast<std::uint8_t>(cardCrc7(std::span(csd).first(15)) << 1 | 1);
    return csd;
}

CardCid buildCid(const MemoryCardConfig& config)
{
    CardCid cid{};
    // putBits counts from the end of its span, so the two trailing zero bytes must be left out or
    // every field would land two bytes late.
    const std::span<std::uint8_t> reg(cid.data(), 16);
    putBits(reg, 127, 120, 0x15);    // manufacturer
    putBits(reg, 119, 104, 0x5251);  // OEM "RQ"
    const char name[] = "RQMCRD";
    for (unsigned i = 0; i < 6; ++i)
        putBits(reg, 103 - 8 * i, 96 - 8 * i, static_cast<std::uint8_t>(name[i]));
    putBits(reg, 55, 48, 0x10);  // product revision 1.0
    putBits(reg, 47, 16, config.productSerial);
    putBits(reg, 15, 8, 0x34);   // made in March 2000
    reg[15] = static_cast<std::uint8_t>(cardCrc7(reg.first(15)) << 1 | 1);
    return cid;
}

} // namespace

std::uint8_t cardCrc7(std::span<const std::uint8_t> bytes)
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            // The bit leaving the register stands for x^7; 0x09 holds the remaining terms x^3 + 1.
            // The single byte 0x01 therefore gives 0x09.
            const bool feedback = (((b >> bit) & 1) ^ ((crc >> 6) & 1)) != 0;
            crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
            if (feedback)
                crc ^= 0x09;
        }
    }
    return crc;
}

MemoryCard::MemoryCard(MemoryCardConfig config)
    : config_(std::move(config)), cid_(buildCid(config_)), csd_(buildCsd(config_))
{
}

std::uint32_t MemoryCard::sectors() const
{
    // Undoes sizeFieldsFor: READ_BL_LEN 9, C_SIZE_MULT 1 and C_SIZE 4095 give shift 3 and 4096 <<
    // 3 = 32,768 sectors.
    const std::uint32_t shift = bits(csd_, kCSizeMultHigh, kCSizeMultLow) + 2 +
                                bits(csd_, kReadBlLenHigh, kReadBlLenLow) - 9;
    return (bits(csd_, kCSizeHigh, kCSizeLow) + 1) << shift;
}

std::uint32_t MemoryCard::eraseGroupSectors() const
{
    // Both factors are at least 1, so erase can divide by the result.
    return (bits(csd_, kEraseGrpSizeHigh, kEraseGrpSizeLow) + 1) *
           (bits(csd_, kEraseGrpMultHigh, kEraseGrpMultLow) + 1);
}

bool MemoryCard::writeProtected() const
{
    return bits(csd_, kPermWriteProtectBit, kPermWriteProtectBit) != 0 ||
           bits(csd_, kTmpWriteProtectBit, kTmpWriteProtectBit) != 0;
}

void MemoryCard::readSector(std::uint32_t sector, std::span<std::uint8_t, kCardSectorSize> out) const
{
    const auto it = sectors_.find(sector);
    if (it == sectors_.end())
        std::fill(out.begin(), out.end(), config_.erasedByte);
    else
        std::copy(it->second.begin(), it->second.end(), out.begin());
}

void MemoryCard::writeSector(std::uint32_t sector, std::span<const std::uint8_t, kCardSectorSize> data)
{
    // A sector that reads as erased needs no memory.
    if (std::all_of(data.begin(), data.end(), [this](std::uint8_t b) { return b == config_.erasedByte; })) {
        // Dropping the entry keeps the map free of erased sectors, so storedSectors counts only
        // those with other content.
        sectors_.erase(sector);
        return;
    }
    std::copy(data.begin(), data.end(), sectors_[sector].begin());
}

std::uint32_t MemoryCard::erase(std::uint32_t first, std::uint32_t last)
{
    const std::uint32_t group = eraseGroupSectors();
    // Rounds outwards to whole groups, with to exclusive. With groups of 32, sectors 40 to 70
    // become 32 up to 96, two groups. The caller must keep first below sectors() and not above
    // last, or to - from could wrap.
    const std::uint32_t from = first / group * group;
    const std::uint64_t to = std::min<std::uint64_t>((std::uint64_t{last} / group + 1) * group, sectors());
    // Takes the shorter way: scan the stored sectors when they are fewer than the range, otherwise
    // look up each sector number.
    if (sectors_.size() < to - from) {
        std::erase_if(sectors_, [&](const auto& entry) { return entry.first >= from && entry.first < to; });
    } else {
        for (std::uint64_t s = from; s < to; ++s)
            sectors_.erase(static_cast<std::uint32_t>(s));
    }
    // Rounds up because the card's end may cut the last group short: 100 sectors in groups of 32
    // count as 4.
    return static_cast<std::uint32_t>((to - from + group - 1) / group);
}

bool MemoryCard::programCsd(std::span<const std::uint8_t, 16> csd)
{
    if (!std::equal(csd.begin(), csd.begin() + kProgrammableFrom, csd_.begin()))
        return false;
    // These bits may go from 0 to 1 but not back. Both checks precede the copy, so a refusal
    // changes nothing.
    for (unsigned bit : {kCopyBit, kPermWriteProtectBit})
        if (bits(csd_, bit, bit) != 0 && bits(csd, bit, bit) == 0)
            return false;
    std::copy(csd.begin(), csd.end(), csd_.begin());
    return true;
}

std::size_t MemoryCard::memoryBytes() const
{
    // An estimate of the map's bookkeeping per node, since the container does not report it.
    constexpr std::size_t kNode = 2 * sizeof(void*) + sizeof(std::size_t);
    return sizeof(*this) + sectors_.bucket_count() * sizeof(void*) +
           sectors_.size() * (sizeof(std::uint32_t) + sizeof(CardSector) + kNode);
}

bool MemoryCard::saveRawImage(const std::string& path) const
{
    const std::uint64_t bytes = std::uint64_t{sectors()} * kCardSectorSize;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        if (config_.erasedByte != 0) {
            CardSector erased;
            erased.fill(config_.erasedByte);
            for (std::uint32_t s = 0; s < sectors(); ++s)
                out.write(reinterpret_cast<const char*>(erased.data()), kCardSectorSize);
        }
    }
    std::error_code error;
    // Sets the exact length and extends with zeros, so an erased byte of 0 needs no fill above.
    // The first stream is closed by then, with its output flushed.
    std::filesystem::resize_file(path, bytes, error);
    if (error)
        return false;
    // Opening for both input and output keeps the contents; output alone would truncate the file.
    // Map order is arbitrary, so each sector is placed by its own offset.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [sector, data] : sectors_) {
        out.seekp(static_cast<std::streamoff>(std::uint64_t{sector} * kCardSectorSize));
        out.write(reinterpret_cast<const char*>(data.data()), kCardSectorSize);
    }
    return static_cast<bool>(out);
}

} // namespace sim
