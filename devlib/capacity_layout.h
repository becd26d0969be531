// CapacityLayoutTable: per media type, where the logical FAT volume's
// system area lies, its boot-sector fields and its partition entry, and the
// builders of the volume's first sectors.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <span>

#include "devlib/nand_format.h"

namespace vqmp3 {

struct CapacityLayout {
  DWORD mediaType;
  DWORD sizeMegabytes;
  DWORD bootSector;  // also the partition's start and the hidden sectors
  DWORD fat1;
  DWORD fat2;
  DWORD lastSector;  // the format writes sectors 0 to this one
  BYTE sectorsPerCluster;
  WORD fatSectors;
  WORD sectorsPerTrack;
  WORD heads;
  DWORD baseSectorCount;  // before the reserved area is taken off
  BYTE startChs[3];
  BYTE partitionType;  // 1 FAT12, 6 FAT16
  BYTE endChs[3];
};

extern const std::array<CapacityLayout, MEDIA_TYPE_COUNT> CapacityLayoutTable;

inline constexpr WORD ROOT_ENTRIES = 256;
inline constexpr DWORD ROOT_SECTORS = ROOT_ENTRIES * 32 / DATA_PAGE_BYTES;
inline constexpr BYTE MEDIA_DESCRIPTOR = 0xF8;
inline constexpr DWORD FAT12_MAX_CLUSTERS = 4084;
inline constexpr DWORD FAT16_MAX_CLUSTERS = 65524;

const CapacityLayout* LayoutOf(DWORD mediaType);
constexpr bool IsFat16(const CapacityLayout& l) { return l.mediaType >= 8; }
// Rows 0 to 2 carry fixed counts; the others lose the reserved area.
constexpr bool HasFixedSectorCount(const CapacityLayout& l) { return l.mediaType < 3; }
// Rows 0 to 5 keep the total in the boot sector's 16-bit field.
constexpr bool HasShortTotal(const CapacityLayout& l) { return l.mediaType < 6; }
// First sector of the data area (after the root directory).
constexpr DWORD DataAreaSector(const CapacityLayout& l) { return l.fat2 + l.fatSectors + ROOT_SECTORS; }

// The clusters a volume of `sectorCount` sectors (counted from the boot
// sector) holds, or nothing when the system area leaves it no room, the
// count belongs to the other FAT type, or the FATs cannot hold it.
std::optional<DWORD> ClusterCount(const CapacityLayout& l, DWORD sectorCount);

// The partition's and the boot sector's sector count: a fixed count, the
// base less the reserved sectors, or the logical blocks left by the system
// blocks of the last scan; nothing when that leaves no volume of the row's
// FAT type.
std::optional<DWORD> PartitionSectorCount(const CapacityLayout& l, const MediaGeometry& g, bool fromConfiguration,
                                          DWORD reservedSectors, DWORD systemBlockCount);

using Sector = std::span<BYTE, DATA_PAGE_BYTES>;
void BuildMasterBootRecord(const CapacityLayout& l, DWORD sectorCount, Sector out);
void BuildBootSector(const CapacityLayout& l, DWORD sectorCount, Sector out);
void BuildFatFirstSector(const CapacityLayout& l, Sector out);
// Sector s of the system area as the logical format writes it.
void BuildSystemSector(const CapacityLayout& l, DWORD sectorCount, DWORD s, Sector out);

}  // namespace vqmp3
