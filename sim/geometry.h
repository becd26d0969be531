// Flash geometry of the player by media type, and the flash-id codes that the
// firmware reports for each type.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

inline constexpr std::uint32_t kMediaTypeCount = 36;  // types 0 to 35
inline constexpr std::uint32_t kNoMediaType = 36;     // "no known geometry"
inline constexpr std::uint16_t kRawPageSize = 528;
inline constexpr std::uint16_t kDataPageSize = 512;
inline constexpr std::uint16_t kRedundantSize = 16;
inline constexpr std::uint32_t kZonePhysicalBlocks = 1024;
inline constexpr std::uint32_t kZoneLogicalBlocks = 1000;
inline constexpr std::uint32_t kMaxTransfer = 0x4200;  // one block of 32 raw pages

struct MediaGeometry {
    std::uint32_t mediaType;
    std::uint16_t rawPageSize;
    std::uint16_t dataPageSize;
    std::uint8_t pagesPerBlock;     // P: 8, 16 or 32
    std::uint32_t physicalBlocks;   // N
    std::uint32_t logicalBlocks;    // 1000 per zone of 1024

    [[nodiscard]] std::uint32_t pageCount() const { return physicalBlocks * pagesPerBlock; }
    [[nodiscard]] std::uint32_t zoneCount() const
    {
        return physicalBlocks < kZonePhysicalBlocks ? 1 : physicalBlocks / kZonePhysicalBlocks;
    }
    [[nodiscard]] std::uint64_t dataBytes() const
    {
        return std::uint64_t{pageCount()} * dataPageSize;
    }
};

// Row of the 36-row geometry table; nullopt for 36 and above.
[[nodiscard]] std::optional<MediaGeometry> geometryOf(std::uint32_t mediaType);

// Maker and device code that a chip of this media type answers to READ_ID.
// Types with a catalogue part answer maker 0x98 and that part's device code;
// the others answer maker 0 and their capacity in 4 MB units; types 0 to 2
// have no code (maker 0, device 0, which decodes to no medium).
struct FlashIdCodes {
    std::uint8_t maker;
    std::uint8_t device;
};
[[nodiscard]] FlashIdCodes flashIdCodesOf(std::uint32_t mediaType);

// The player's own reading of a flash id: media type, or kNoMediaType.
[[nodiscard]] std::uint32_t mediaTypeFromFlashId(std::uint8_t maker, std::uint8_t device);

} // namespace sim
