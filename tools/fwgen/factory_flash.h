// The player's flash as it leaves the factory: the card-information block,
// the boot manager in the boot area after it, and every firmware file in the
// reserved area at the top with its version pages; no logical volume yet.
// Laid out as a full firmware update leaves it, but written straight into
// the chip, so that the host's own reading of the flash can be checked
// against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash.h"
#include "tools/fwgen/firmware_set.h"

namespace fwgen {

struct FactoryLayout {
  std::uint32_t cisBlock = 0;
  std::vector<std::uint32_t> bootArea;      // three good blocks after the CIS
  std::uint32_t firstReservedBlock = 0;
  std::uint32_t reservedBlocks = 0;         // good blocks in the reserved area
  std::vector<std::uint32_t> firstBlockOf;  // per file: its first reserved block
};

// Blocks of the reserved area for "TotalKiloBytesReserved" on this flash.
std::uint32_t reservedBlocksFor(const sim::Flash& flash, std::uint32_t reservedKilobytes);

// Writes the factory contents into an erased flash (its factory-bad blocks
// are left alone). False, with `error` set, when the flash has no room for them.
bool writeFactoryFlash(sim::Flash& flash, const FirmwareSet& set, std::uint32_t reservedKilobytes,
                       FactoryLayout& layout, std::string& error);

}  // namespace fwgen
