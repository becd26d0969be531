// Looking into a flash the way the player reads it: decode a page's redundant
// area, classify blocks, and the player's own logical-block mapping (zone by
// zone, by the block-address field), which its mass-storage disk uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/flash.h"
#include "sim/media_format.h"

namespace sim {

enum class PageForm {
    Erased,       // all 528 bytes 0xFF
    Data,         // block status 0xFF: a data page (logical or not)
    System,       // statuses 0 and "VQ" or 'M' in bytes 6-7 of page 0 or 1
    Version,      // statuses 0, data all 0xFF: bytes 6-7 hold a version
    Invalidated,  // data and redundant area all zero
    Other,        // anything else (a bad mark, a torn page)
};

struct PageView {
    PageForm form = PageForm::Other;
    std::uint8_t dataStatus = 0;
    std::uint8_t blockStatus = 0;
    std::optional<std::uint16_t> logicalBlock;  // from the first well-formed address copy
    bool addressCopiesAgree = false;
    EccOutcome eccLow = EccOutcome::Clean;      // data bytes 0-255 (data pages only)
    EccOutcome eccHigh = EccOutcome::Clean;     // data bytes 256-511
    std::array<std::uint8_t, 2> field{};        // bytes 6-7 as stored
};

[[nodiscard]] PageView decodePage(std::span<const std::uint8_t, kRawPageSize> raw);

enum class BlockKind {
    Cis,       // the first good block whose data status is valid
    Free,      // good, address field empty
    Logical,   // good, well-formed address field
    Unmapped,  // good, written, with a zero or malformed address field
    System,    // block status 0 with a system marker
    Bad,       // any other block status, and every block before the CIS
};

struct BlockView {
    std::uint32_t block = 0;
    BlockKind kind = BlockKind::Bad;
    std::uint32_t zone = 0;
    std::optional<std::uint16_t> logicalInZone;  // for Logical blocks
};

// Reads the flash without faults, timing or counters.
class FlashInspector {
public:
    explicit FlashInspector(const Flash& flash) : flash_(flash) {}
    [[nodiscard]] PageView page(std::uint32_t page) const;
    [[nodiscard]] std::vector<BlockView> blocks() const;
    [[nodiscard]] std::map<BlockKind, std::vector<std::uint32_t>> blocksByKind() const;

private:
    const Flash& flash_;
};

// The player's mapping: within each zone, a good block whose address field
// names logical block n holds logical block zone × 1000 + n (the higher
// physical block wins a tie). Unmapped logical blocks read as erased. Writes
// rewrite a block in place (read, erase, program); a block that does not erase
// is marked bad and the data goes to a free block of the same zone.
class LogicalMap {
public:
    explicit LogicalMap(Flash& flash);
    void rebuild();

    [[nodiscard]] std::optional<std::uint32_t> physicalOf(std::uint32_t logicalBlock) const;
    [[nodiscard]] std::uint32_t pagesPerBlock() const { return flash_.geometry().pagesPerBlock; }
    // Sectors of the disk: every logical block, less one for each system
    // block of the reserved area (the boot area after the CIS costs none).
    [[nodiscard]] std::uint32_t capacitySectors() const { return capacity_; }

    enum class Result { Ok, Corrected, Uncorrectable, WriteFault, OutOfRange };
    // Reads logical sector n (512 bytes) as the player does, through the map
    // and the ECC; adds the flash time to `time`.
    [[nodiscard]] Result readSector(std::uint32_t sector, std::span<std::uint8_t, kDataPageSize> out, SimTime& time);
    // Writes whole sectors from `first` (data.size() a multiple of 512).
    [[nodiscard]] Result writeSectors(std::uint32_t first, std::span<const std::uint8_t> data, SimTime& time);

private:
    [[nodiscard]] std::uint32_t zoneOf(std::uint32_t physicalBlock) const;
    std::optional<std::uint32_t> findFree(std::uint32_t zone);
    Result writeBlock(std::uint32_t logicalBlock, std::span<const std::uint8_t> blockData, SimTime& time);

    Flash& flash_;
    std::vector<std::uint32_t> map_;      // logical → physical, kNone when unmapped
    std::vector<std::uint8_t> free_;      // per physical block: 1 when free
    std::optional<std::uint32_t> cis_;
    std::uint32_t capacity_ = 0;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
};

} // namespace sim
