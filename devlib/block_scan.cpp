/*
 * Builds the table that gives each physical block one status byte, working from redundant-area
 * data read off the flash. BuildBlockStatus handles phase and progress around ScanBlockStatus,
 * which reads all block information, picks the CIS block, classifies the rest and then measures
 * the reserved area. IdentifyFirmwareBlocks and TagSystemBlocks refine a table that is already
 * built, the first from markers on the flash, the second from the file list alone. Everything is
 * kept in the shared MediaScanState, whose scanned flag CheckScanned tests before the table is
 * used.
 */
#include "devlib/block_scan.h"

#include <cstring>
#include <vector>

#include "devlib/block_status.h"
#include "devlib/file_list.h"
#include "devlib/reserved_area.h"

namespace vqmp3 {

namespace {

// Pages lie in ioBuffer at a stride of RAW_PAGE_BYTES, data first, so the redundant bytes start
// DATA_PAGE_BYTES into each.
const BYTE* RedundantOfPage(const MediaScanState& s, DWORD page) {
  return s.ioBuffer + std::size_t{page} * RAW_PAGE_BYTES + DATA_PAGE_BYTES;
}

// Blocks before the CIS are invalid: erased, then written all zero so that
// no reader takes them for good blocks.
bool InvalidateLeadingBlock(const Media& m, DWORD block) {
  const EraseOutcome erase = EraseOneBlock(m, block);
  if (erase.exchanged && !erase.erased) return false;
  m.state.blockStatus[block] = BLOCK_BAD;
  return InvalidateBlock(m, block, m.geometry()->pagesPerBlock);
}

// systemBlockCount, firstReservedBlock and goodBlocksAfterCis from the table.
void MeasureReservedArea(MediaScanState& s, const MediaGeometry& g) {
  const DWORD n = g.physicalBlocks;
  s.systemBlockCount = 0;
  // Counts down from the last block and stops at the first free one, passing over bad blocks;
  // system blocks below that free block are not counted.
  for (DWORD b = n; b-- > 0;) {
    if (s.blockStatus[b] == BLOCK_FREE) break;
    if (s.blockStatus[b] == BLOCK_SYSTEM) ++s.systemBlockCount;
  }
  const DWORD reserved = ReadReservedBlocks(DATA_PAGE_BYTES, g.pagesPerBlock);
  s.firstReservedBlock = n - 1;
  DWORD good = 0;
  // Finds the block at which enough good blocks lie from there to the end. With 3 reserved and n-1
  // free, n-2 bad, n-3 system and n-4 free, the result is n-4. It stays n-1 when nothing is
  // reserved or too few good blocks exist.
  for (DWORD b = n - 1; b >= 1 && reserved != 0; --b) {
    const BYTE status = s.blockStatus[b];
    if (status == BLOCK_FREE || status == BLOCK_SYSTEM) ++good;
    if (good == reserved) {
      s.firstReservedBlock = b;
      break;
    }
  }
  s.goodBlocksAfterCis = 0;
  for (DWORD b = s.cisBlock + 1; b < n; ++b)
    if (s.blockStatus[b] == BLOCK_FREE || s.blockStatus[b] == BLOCK_SYSTEM) ++s.goodBlocksAfterCis;
}

}  // namespace

bool FileListUsable(const _BinaryFilesInformation* files) { return files && FileCount(*files).has_value(); }

// The 'P' tag maps to BLOCK_SYSTEM, so a list holding it also matches system blocks not assigned
// to a file. Tag 2 matches status 6.
bool IsFileStatus(BYTE status, const _BinaryFilesInformation& files) {
  const std::optional<ULONG> count = FileCount(files);
  if (!count) return false;
  for (ULONG k = 0; k < *count; ++k)
    if (StatusFromTag(files.fileTag[k]) == status) return true;
  return false;
}

// Either page's marker is enough here, whereas IdentifyFirmwareBlocks requires both. A block that
// fails this test is entered as bad by the scan.
bool IsSystemBlock(const BlockInfo& info, const _BinaryFilesInformation& files) {
  if (info.blockStatus != 0) return false;
  if (info.address[0] == SYSTEM_MARKER_PAGE0[0] && info.address[1] == SYSTEM_MARKER_PAGE0[1]) return true;
  return info.address[0] == SYSTEM_MARKER_PAGE1 && HasFileTag(files, info.address[1]);
}

// Clearing the pointers makes a repeated call harmless, and clearing scanned makes CheckScanned
// refuse the state.
void FreeMediaBuffers(MediaScanState& s) {
  if (s.ioBuffer) VirtualFree(s.ioBuffer, 0, MEM_RELEASE);
  if (s.blockStatus) VirtualFree(s.blockStatus, 0, MEM_RELEASE);
  s.ioBuffer = nullptr;
  s.ioBufferSize = 0;
  s.blockStatus = nullptr;
  s.blockCount = 0;
  s.scanned = false;
}

PROGRAM_MEDIA_STATUS CheckScanned(const MediaScanState& s, DWORD mediaType) {
  if (!s.scanned || !s.blockStatus || !s.ioBuffer) return PROGRAM_MEDIA_NO_ANSWER;
  if (s.mediaType != mediaType) return PROGRAM_MEDIA_WRONG_MEDIA;
  return PROGRAM_MEDIA_SUCCESS;
}

bool ScanBlockStatus(const Media& m, DWORD mediaType, UCHAR row, const _BinaryFilesInformation* files) {
  MediaScanState& s = m.state;
  if (row != NAND_MEDIA_ROW || !FileListUsable(files)) return false;
  const ULONG phase = m.host.phase();
  // Cleared first and set again only after the last step, so a scan that fails midway leaves a
  // table CheckScanned refuses. The argument check above returns earlier and leaves a previous
  // scan valid.
  s.scanned = false;
  s.mediaType = mediaType;
  s.systemBlockCount = 0;
  const MediaGeometry* g = GeometryOf(mediaType);
  // The later operations refuse such a type themselves.
  if (!g) return true;
  FreeMediaBuffers(s);

  const DWORD n = g->physicalBlocks;
  PageBuffer io(BlockRawBytes(*g));
  PageBuffer table(n);
  // The whole flash's block information is read before anything is erased,
  // so that a flash without a CIS candidate is left as it is.
  PageBuffer infos(std::size_t{n} * BLOCK_INFO_BYTES);
  if (!io || !table || !infos) return false;
  // The state takes over the buffers only once all three allocations have succeeded.
  s.ioBufferSize = io.size();
  s.ioBuffer = io.release();
  s.blockCount = n;
  s.blockStatus = table.release();

  const NandRow nandRow = RowOf(s);
  // The last batch may be short: 1000 blocks are read as 256, 256, 256 and 232.
  for (DWORD first = 0; first < n; first += SCAN_BATCH_BLOCKS) {
    const DWORD count = std::min(SCAN_BATCH_BLOCKS, n - first);
    const std::span<BYTE> into = infos.span().subspan(std::size_t{first} * BLOCK_INFO_BYTES);
    if (!ReadBlockInfo(m.link(), nandRow, into, count, BlockAddress(*g, first), g->rawPageSize, g->pagesPerBlock,
                       g->dataPageSize))
      return false;
  }
  const auto info = [&](DWORD b) {
    BlockInfo i;
    std::memcpy(&i, infos.data() + std::size_t{b} * BLOCK_INFO_BYTES, sizeof i);
    return i;
  };

  // The first block with good block status and valid data status becomes the CIS; cis == n means
  // none was found.
  DWORD cis = n;
  for (DWORD b = 0; b < n && cis == n; ++b) {
    const BlockInfo i = info(b);
    if (IsBlockStatusGood(i.blockStatus) && IsDataStatusValid(i.dataStatus)) cis = b;
  }
  if (cis == n) return false;

  const double step = PROGRESS_MAX / n;
  for (DWORD b = 0; b < n; ++b) {
    const BlockInfo i = info(b);
    if (b < cis) {
      if (!InvalidateLeadingBlock(m, b)) return false;
    } else if (b == cis) {
      s.blockStatus[b] = BLOCK_CIS;
      s.cisBlock = b;
    } else if (IsBlockStatusGood(i.blockStatus)) {
      s.blockStatus[b] = BLOCK_FREE;
    } else {
      s.blockStatus[b] = IsSystemBlock(i, *files) ? BLOCK_SYSTEM : BLOCK_BAD;
    }
    // The n steps add up to PROGRESS_MAX, but only if the phase was already PHASE_BLOCK_SCAN on
    // entry, as BuildBlockStatus arranges.
    if (phase == PHASE_BLOCK_SCAN) m.host.addProgress(step);
  }
  // Must run before any file tags are applied, because it counts only BLOCK_FREE and BLOCK_SYSTEM
  // as good.
  MeasureReservedArea(s, *g);
  s.scanned = true;
  return true;
}

void IdentifyFirmwareBlocks(const Media& m, const _BinaryFilesInformation& files) {
  MediaScanState& s = m.state;
  const MediaGeometry* g = m.geometry();
  const std::optional<ULONG> count = FileCount(files);
  if (!g || !s.scanned || !count) return;
  NandRow row = RowOf(s);
  for (DWORD b = s.cisBlock + 1; b < g->physicalBlocks; ++b) {
    if (s.blockStatus[b] != BLOCK_SYSTEM) continue;
    // Both pages land in ioBuffer, replacing its contents. A block that can't be read simply stays
    // BLOCK_SYSTEM.
    if (!ReadPages(m.link(), row, {}, 2, BlockAddress(*g, b), g->rawPageSize, 0)) continue;
    const BYTE* page0 = RedundantOfPage(s, 0);
    const BYTE* page1 = RedundantOfPage(s, 1);
    if (page0[RA_ADDRESS_1] != SYSTEM_MARKER_PAGE0[0] || page0[RA_ADDRESS_1 + 1] != SYSTEM_MARKER_PAGE0[1] ||
        page1[RA_ADDRESS_1] != SYSTEM_MARKER_PAGE1)
      continue;
    for (ULONG k = 0; k < *count; ++k)
      if (page1[RA_ADDRESS_1 + 1] == files.fileTag[k]) s.blockStatus[b] = StatusFromTag(files.fileTag[k]);
  }
}

bool ScanFirmwareBlocks(const Media& m, DWORD mediaType, UCHAR row, const _BinaryFilesInformation* files) {
  if (!ScanBlockStatus(m, mediaType, row, files)) return false;
  // Dereferencing files is valid here because the scan fails for a null list. For an unknown media
  // type the scan succeeds without a table, and this call returns at once.
  IdentifyFirmwareBlocks(m, *files);
  return true;
}

bool TagSystemBlocks(MediaScanState& s, const _BinaryFilesInformation& files) {
  const std::optional<std::size_t> boot = FileIndex(files, files.bootManagerFileNumber);
  const MediaGeometry* g = GeometryOf(s.mediaType);
  if (!boot || !g || !s.blockStatus) return false;
  const DWORD n = g->physicalBlocks;
  const BYTE bootStatus = StatusFromTag(files.fileTag[*boot]);
  DWORD tagged = 0;
  // Bad blocks don't use up the quota: with the CIS at 0 and block 2 bad, blocks 1, 3, 4 and so on
  // are tagged until BOOT_AREA_BLOCKS is reached.
  for (DWORD b = s.cisBlock + 1; b < n && tagged < BOOT_AREA_BLOCKS; ++b) {
    if (s.blockStatus[b] == BLOCK_BAD) continue;
    s.blockStatus[b] = bootStatus;
    ++tagged;
  }
  // Runs second, so where the two areas overlap the reserved area's status wins.
  for (DWORD b = s.firstReservedBlock; b < n; ++b)
    if (s.blockStatus[b] != BLOCK_BAD) s.blockStatus[b] = BLOCK_SYSTEM;
  return true;
}

PROGRAM_MEDIA_STATUS BuildBlockStatus(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                      const _BinaryFilesInformation* files, HANDLE event) {
  const MediaKindRow* kind = MediaKindOf(row);
  if (!kind || !mediaTypes) return PROGRAM_MEDIA_NO_ANSWER;
  // A memory card needs no block table, so this succeeds without touching the scan state.
  if (kind->kind == MEDIA_KIND_MMC) return PROGRAM_MEDIA_SUCCESS;
  const ULONG phase = m.host.phase();
  // The phase moves on only from PHASE_INITIALISING; an operation in another phase keeps its own
  // phase and percentage.
  if (phase == PHASE_INITIALISING) m.host.setPhase(PHASE_BLOCK_SCAN, 0.0, event);
  if (!ScanBlockStatus(m, mediaTypes[row], row, files)) return PROGRAM_MEDIA_NO_ANSWER;
  if (phase == PHASE_INITIALISING) m.host.setPhase(PHASE_BLOCK_SCAN, PROGRESS_MAX, event);
  return PROGRAM_MEDIA_SUCCESS;
}

}  // namespace vqmp3
