/*
 * Translates a media type into its flash geometry and its flash-id codes, and a flash id back into
 * a media type. Both id functions search kCatalogue, so editing that table changes the two
 * directions together. The arithmetic for maker 0 is written out once in each function, and the
 * two formulas must stay inverse to each other.
 */
#include "sim/geometry.h"

namespace sim {

std::optional<MediaGeometry> geometryOf(std::uint32_t mediaType)
{
    MediaGeometry g{mediaType, kRawPageSize, kDataPageSize, 32, 0, 0};
    switch (mediaType) {
    case 0: g.pagesPerBlock = 8; g.physicalBlocks = 256; g.logicalBlocks = 250; return g;
    case 1:
    case 2: g.pagesPerBlock = 8; g.physicalBlocks = 512; g.logicalBlocks = 250; return g;
    case 3: g.pagesPerBlock = 16; g.physicalBlocks = 1024; g.logicalBlocks = 1000; return g;
    case 4: g.physicalBlocks = 1024; g.logicalBlocks = 1000; return g;
    default:
        if (mediaType >= kMediaTypeCount)
            return std::nullopt;
        // From type 4 up, each type adds one zone: type 7 has 4 zones, so 4096 physical and 4000
        // logical blocks of 32 pages.
        g.physicalBlocks = (mediaType - 3) * kZonePhysicalBlocks;
        g.logicalBlocks = (mediaType - 3) * kZoneLogicalBlocks;
        return g;
    }
}

namespace {

struct CataloguePart {
    std::uint8_t device;
    std::uint32_t mediaType;
};
constexpr CataloguePart kCatalogue[] = {
    {0xE6, 3}, {0x73, 4}, {0x75, 5}, {0x76, 7}, {0x79, 11},
};

} // namespace

FlashIdCodes flashIdCodesOf(std::uint32_t mediaType)
{
    for (const auto& part : kCatalogue)
        if (part.mediaType == mediaType)
            return {0x98, part.device};
    if (mediaType < 4 || mediaType >= kMediaTypeCount)
        return {0, 0};
    // Type 6 gives (6 - 3) * 4 = 12, which mediaTypeFromFlashId turns back into 12 / 4 + 3 = 6.
    return {0, static_cast<std::uint8_t>((mediaType - 3) * 4)};
}

std::uint32_t mediaTypeFromFlashId(std::uint8_t maker, std::uint8_t device)
{
    if (maker != 0) {
        for (const auto& part : kCatalogue)
            if (part.device == device)
                return part.mediaType;
        return kNoMediaType;
    }
    if (device == 2)
        return 3;
    if (device >= 4 && device <= 128 && device % 4 == 0)
        return device / 4 + 3;
    return kNoMediaType;
}

} // namespace sim
