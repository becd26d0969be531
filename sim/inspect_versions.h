// The firmware in the reserved area at the top of the flash, read the way
// the player's own loader finds it: the run of system blocks from the top,
// each block's file tag from its page 1 marker, and the four version words
// in the block-address field of pages 2 to 5 of each file's first block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/flash.h"

namespace sim {

struct StoredFirmware {
    std::uint8_t tag = 0;                     // page 1's marker byte
    std::uint32_t firstBlock = 0;             // lowest block of the area with this tag
    std::uint32_t blocks = 0;                 // blocks with this tag that hold data
    std::array<std::uint16_t, 4> version{};   // pages 2, 3, 4 and 5 of the first block
};

struct ReservedAreaView {
    std::optional<std::uint32_t> firstBlock;  // none when the top block is no system block
    std::uint32_t systemBlocks = 0;
    std::uint32_t spareBlocks = 0;            // markers only, data all 0xFF
    std::vector<StoredFirmware> files;        // in the order of their first blocks
};

// Reads without faults, timing or counters.
[[nodiscard]] ReservedAreaView readReservedArea(const Flash& flash);

} // namespace sim
