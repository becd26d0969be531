/*
 * Lays out a volume from a row of the capacity table and builds its sectors one at a time.
 * TableLayoutFits must accept the disk first. ApplyLayout then copies the row's sector numbers
 * into the drive record, and BuildTableSector compares each sector number with them to decide what
 * to build. It takes the field values from capacityIndex, so the applied row and the index must be
 * the same.
 */
#include "utilities/msc_format/table_layout.h"

#include <algorithm>
#include <cstring>

#include "utilities/msc_format/drive_info.h"
#include "utilities/msc_format/sector_fields.h"

namespace msc_format {

const vqmp3::CapacityLayout* TableRow(DWORD capacityIndex) {
  // Index 0 is table row 3 and index 32 is row 35.
  return capacityIndex <= kCapacityIndexMax ? vqmp3::LayoutOf(capacityIndex + 3) : nullptr;
}

bool TableLayoutFits(DWORD capacityIndex, DWORD totalSectors) {
  const vqmp3::CapacityLayout* row = TableRow(capacityIndex);
  // Sectors count from 0, so a disk must have at least lastSector + 1 of them.
  if (!row || totalSectors <= row->lastSector) return false;
  // The volume runs from its boot sector to the end of the disk, not just to lastSector, which is
  // where the formatter stops writing.
  const DWORD count = totalSectors - row->bootSector;
  if (vqmp3::HasShortTotal(*row) && count > 0xFFFF) return false;
  return vqmp3::ClusterCount(*row, count).has_value();
}

}  // namespace msc_format

using msc_format::Put16;
using msc_format::Put32;

/* CDriveInfo::IsFat12Index (msc_format) */
BOOL CDriveInfo::IsFat12Index(DWORD index) { return index <= 4; }

/* CDriveInfo::ApplyLayout (msc_format) */
void CDriveInfo::ApplyLayout(DWORD index) {
  const vqmp3::CapacityLayout* row = msc_format::TableRow(index);
  // The previous sector numbers stay in place when the index has no row.
  if (!row) return;
  bootSector = row->bootSector;
  fat1Sector = row->fat1;
  fat2Sector = row->fat2;
  lastSector = row->lastSector;
}

/* CDriveInfo::FillPartitionEntry (msc_format) */
void CDriveInfo::FillPartitionEntry(DWORD index, BYTE* sector) const {
  const vqmp3::CapacityLayout* row = msc_format::TableRow(index);
  if (!row) return;
  BYTE* entry = sector + msc_format::kPartitionEntry;
  std::copy(row->startChs, row->startChs + 3, entry + 1);
  entry[4] = row->partitionType;
  std::copy(row->endChs, row->endChs + 3, entry + 5);
  Put32(entry + 8, row->bootSector);
  // The same count goes into the boot sector, so partition and volume end together.
  Put32(entry + 12, totalSectors - row->bootSector);
}

/* CDriveInfo::FillBootSectorFields (msc_format) */
void CDriveInfo::FillBootSectorFields(DWORD index, BYTE* sector) const {
  const vqmp3::CapacityLayout* row = msc_format::TableRow(index);
  if (!row) return;
  sector[msc_format::kSectorsPerCluster] = row->sectorsPerCluster;
  Put16(sector + msc_format::kFatSize, row->fatSectors);
  Put16(sector + msc_format::kSectorsPerTrack, row->sectorsPerTrack);
  Put16(sector + msc_format::kHeads, row->heads);
  Put32(sector + msc_format::kHiddenSectors, row->bootSector);
  const DWORD count = totalSectors - row->bootSector;
  // Index 2 is 32 MB, or 65,536 sectors, and the sectors before the boot sector bring the count
  // down to 16 bits. Index 4 has about 131,072 and needs the wide field.
  if (index <= 2)
    Put16(sector + msc_format::kTotalSectors16, count);
  else
    Put32(sector + msc_format::kTotalSectors32, count);
}

void CDriveInfo::BuildTableSector(DWORD s, BYTE* sector) const {
  using namespace msc_format;
  // Sectors that match no case below stay zero, which gives empty FAT sectors and an empty root
  // directory.
  std::memset(sector, 0, kSectorBytes);
  if (s == 0) {
    sector[kPartitionEntry] = 0x80;
    FillPartitionEntry(capacityIndex, sector);
    PutSignature(sector);
  } else if (s == bootSector) {
    sector[0] = 0xE9;
    std::memset(sector + 3, ' ', 8);
    Put16(sector + kBytesPerSector, kSectorBytes);
    Put16(sector + kReservedSectors, 1);
    sector[kFatCount] = 2;
    Put16(sector + kRootEntries, 256);
    sector[kMediaDescriptor] = 0xF8;
    std::memcpy(sector + kFileSystemType, IsFat12Index(capacityIndex) ? "FAT12   " : "FAT16   ", 8);
    FillBootSectorFields(capacityIndex, sector);
    PutSignature(sector);
  } else if (s == fat1Sector || s == fat2Sector) {
    // FAT12's fourth byte stays 0.
    PutFatHead(sector, !IsFat12Index(capacityIndex));
  }
}
