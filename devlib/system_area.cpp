/*
 * Erases blocks and lays out the system area again, choosing blocks by the status array in the
 * media state and updating that array as it goes. A format makes its checks first, then erases,
 * writes the markers and last programs the firmware. That order counts: the erase turns
 * file-tagged blocks back into free ones, and the marker step picks its blocks from those
 * statuses. Both Fat operations that touch the flash hold the device lock while they work.
 */
#include "devlib/system_area.h"

#include "devlib/block_scan.h"
#include "devlib/block_status.h"
#include "devlib/file_list.h"
#include "devlib/firmware_program.h"
#include "devlib/reserved_area.h"

namespace vqmp3 {

namespace {

void Trace(const char* line) { OutputDebugStringA(line); }

// Erases block b; a block that does not erase is bad from now on.
bool EraseOrRetire(const Media& m, DWORD b) {
  const EraseOutcome erase = EraseOneBlock(m, b);
  if (erase.erased) return true;
  // The new status keeps later steps from erasing or marking this block again.
  m.state.blockStatus[b] = BLOCK_BAD;
  return false;
}

bool MarkedByMarkers(BYTE status, const _BinaryFilesInformation& files) {
  return status == BLOCK_FREE || IsFileStatus(status, files);
}

// The marker walk: the boot window after the CIS (three blocks to mark,
// widened by each block passed over), then the reserved area to the end.
template <typename Visit>
void WalkMarkerBlocks(const MediaScanState& s, DWORD n, const _BinaryFilesInformation& files, Visit visit) {
  DWORD passed = 0;
  DWORD b = s.cisBlock + 1;
  // With the CIS in block 1 and block 3 bad, the window starts as 2 to 4. Block 2 is visited,
  // block 3 is passed over and moves the end to 5, then 4 and 5 are visited: three blocks as
  // wanted, unless the flash ends first.
  for (; b < n && b <= s.cisBlock + BOOT_AREA_BLOCKS + passed; ++b) {
    if (MarkedByMarkers(s.blockStatus[b], files))
      visit(b);
    else
      ++passed;
  }
  // b is the first block the window did not reach. Starting from the larger of the two keeps a
  // window that ran into the reserved area from having its blocks visited twice.
  for (b = std::max(b, s.firstReservedBlock); b < n; ++b)
    if (MarkedByMarkers(s.blockStatus[b], files)) visit(b);
}

}  // namespace

DWORD ZoneZeroBlocks(DWORD mediaType) {
  if (mediaType <= 1) return 256;
  if (mediaType == 2) return 512;
  return mediaType < MEDIA_TYPE_COUNT ? PHYSICAL_BLOCKS_PER_ZONE : 0;
}

bool EraseZoneZero(const Media& m) {
  const MediaGeometry* g = m.geometry();
  if (!g) return false;
  const DWORD zone = std::min(ZoneZeroBlocks(m.state.mediaType), g->physicalBlocks);
  for (DWORD b = 0; b < zone; ++b) {
    if (m.state.blockStatus[b] != BLOCK_FREE) continue;
    (void)EraseOrRetire(m, b);
    m.host.addProgress(PROGRESS_MAX / zone);
  }
  // Blocks that failed to erase are retired, not reported, so true does not mean that every erase
  // worked.
  return true;
}

void EraseDataArea(const Media& m) {
  const MediaGeometry* g = m.geometry();
  m.host.setPercentage(0.0);
  const DWORD n = g ? g->physicalBlocks : 0;
  const DWORD zone = ZoneZeroBlocks(m.state.mediaType);
  // Media types with a single zone, such as 3 and 4, have no blocks beyond it and finish here. So
  // does an unknown type, where both numbers are 0. Type 5 goes on with blocks 1024 to 2047.
  if (zone >= n) {
    m.host.setPercentage(PROGRESS_MAX);
    return;
  }
  for (DWORD b = zone; b < n; ++b) {
    if (m.state.blockStatus[b] == BLOCK_FREE && !EraseOrRetire(m, b)) Trace(BAD_BLOCK_ERASE_TRACE);
    m.host.setPercentage(b * PROGRESS_MAX / n);
  }
}

void EraseSystemArea(const Media& m, const _BinaryFilesInformation& files) {
  const MediaGeometry* g = m.geometry();
  if (!g) return;
  const DWORD n = g->physicalBlocks;
  const DWORD first = m.state.cisBlock + 1;
  // Also keeps the divisor of the step below from being 0.
  if (first >= n) return;
  const double step = PROGRESS_MAX / (n - first);
  for (DWORD b = first; b < n; ++b) {
    const BYTE status = m.state.blockStatus[b];
    if (status != BLOCK_FREE && !IsFileStatus(status, files)) continue;
    // A file-tagged block loses its tag only once it is really erased; a failed one has just been
    // marked bad and must stay so.
    if (EraseOrRetire(m, b)) m.state.blockStatus[b] = BLOCK_FREE;
    m.host.addProgress(step);
  }
}

bool WriteSystemMarkers(const Media& m, const _BinaryFilesInformation& files) {
  MediaScanState& s = m.state;
  const MediaGeometry* g = m.geometry();
  const std::optional<std::size_t> boot = FileIndex(files, files.bootManagerFileNumber);
  if (!g || !boot) return false;
  PageBuffer ones(BlockDataBytes(*g));
  if (!ones) return false;
  // Programming 0xFF changes no NAND cell, so the data areas stay erased and only the redundant
  // bytes that WritePages forms are written.
  std::fill(ones.data(), ones.data() + ones.size(), BYTE{0xFF});
  if (!TagSystemBlocks(s, files)) return false;

  const DWORD n = g->physicalBlocks;
  DWORD toMark = 0;
  // Counts first, so that each written block can add an equal share of the progress. The second
  // walk changes a block's status only after that block was chosen, so it does not disturb the
  // choice of later ones, and toMark is at least 1 wherever it divides.
  WalkMarkerBlocks(s, n, files, [&](DWORD) { ++toMark; });
  const BYTE bootStatus = StatusFromTag(files.fileTag[*boot]);
  bool written = true;
  NandRow row = RowOf(s);
  WalkMarkerBlocks(s, n, files, [&](DWORD b) {
    // The walk cannot be stopped from here; after a failed write the remaining visits just return.
    if (!written) return;
    // A free block reached by the widened boot window joins the boot area.
    if (s.blockStatus[b] == BLOCK_FREE) s.blockStatus[b] = bootStatus;
    PageForm form;
    form.marker = true;
    form.blockStatus = s.blockStatus[b];
    written = WritePages(m.link(), row, ones.span(), g->pagesPerBlock, BlockAddress(*g, b), g->rawPageSize,
                         g->dataPageSize, form, &files);
    if (written) m.host.addProgress(PROGRESS_MAX / toMark);
  });
  m.host.setPercentage(PROGRESS_MAX);
  return written;
}

UCHAR FatPrepareSupported(UCHAR row) {
  // A media number the table does not hold is served by none of these operations.
  const MediaKindRow* kind = MediaKindOf(row);
  return kind && kind->kind != MEDIA_KIND_MMC ? 1 : 0;
}

PROGRAM_MEDIA_STATUS FatEraseDataArea(const Media& m, const ULONG* mediaTypes, UCHAR row, HANDLE event) {
  m.host.setPhase(PHASE_BLOCK_ERASE, 0.0, event);
  const MediaKindRow* kind = MediaKindOf(row);
  if (!kind || !mediaTypes || mediaTypes[row] >= MEDIA_TYPE_COUNT) return PROGRAM_MEDIA_WRONG_MEDIA;
  if (kind->kind == MEDIA_KIND_MMC) return PROGRAM_MEDIA_SUCCESS;
  // A status serves as the condition here: a nonzero one ends the call, zero goes on.
  if (const PROGRAM_MEDIA_STATUS scan = CheckScanned(m.state, mediaTypes[row])) return scan;
  DeviceLockScope lock(m.host);
  EraseDataArea(m);
  m.host.setPhase(PHASE_BLOCK_ERASE, PROGRESS_MAX, event);
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS FatFormatEx(const Media& m, const ULONG* mediaTypes, UCHAR row, int programFiles,
                                 UCHAR* const* images, const ULONG* imageSizes, UCHAR* const* prefixes,
                                 const ULONG* prefixSizes, const _BinaryFilesInformation* files, HANDLE event) {
  if (!IsNandRow(row) || !mediaTypes || mediaTypes[row] >= MEDIA_TYPE_COUNT) return PROGRAM_MEDIA_WRONG_MEDIA;
  const DWORD type = mediaTypes[row];
  DeviceLockScope lock(m.host);
  if (const PROGRAM_MEDIA_STATUS list = CheckFirmwareList(files)) return list;
  if (const PROGRAM_MEDIA_STATUS scan = CheckScanned(m.state, type)) return scan;
  PreparedImages prepared;
  // Without files to program, prepared stays empty, but the fit check below still runs.
  if (programFiles) {
    if (const PROGRAM_MEDIA_STATUS status =
            PrepareImages(type, images, imageSizes, prefixes, prefixSizes, *files, prepared))
      return status;
  }
  // Checked before anything is erased: the player must never be left
  // without firmware because the new layout cannot hold it.
  if (const PROGRAM_MEDIA_STATUS fit = CheckImagesFit(m.state, type, prepared, *files)) return fit;
  DWORD version = 0;
  // A player that does not answer is found here, before the first erase.
  if (!m.host.readDeviceVersion(version)) return PROGRAM_MEDIA_NO_ANSWER;

  m.host.setPhase(PHASE_SYSTEM_ERASE, 0.0, event);
  EraseSystemArea(m, *files);
  m.host.setPhase(PHASE_SYSTEM_ERASE, PROGRESS_MAX, event);

  m.host.setPhase(PHASE_SYSTEM_MARKERS, 0.0, event);
  if (!WriteSystemMarkers(m, *files)) return PROGRAM_MEDIA_ERASE_FAILED;
  m.host.setPhase(PHASE_SYSTEM_MARKERS, PROGRESS_MAX, event);

  if (programFiles) {
    m.host.setPhase(PHASE_FIRMWARE, 0.0, event);
    DWORD position = 0;
    if (!ProgramFiles(m, prepared, *files, PositionFloor::AtLeast100, position)) return PROGRAM_MEDIA_WRITE_FAILED;
    m.host.setPhase(PHASE_FIRMWARE, PROGRESS_MAX, event);
  }
  return PROGRAM_MEDIA_SUCCESS;
}

}  // namespace vqmp3
