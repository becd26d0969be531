/*
 * Sizes a FAT12 or FAT16 volume to the disk and builds its two leading sectors. ComputeLayout
 * picks the FAT type from the volume's size, sizes the FATs and starts over as FAT16 when FAT12
 * would get too many clusters. The two builders then write the same layout into a partition entry
 * and a boot sector, so both describe one volume that starts at sector 1.
 */
#include "utilities/msc_format/computed_layout.h"

#include <cmath>
#include <cstring>

#include "utilities/msc_format/sector_fields.h"

namespace msc_format {

namespace {

constexpr DWORD kFat12Threshold = 0x20000;
constexpr DWORD kFat12MaxClusters = 4084;
constexpr DWORD kFat16MaxClusters = 65524;
constexpr DWORD kRootBytes = 256 * 32;

DWORD Clusters(const ComputedLayout& l) {
  // The boot sector, both FATs and the root directory come off before clusters are counted.
  const ULONGLONG system = 1ULL + 2ULL * l.fatSectors + l.rootSectors;
  return l.volumeSectors > system ? static_cast<DWORD>((l.volumeSectors - system) / kComputedSectorsPerCluster) : 0;
}

// Entries the FAT holds, 0 and 1 included.
ULONGLONG FatEntries(const ComputedLayout& l) {
  const ULONGLONG bytes = ULONGLONG{l.fatSectors} * l.sectorSize;
  return l.fat16 ? bytes / 2 : bytes * 2 / 3;
}

// The size rule, rounded up in floating point; then grown where it leaves
// the FAT without room for the last clusters.
void SizeFats(ComputedLayout& l) {
  const double clusters = std::ceil(double(l.volumeSectors) / kComputedSectorsPerCluster);
  // 32,767 sectors of 512 bytes round up to 1,024 clusters, for which 3 FAT sectors hold exactly
  // 1,024 entries. The volume really has 1,023 clusters and needs 1,025 entries with the first
  // two, so the loop adds a fourth sector.
  l.fatSectors = static_cast<DWORD>(std::ceil(clusters * (l.fat16 ? 2.0 : 1.5) / l.sectorSize));
  while (FatEntries(l) < ULONGLONG{Clusters(l)} + 2) ++l.fatSectors;
}

}  // namespace

std::optional<ComputedLayout> ComputeLayout(DWORD totalSectors, DWORD sectorSize) {
  if (sectorSize < 512 || sectorSize > 4096 || (sectorSize & (sectorSize - 1))) return std::nullopt;
  if (totalSectors < 2) return std::nullopt;
  ComputedLayout l{sectorSize, totalSectors - 1, false, 0, kRootBytes / sectorSize};
  l.fat16 = l.volumeSectors > kFat12Threshold;
  SizeFats(l);
  // Near the threshold FAT12 would count more clusters than it can address,
  // and the volume would read as FAT16.
  if (!l.fat16 && Clusters(l) > kFat12MaxClusters) {
    // 131,072 sectors of 512 bytes are not above the threshold, yet hold 4,094 clusters.
    l.fat16 = true;
    SizeFats(l);
  }
  const DWORD clusters = Clusters(l);
  // The larger FATs of the second pass can take a cluster away: 130,761 volume sectors of 512
  // bytes have 4,085 clusters as FAT12 but 4,084 as FAT16, and get no layout.
  if (clusters == 0 || (l.fat16 && (clusters <= kFat12MaxClusters || clusters > kFat16MaxClusters)))
    return std::nullopt;
  return l;
}

void BuildComputedMasterBootRecord(const ComputedLayout& l, BYTE* sector) {
  std::memset(sector, 0, l.sectorSize);
  BYTE* entry = sector + kPartitionEntry;
  entry[0] = 0x80;
  entry[4] = l.fat16 ? 6 : 1;
  Put32(entry + 8, 1);
  Put32(entry + 12, l.volumeSectors);
  PutSignature(sector);
}

void BuildComputedBootSector(const ComputedLayout& l, BYTE* sector) {
  std::memset(sector, 0, l.sectorSize);
  sector[0] = 0xEB;
  sector[1] = 0x00;
  sector[2] = 0x90;
  std::memset(sector + 3, ' ', 8);
  Put16(sector + kBytesPerSector, l.sectorSize);
  sector[kSectorsPerCluster] = kComputedSectorsPerCluster;
  Put16(sector + kReservedSectors, 1);
  sector[kFatCount] = 2;
  Put16(sector + kRootEntries, 256);
  // The total goes into one field only; the other stays 0 from the memset, which tells a FAT
  // driver to read its partner.
  if (l.volumeSectors < 0x10000)
    Put16(sector + kTotalSectors16, l.volumeSectors);
  else
    Put32(sector + kTotalSectors32, l.volumeSectors);
  sector[kMediaDescriptor] = 0xF8;
  Put16(sector + kFatSize, l.fatSectors);
  Put16(sector + kSectorsPerTrack, 1);
  Put16(sector + kHeads, 1);
  Put32(sector + kHiddenSectors, 1);
  sector[kExtendedSignature] = 0x29;
  std::memset(sector + kVolumeLabel, ' ', 11);
  std::memcpy(sector + kFileSystemType, l.fat16 ? "FAT16   " : "FAT12   ", 8);
  PutSignature(sector);
}

}  // namespace msc_format
