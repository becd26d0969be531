// The configuration key as the setup program leaves it: the install folder,
// the updaters' defaults, the reserved area's size, the player's chip model
// by its USB ids, and the firmware file list of each chip model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fwgen/firmware_set.h"

namespace fwgen {

struct InstallConfig {
  std::string installFolder;           // "C:\\..."
  std::uint32_t defaultQuickUpdate = 1;
  std::uint32_t reservedKilobytes = 512;
  std::uint16_t vendorId = 0x0C5D;     // the player's ids in player mode
  std::uint16_t productId = 0xE701;
  std::uint32_t chipModel = 8210;      // the model those ids stand for
  std::vector<FirmwareSet> sets;       // one list per chip model, under its subkey
};

// Writes the key into the current machine's registry; false when a value
// cannot be written.
[[nodiscard]] bool writeInstallConfig(const InstallConfig& config);

}  // namespace fwgen
