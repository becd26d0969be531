// The earlier players of the same chip family that the legacy clean-up
// knows, and the product names it treats specially.
#pragma once

#include <cstddef>

struct LegacyPlayerRow {
  char uninstallKeyId[40];  // braced identifier of the player's uninstall key
  char deviceClassId[40];   // braced identifier of its device setup class
  char scsiVendor[10];      // the 8-character vendor field of its SCSI disks
  char scsiProduct[12];     // its model: also the bus enumerator of its devices
};
static_assert(sizeof(LegacyPlayerRow) == 102);

inline constexpr std::size_t kLegacyPlayerRows = 38;
extern const LegacyPlayerRow LegacyPlayerTable[kLegacyPlayerRows];

struct ProductNamePair {
  const char* from;
  const char* to;
};
// Display names reported under another product name.
extern const ProductNamePair kReportedProductNames[2];
// A product whose keys and folders are under another name.
extern const ProductNamePair kWorkingProductName;
// A product whose keys are stored in two levels (first word, then the rest).
extern const char* const kTwoLevelProduct;
