/*
 * Plans the volume from the scan state first, then erases zone 0 and writes the CIS and the
 * opening sectors into it. The block status table steers the work: a free block is found there,
 * claimed by changing its status before it is written, and marked bad when a page does not read
 * back. A completed scan for the same media type must therefore come first. The CIS is placed
 * before the sectors, and the device lock is held from the scan check to the end.
 */
#include "devlib/logical_format.h"

#include <cstring>

#include "devlib/block_scan.h"
#include "devlib/block_status.h"
#include "devlib/capacity_layout.h"
#include "devlib/reserved_area.h"
#include "devlib/system_area.h"

namespace vqmp3 {

namespace {

// The first block of zone 0 whose status is one of the two given.
std::optional<DWORD> FirstInZoneZero(const MediaScanState& s, BYTE status, BYTE other) {
  // The table can hold fewer blocks than a full zone, so the smaller count keeps the search inside
  // it.
  const DWORD zone = std::min(ZoneZeroBlocks(s.mediaType), s.blockCount);
  for (DWORD b = 0; b < zone; ++b)
    if (s.blockStatus[b] == status || s.blockStatus[b] == other) return b;
  return std::nullopt;
}

bool WriteCis(const Media& m, const MediaGeometry& g, std::span<BYTE, DATA_PAGE_BYTES> sector) {
  MediaScanState& s = m.state;
  // A block already marked as CIS is as good as a free one; whichever has the lower number is
  // taken.
  const std::optional<DWORD> cis = FirstInZoneZero(s, BLOCK_CIS, BLOCK_FREE);
  if (!cis) return false;
  s.blockStatus[*cis] = BLOCK_CIS;
  s.cisBlock = *cis;
  if (!EraseOneBlock(m, *cis).erased) return false;
  m.host.addProgress(1.0);
  BuildCisData(sector);
  NandRow row = RowOf(s);
  if (!WriteDataPage(m.link(), row, sector, PageAddress(g, *cis, 0), g.rawPageSize, g.dataPageSize, NO_LOGICAL_BLOCK))
    return false;
  m.host.addProgress(1.0);
  return true;
}

// Retires a block that did not read back what was written.
bool RetireBlock(const Media& m, const MediaGeometry& g, DWORD block) {
  const EraseOutcome erase = EraseOneBlock(m, block);
  if (erase.exchanged && !erase.erased) return false;
  m.state.blockStatus[block] = BLOCK_BAD;
  // Pages written earlier still carry the logical block number; zeroing them keeps this block from
  // passing for the copy that is written next.
  return InvalidateBlock(m, block, g.pagesPerBlock);
}

}  // namespace

std::optional<DWORD> LogicalVolumeSectors(const MediaScanState& s, bool fromConfiguration) {
  const MediaGeometry* g = GeometryOf(s.mediaType);
  const CapacityLayout* l = LayoutOf(s.mediaType);
  if (!g || !l) return std::nullopt;
  // Multiplied in 64 bits so that the check below sees an overflow: 0x8000000 blocks of 32 pages
  // would wrap to 0 in 32 bits.
  const ULONGLONG reservedSectors =
      fromConfiguration ? ULONGLONG{ReadReservedBlocks(DATA_PAGE_BYTES, g->pagesPerBlock)} * g->pagesPerBlock : 0;
  if (reservedSectors > 0xFFFFFFFF) return std::nullopt;
  return PartitionSectorCount(*l, *g, fromConfiguration, static_cast<DWORD>(reservedSectors), s.systemBlockCount);
}

bool WriteLogicalFormat(const Media& m, DWORD sectorCount) {
  MediaScanState& s = m.state;
  const MediaGeometry* g = m.geometry();
  const CapacityLayout* l = LayoutOf(s.mediaType);
  if (!g || !l) return false;
  PageBuffer sectorBuffer(BlockDataBytes(*g));
  PageBuffer readBack(RAW_PAGE_BYTES);
  if (!sectorBuffer || !readBack) return false;
  const std::span<BYTE, DATA_PAGE_BYTES> sector(sectorBuffer.data(), DATA_PAGE_BYTES);
  if (!WriteCis(m, *g, sector)) return false;

  const DWORD p = g->pagesPerBlock;
  const double step = PROGRESS_MAX / (l->lastSector + 2);
  NandRow row = RowOf(s);
  DWORD block = 0;
  for (DWORD sec = 0; sec <= l->lastSector;) {
    // Each logical block gets its own physical block when its first sector comes up. With 32 pages
    // per block, sector 37 is page 5 of logical block 1, in the block claimed at sector 32.
    if (sec % p == 0) {
      const std::optional<DWORD> free = FirstInZoneZero(s, BLOCK_FREE, BLOCK_FREE);
      if (!free) return false;
      block = *free;
      s.blockStatus[block] = BLOCK_LOGICAL;
    }
    BuildSystemSector(*l, sectorCount, sec, sector);
    const DWORD address = PageAddress(*g, block, sec % p);
    const WORD logicalBlock = static_cast<WORD>(sec / p);
    if (!WriteDataPage(m.link(), row, sector, address, g->rawPageSize, g->dataPageSize, logicalBlock)) return false;
    if (!ReadPages(m.link(), row, readBack.span(), 1, address, g->rawPageSize, g->rawPageSize)) return false;
    m.host.addProgress(step);
    // Only the data bytes are compared, not the redundant area. Every retry uses up one free
    // block, so a run of bad blocks ends in failure when the zone has none left.
    if (std::memcmp(readBack.data(), sector.data(), DATA_PAGE_BYTES) != 0) {
      if (!RetireBlock(m, *g, block)) return false;
      sec -= sec % p;  // the whole logical block again, in the next free block
      continue;
    }
    ++sec;
  }
  return true;
}

PROGRAM_MEDIA_STATUS QuickFormatVqmp(const Media& m, const ULONG* mediaTypes, UCHAR row, int fromConfiguration,
                                     HANDLE event) {
  // The order matters: the row is checked before it indexes mediaTypes, and the type before it
  // selects a geometry.
  if (!IsNandRow(row) || !mediaTypes || mediaTypes[row] >= MEDIA_TYPE_COUNT) return PROGRAM_MEDIA_WRONG_MEDIA;
  // Their 256-byte pages have no data-page form here; nothing is erased for them.
  if (mediaTypes[row] < FIRST_FORMATTABLE_MEDIA_TYPE) return PROGRAM_MEDIA_WRONG_MEDIA;
  DeviceLockScope lock(m.host);
  if (const PROGRAM_MEDIA_STATUS scan = CheckScanned(m.state, mediaTypes[row])) return scan;
  // A volume that cannot be described is refused before anything is erased.
  const std::optional<DWORD> sectors = LogicalVolumeSectors(m.state, fromConfiguration != 0);
  if (!sectors) return PROGRAM_MEDIA_ERASE_FAILED;
  DWORD version = 0;
  // The version itself is not used; the call makes sure that the device answers before anything is
  // erased.
  if (!m.host.readDeviceVersion(version)) return PROGRAM_MEDIA_NO_ANSWER;
  m.host.setPhase(PHASE_BLOCK_ERASE, 0.0, event);
  if (!EraseZoneZero(m)) return PROGRAM_MEDIA_ERASE_FAILED;
  m.host.setPhase(PHASE_BLOCK_ERASE, PROGRESS_MAX, event);
  m.host.setPhase(PHASE_LOGICAL_FORMAT, 0.0, event);
  if (!WriteLogicalFormat(m, *sectors)) return PROGRAM_MEDIA_ERASE_FAILED;
  m.host.setPhase(PHASE_LOGICAL_FORMAT, PROGRESS_MAX, event);
  PROGRAM_MEDIA_STATUS status = PROGRAM_MEDIA_SUCCESS;
  // Set after all sectors have been verified. A failure here is still reported as a failed erase,
  // but the progress reaches its maximum.
  if (!m.host.setFormatStatus(1)) status = PROGRAM_MEDIA_ERASE_FAILED;
  m.host.setPhase(PHASE_LOGICAL_FORMAT, PROGRESS_MAX, event);
  return status;
}

}  // namespace vqmp3
