// The layout of a volume computed from the disk's size, for the players
// whose INQUIRY media type groups as 16: boot sector after one sector of
// master boot record, 32 sectors per cluster, 256 root entries.
#pragma once

#include <windows.h>

#include <optional>

namespace msc_format {

struct ComputedLayout {
  DWORD sectorSize;
  DWORD volumeSectors;  // n: the disk less its master boot record
  bool fat16;
  DWORD fatSectors;   // F
  DWORD rootSectors;  // 8,192 bytes of root directory
};

inline constexpr BYTE kComputedSectorsPerCluster = 32;

// Nothing when the sector size is not 512 to 4,096 bytes in powers of two
// or the disk leaves no room for a volume.
std::optional<ComputedLayout> ComputeLayout(DWORD totalSectors, DWORD sectorSize);
// Both fill a zeroed sector of `sectorSize` bytes.
void BuildComputedMasterBootRecord(const ComputedLayout& l, BYTE* sector);
void BuildComputedBootSector(const ComputedLayout& l, BYTE* sector);

}  // namespace msc_format
