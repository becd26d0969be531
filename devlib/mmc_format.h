// The FAT volume that the card format writes: a master boot record in
// sector 0 with one active partition from sector 1 to the card's end, then
// the volume's boot sector, two FATs and a root directory of 256 entries;
// clusters of 32 sectors. FAT12 or FAT16 by the number of data clusters, as
// every FAT reader tells them apart.
#pragma once

#include <windows.h>

#include <optional>
#include <span>

namespace vqmp3 {

inline constexpr DWORD MMC_FAT_SECTORS_PER_CLUSTER = 32;
inline constexpr DWORD MMC_FAT_ROOT_ENTRIES = 256;
inline constexpr DWORD MMC_FAT_ROOT_SECTORS = MMC_FAT_ROOT_ENTRIES * 32 / 512;
inline constexpr DWORD MMC_FAT_PARTITION_START = 1;
inline constexpr DWORD FAT12_MAX_CLUSTERS = 4084;
inline constexpr DWORD FAT16_MAX_CLUSTERS = 65524;
inline constexpr BYTE PARTITION_TYPE_FAT12 = 1;
inline constexpr BYTE PARTITION_TYPE_FAT16 = 6;

struct MmcFatLayout {
  bool fat16 = false;
  DWORD volumeSectors = 0;  // T: the boot sector and all after it
  DWORD fatSectors = 0;     // F, each of the two FATs
  DWORD clusters = 0;       // data clusters

  // Card sector numbers.
  [[nodiscard]] DWORD bootSector() const { return MMC_FAT_PARTITION_START; }
  [[nodiscard]] DWORD firstFat() const { return bootSector() + 1; }
  [[nodiscard]] DWORD secondFat() const { return firstFat() + fatSectors; }
  [[nodiscard]] DWORD rootDirectory() const { return secondFat() + fatSectors; }
  [[nodiscard]] DWORD dataArea() const { return rootDirectory() + MMC_FAT_ROOT_SECTORS; }
};

// The volume for a card of `cardSectors`; none when the card holds no data
// cluster or more clusters than FAT16 can number. Where FAT12 would need one
// cluster too many and FAT16 leaves one too few, the volume is cut to
// FAT12's largest.
[[nodiscard]] std::optional<MmcFatLayout> PlanMmcFat(DWORD cardSectors);

void BuildMmcMasterBootRecord(const MmcFatLayout& layout, std::span<BYTE, 512> sector);
void BuildMmcBootSector(const MmcFatLayout& layout, std::span<BYTE, 512> sector);
// Entries 0 and 1 of a FAT: the media byte and end-of-chain marks.
void BuildMmcFirstFatSector(const MmcFatLayout& layout, std::span<BYTE, 512> sector);

}  // namespace vqmp3
