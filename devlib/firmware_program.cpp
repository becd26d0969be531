/*
 * Prepares firmware files as images, programs them into the blocks of the media and reads versions
 * back from media or files. ProgramVqmpMedia goes through its checks and builds the images in
 * memory first, then ProgramFiles writes the copies and EraseRemainingReserved relabels the
 * firmware blocks left behind them. These steps share the block table in MediaScanState: it
 * decides which blocks may be taken and is updated as they are erased, written or retired, so it
 * must describe the media at hand before programming starts. GetFirmwareVersion makes its own
 * scan; GetFileVersion needs no device at all.
 */
#include "devlib/firmware_program.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "devlib/block_scan.h"
#include "devlib/block_status.h"
#include "devlib/file_list.h"
#include "devlib/firmware_image.h"
#include "devlib/reserved_area.h"

namespace vqmp3 {

namespace {

BYTE FileStatus(const _BinaryFilesInformation& files, std::size_t k) { return StatusFromTag(files.fileTag[k]); }

// A null size array means that no file has a prefix.
ULONG PrefixSize(const ULONG* prefixSizes, std::size_t k) { return prefixSizes ? prefixSizes[k] : 0; }

PROGRAM_MEDIA_STATUS PrepareSRecordImage(DWORD mediaType, std::string_view text, const BYTE* prefix, ULONG prefixSize,
                                         PreparedImage& out) {
  if (prefixSize && !prefix) return PROGRAM_MEDIA_IMAGE_ERROR;
  // The sum is widened to 64 bits before the addition, so a large text and prefix cannot wrap it.
  const ULONGLONG bufferSize = ImageBlockBytes(mediaType, ULONGLONG{text.size()} + prefixSize) * 3;
  out.buffer = PageBuffer(bufferSize);
  if (!out.buffer) return PROGRAM_MEDIA_OUT_OF_MEMORY;
  const std::span<BYTE> buffer = out.buffer.span();
  // Room behind the stream for the end marker and the boot header.
  constexpr std::size_t kTail = sizeof END_MARKER + BOOT_HEADER_BYTES;
  // This test has to come before the subspan below, whose length would otherwise wrap below zero.
  if (buffer.size() < prefixSize + kTail) return PROGRAM_MEDIA_IMAGE_ERROR;
  std::size_t length = 0;
  // The stream is parsed straight to its final place, behind the room kept for the prefix.
  if (!ParseSRecords(text, buffer.subspan(prefixSize, buffer.size() - prefixSize - kTail), length))
    return PROGRAM_MEDIA_IMAGE_ERROR;
  if (!ReadSRecordVersion(text, out.first, out.second)) return PROGRAM_MEDIA_IMAGE_ERROR;
  if (prefixSize) std::memcpy(buffer.data(), prefix, prefixSize);
  // Only the prefix is swapped. A prefix that is no multiple of 3 bytes is refused here.
  if (!SwapWordBytes(buffer.first(prefixSize))) return PROGRAM_MEDIA_IMAGE_ERROR;
  length += prefixSize;
  std::memcpy(buffer.data() + length, END_MARKER, sizeof END_MARKER);
  length += sizeof END_MARKER;
  // The boot header comes last because its sum and its one-bit shift cover prefix, stream and end
  // marker together. One record of 3 data bytes without a prefix gives 6 + 3 + 6 = 15 bytes, and
  // 24 with the header.
  if (!AddBootHeader(buffer, length)) return PROGRAM_MEDIA_IMAGE_ERROR;
  out.size = length;
  return PROGRAM_MEDIA_SUCCESS;
}

// 510 image bytes to each 512-byte sector; the last two bytes stay 0.
PROGRAM_MEDIA_STATUS PrepareRawImage(DWORD mediaType, std::span<const BYTE> image, ULONG prefixSize,
                                     PreparedImage& out) {
  out.buffer = PageBuffer(ImageBlockBytes(mediaType, ULONGLONG{image.size()} + prefixSize));
  if (!out.buffer) return PROGRAM_MEDIA_OUT_OF_MEMORY;
  ReadRawImageVersion(image, out.first, out.second);
  // An image of 1000 bytes puts 510 at offset 0 and the remaining 490 at offset 512.
  for (std::size_t at = 0, sector = 0; at < image.size(); at += PAYLOAD_BYTES_PER_SECTOR, ++sector)
    std::memcpy(out.buffer.data() + sector * DATA_PAGE_BYTES, image.data() + at,
                std::min<std::size_t>(PAYLOAD_BYTES_PER_SECTOR, image.size() - at));
  out.size = PayloadSectorBytes(image.size());
  return PROGRAM_MEDIA_SUCCESS;
}

// Both divisors must be non-zero: CheckFirmwareList refuses an empty list, and the caller reports
// only from inside its block loop. The shares are whole numbers: with 2 files `share` is 25, and
// block 3 of 10 adds 75 / 10 = 7 to it.
void SetWritingProgress(const Media& m, BYTE status, DWORD fileCount, DWORD block, DWORD blocks) {
  const DWORD share = 50 / fileCount;
  const double value = (status - BLOCK_SYSTEM) * PROGRESS_MAX / fileCount + share * block / blocks + share;
  m.host.setPercentage(std::min(value, PROGRESS_MAX));
}

// The first block at or above the reserved area that carries `status`.
std::optional<DWORD> FirstReservedOf(const MediaScanState& s, DWORD n, BYTE status) {
  // A block of the same status below the reserved area is not found, so the version pages are tied
  // to the reserved copy.
  for (DWORD b = s.firstReservedBlock; b < n; ++b)
    if (s.blockStatus[b] == status) return b;
  return std::nullopt;
}

}  // namespace

// The gate for the programming path: after it, fileCount is between 1 and the number of slots, and
// the later steps index and divide by it without checking again.
PROGRAM_MEDIA_STATUS CheckFirmwareList(const _BinaryFilesInformation* files) {
  if (!files) return PROGRAM_MEDIA_IMAGE_ERROR;
  const std::optional<ULONG> count = FileCount(*files);
  if (!count || *count == 0 || !FileIndex(*files, files->bootManagerFileNumber)) return PROGRAM_MEDIA_IMAGE_ERROR;
  for (ULONG k = 0; k < *count; ++k) {
    if (files->formatType[k] != FORMAT_RAW_IMAGE && files->formatType[k] != FORMAT_SRECORD_IMAGE)
      return PROGRAM_MEDIA_IMAGE_ERROR;
    // These tags' statuses are the table's own (free, bad, logical, CIS, system).
    if (files->fileTag[k] >= FIRST_COLLIDING_TAG) return PROGRAM_MEDIA_IMAGE_ERROR;
  }
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS PrepareImages(DWORD mediaType, UCHAR* const* images, const ULONG* sizes, UCHAR* const* prefixes,
                                   const ULONG* prefixSizes, const _BinaryFilesInformation& files,
                                   PreparedImages& out) {
  if (!images || !sizes) return PROGRAM_MEDIA_IMAGE_ERROR;
  const ULONG count = files.fileCount;
  // Pointers are checked for all files before the first buffer is allocated. A size of 0 is
  // allowed; such a file gets no buffer, and the writing steps pass over it.
  for (ULONG k = 0; k < count; ++k)
    if (sizes[k] && !images[k]) return PROGRAM_MEDIA_IMAGE_ERROR;
  // S-record files are prepared first and raw files in a second pass, so when both kinds fail, the
  // S-record's status is the one returned. Each result still goes to its file's own slot.
  for (ULONG k = 0; k < count; ++k) {
    if (!sizes[k] || files.formatType[k] != FORMAT_SRECORD_IMAGE) continue;
    const std::string_view text(reinterpret_cast<const char*>(images[k]), sizes[k]);
    const BYTE* prefix = prefixes ? prefixes[k] : nullptr;
    if (const PROGRAM_MEDIA_STATUS status =
            PrepareSRecordImage(mediaType, text, prefix, PrefixSize(prefixSizes, k), out.files[k]))
      return status;
  }
  for (ULONG k = 0; k < count; ++k) {
    if (!sizes[k] || files.formatType[k] != FORMAT_RAW_IMAGE) continue;
    if (const PROGRAM_MEDIA_STATUS status =
            PrepareRawImage(mediaType, {images[k], sizes[k]}, PrefixSize(prefixSizes, k), out.files[k]))
      return status;
  }
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS CheckImagesFit(const MediaScanState& state, DWORD mediaType, const PreparedImages& images,
                                    const _BinaryFilesInformation& files) {
  ULONGLONG total = 0;
  // Each file counts once here; the additional boot copy of file 0 is held to its own limit below.
  for (ULONG k = 0; k < files.fileCount; ++k) total += ImageBlockBytes(mediaType, images.files[k].size);
  if (!ImagesFit(state, mediaType, total)) return PROGRAM_MEDIA_IMAGES_DO_NOT_FIT;
  // The boot copy must stay within the boot area, or the reserved copies
  // would be written over it.
  if (BytesToBlocks(mediaType, ImageBlockBytes(mediaType, images.files[0].size)) > BOOT_AREA_BLOCKS)
    return PROGRAM_MEDIA_IMAGES_DO_NOT_FIT;
  return PROGRAM_MEDIA_SUCCESS;
}

// Writes one image into blocks marked BLOCK_SYSTEM, from `position` upwards, and compares each
// with its source. `i` counts the image's blocks and `b` the media's; `i` moves on only after a
// match, so a block that reads back wrong is retired and the same data goes to the next usable
// one. On success `position` is the block behind the last one written; on failure it stays
// unchanged, though blocks may already have been erased or written.
bool WriteImageBlocks(const Media& m, const PreparedImage& image, BYTE status, DWORD& position,
                      const _BinaryFilesInformation& files) {
  if (!image.buffer) return true;
  MediaScanState& s = m.state;
  const MediaGeometry* g = m.geometry();
  if (!g) return false;
  const DWORD p = g->pagesPerBlock;
  const DWORD n = g->physicalBlocks;
  // Both divisions round up: 20000 bytes make 40 pages, which at 32 pages per block are 2 blocks,
  // the second with 8 pages.
  const DWORD pages = static_cast<DWORD>((image.size + DATA_PAGE_BYTES - 1) / DATA_PAGE_BYTES);
  const DWORD blocks = (pages + p - 1) / p;
  PageBuffer readBack(BlockRawBytes(*g));
  if (!readBack) return false;
  NandRow row = RowOf(s);
  DWORD b = position;
  for (DWORD i = 0; i < blocks;) {
    while (b < n && s.blockStatus[b] != BLOCK_SYSTEM) ++b;
    // No usable block is left; the blocks already written stay as they are.
    if (b >= n) return false;
    DWORD count = (i + 1 == blocks && pages % p) ? pages % p : p;
    // Every programmed block carries both marker pages.
    if (count == 1) count = 2;
    const DWORD address = BlockAddress(*g, b);
    // NAND programming can only clear bits, so the block must be erased first. An erase that fails
    // ends the whole write, unlike a failed comparison further down, which moves on to another
    // block.
    const EraseOutcome erase = EraseOneBlock(m, b);
    if (!erase.erased) {
      s.blockStatus[b] = BLOCK_BAD;
      return false;
    }
    // The source advances by image block, not by media block. When a last single page was raised
    // to two, the second comes from beyond image.size, so the buffer has to reach that far.
    const std::span<const BYTE> source = image.buffer.span().subspan(std::size_t{i} * BlockDataBytes(*g));
    PageForm form;
    form.marker = true;
    form.blockStatus = status;
    if (!WritePages(m.link(), row, source, count, address, g->rawPageSize, g->dataPageSize, form, &files)) return false;
    if (!ReadPages(m.link(), row, readBack.span(), count, address, g->dataPageSize, g->dataPageSize)) return false;
    // Only the pages' data bytes are compared, not their redundant bytes.
    if (std::memcmp(readBack.data(), source.data(), std::size_t{count} * DATA_PAGE_BYTES) == 0) {
      // Taking the new status also removes the block from the BLOCK_SYSTEM ones, so no later
      // search picks it again.
      s.blockStatus[b] = status;
      SetWritingProgress(m, status, files.fileCount, i, blocks);
      ++i;
      ++b;
      continue;
    }
    const EraseOutcome retire = EraseOneBlock(m, b);
    // The table entry is set before the results are tested, so the block counts as bad even when
    // marking it on the media fails.
    s.blockStatus[b] = BLOCK_BAD;
    if (!retire.erased || !InvalidateBlock(m, b, 2)) return false;
    ++b;
  }
  position = b;
  return true;
}

// Stores the four version words in consecutive pages of the first reserved block with this status,
// one word to a page. That block must already carry the status in the table, or nothing is written
// and the result is false. A failure part way leaves the earlier pages written.
bool WriteVersionPages(const Media& m, BYTE status, const WORD first[2], const WORD second[2]) {
  const MediaGeometry* g = m.geometry();
  if (!g) return false;
  const std::optional<DWORD> block = FirstReservedOf(m.state, g->physicalBlocks, status);
  if (!block) return false;
  const WORD words[VERSION_PAGES] = {first[0], first[1], second[0], second[1]};
  NandRow row = RowOf(m.state);
  for (DWORD k = 0; k < VERSION_PAGES; ++k)
    if (!WriteVersionPage(m.link(), row, PageAddress(*g, *block, FIRST_VERSION_PAGE + k), g->rawPageSize,
                          g->dataPageSize, words[k]))
      return false;
  return true;
}

bool ReadVersionPages(const Media& m, BYTE status, WORD first[2], WORD second[2]) {
  const MediaGeometry* g = m.geometry();
  if (!g) return false;
  const std::optional<DWORD> block = FirstReservedOf(m.state, g->physicalBlocks, status);
  if (!block) return false;
  NandRow row = RowOf(m.state);
  // The empty span means that no page data is copied out; the values are taken from the shared
  // ioBuffer instead, and so must be picked up before another read reuses it.
  if (!ReadPages(m.link(), row, {}, VERSION_PAGES, PageAddress(*g, *block, FIRST_VERSION_PAGE), g->rawPageSize, 0))
    return false;
  WORD words[VERSION_PAGES];
  // The word of page k lies in its redundant bytes, which start DATA_PAGE_BYTES into each raw
  // page.
  for (DWORD k = 0; k < VERSION_PAGES; ++k)
    words[k] = AddressFieldValue(Redundant(m.state.ioBuffer + k * RAW_PAGE_BYTES + DATA_PAGE_BYTES, REDUNDANT_BYTES));
  first[0] = words[0];
  first[1] = words[1];
  second[0] = words[2];
  second[1] = words[3];
  return true;
}

// Erases the firmware blocks from `start` on and gives them markers of the one status. Blocks are
// chosen by their table entry alone, so `start` must lie behind the last fresh copy, or that copy
// would be erased too.
bool EraseRemainingReserved(const Media& m, DWORD start, BYTE status, const _BinaryFilesInformation& files) {
  MediaScanState& s = m.state;
  const MediaGeometry* g = m.geometry();
  if (!g) return false;
  const DWORD n = g->physicalBlocks;
  // Below the reserved area lie the boot area and the user's volume.
  start = std::max(start, s.firstReservedBlock);
  // Leaving here also keeps the division by n - start below from meeting zero.
  if (start >= n) {
    m.host.addProgress(PROGRESS_MAX);
    return true;
  }
  PageBuffer ones(BlockDataBytes(*g));
  if (!ones) return false;
  // Programming 0xFF leaves NAND data cells as the erase left them, so the page data itself adds
  // nothing to the block.
  std::fill(ones.data(), ones.data() + ones.size(), BYTE{0xFF});
  // Blocks that are skipped or turn out bad add no step, so the steps alone may fall short; the
  // call after the loop makes up for it.
  const double step = PROGRESS_MAX / (n - start);
  NandRow row = RowOf(s);
  for (DWORD b = start; b < n; ++b) {
    if (!IsFirmwareStatus(s.blockStatus[b])) continue;
    // A block that does not erase must not be given markers.
    if (!EraseOneBlock(m, b).erased) {
      s.blockStatus[b] = BLOCK_BAD;
      continue;
    }
    PageForm form;
    form.marker = true;
    form.blockStatus = status;
    if (!WritePages(m.link(), row, ones.span(), g->pagesPerBlock, BlockAddress(*g, b), g->rawPageSize, g->dataPageSize,
                    form, &files))
      return false;
    s.blockStatus[b] = status;
    m.host.addProgress(step);
  }
  m.host.addProgress(PROGRESS_MAX);
  return true;
}

// File 0 is written twice: first from block 0 as the boot copy, then again as the first of the
// reserved copies. `position` runs on from file to file and ends behind the last block written,
// which is where the caller continues.
bool ProgramFiles(const Media& m, const PreparedImages& images, const _BinaryFilesInformation& files,
                  PositionFloor floor, DWORD& position) {
  position = 0;
  const BYTE bootStatus = FileStatus(files, 0);
  if (!WriteImageBlocks(m, images.files[0], bootStatus, position, files)) return false;
  if (!WriteVersionPages(m, bootStatus, images.files[0].first, images.files[0].second)) return false;
  // With Exactly100 a position already beyond the limit is set back to it; with any other floor it
  // is kept, and only a lower one is raised.
  if (floor == PositionFloor::Exactly100 || position < RESERVED_COPIES_FROM_BLOCK)
    position = RESERVED_COPIES_FROM_BLOCK;
  for (ULONG k = 0; k < files.fileCount; ++k) {
    const PreparedImage& image = images.files[k];
    // WriteImageBlocks would accept a missing buffer, but WriteVersionPages would then go looking
    // for a block that was not written for this file.
    if (!image.buffer) continue;
    if (!WriteImageBlocks(m, image, FileStatus(files, k), position, files)) return false;
    if (!WriteVersionPages(m, FileStatus(files, k), image.first, image.second)) return false;
  }
  return true;
}

// The refusals come in order of what they need: arguments, list, scan state, images in memory,
// then the player. Up to the first setPhase no image block has been erased or written; a failure
// after that leaves the media partly programmed.
PROGRAM_MEDIA_STATUS ProgramVqmpMedia(const Media& m, const ULONG* mediaTypes, UCHAR row, UCHAR* const* images,
                                      const ULONG* sizes, UCHAR* const* prefixes, const ULONG* prefixSizes,
                                      const _BinaryFilesInformation* files, HANDLE event) {
  // The row is tested before it indexes mediaTypes, and the type before anything is computed from
  // it.
  if (!IsNandRow(row) || !mediaTypes || mediaTypes[row] >= MEDIA_TYPE_COUNT) return PROGRAM_MEDIA_WRONG_MEDIA;
  const DWORD type = mediaTypes[row];
  // Held until the function returns, also on each early return below.
  DeviceLockScope lock(m.host);
  if (const PROGRAM_MEDIA_STATUS list = CheckFirmwareList(files)) return list;
  if (const PROGRAM_MEDIA_STATUS scan = CheckScanned(m.state, type)) return scan;
  PreparedImages prepared;
  if (const PROGRAM_MEDIA_STATUS status = PrepareImages(type, images, sizes, prefixes, prefixSizes, *files, prepared))
    return status;
  if (const PROGRAM_MEDIA_STATUS fit = CheckImagesFit(m.state, type, prepared, *files)) return fit;
  DWORD version = 0;
  // The version itself is not used; the call shows that the player answers before any block is
  // erased.
  if (!m.host.readDeviceVersion(version)) return PROGRAM_MEDIA_NO_ANSWER;
  if (!ReservedAreaMatches(m.state)) return PROGRAM_MEDIA_RESERVED_AREA_DIFFERS;

  m.host.setPhase(PHASE_FIRMWARE, 0.0, event);
  DWORD position = 0;
  if (!ProgramFiles(m, prepared, *files, PositionFloor::Exactly100, position)) return PROGRAM_MEDIA_WRITE_FAILED;
  m.host.setPhase(PHASE_FIRMWARE, PROGRESS_MAX, event);
  m.host.setPhase(PHASE_SYSTEM_MARKERS, 0.0, event);
  // The leftover blocks take the status of the last file; the list check ruled out a count of 0,
  // so the index cannot wrap.
  if (!EraseRemainingReserved(m, position, FileStatus(*files, files->fileCount - 1), *files))
    return PROGRAM_MEDIA_WRITE_FAILED;
  m.host.setPhase(PHASE_SYSTEM_MARKERS, PROGRESS_MAX, event);
  return PROGRAM_MEDIA_SUCCESS;
}

PROGRAM_MEDIA_STATUS GetFirmwareVersion(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                        _BinaryFilesInformation* files) {
  if (!IsNandRow(row)) return PROGRAM_MEDIA_RESERVED_AREA_DIFFERS;
  if (!mediaTypes || mediaTypes[row] >= MEDIA_TYPE_COUNT) return PROGRAM_MEDIA_WRONG_MEDIA;
  DeviceLockScope lock(m.host);
  DWORD version = 0;
  if (!m.host.readDeviceVersion(version)) return PROGRAM_MEDIA_NO_ANSWER;
  // The scan comes before the version reads because they look up their blocks in the table it
  // leaves behind.
  if (!ScanFirmwareBlocks(m, mediaTypes[row], row, files)) return PROGRAM_MEDIA_NO_ANSWER;
  if (!ReservedAreaMatches(m.state)) return PROGRAM_MEDIA_RESERVED_AREA_DIFFERS;
  for (ULONG k = 0; k < files->fileCount; ++k) {
    WORD first[2], second[2];
    // On failure the two local arrays hold nothing usable, so this file's versions are set to zero
    // instead. Files before it keep the versions already read, and later ones are not touched.
    if (!ReadVersionPages(m, FileStatus(*files, k), first, second)) {
      std::fill(files->deviceVersionB[k], files->deviceVersionB[k] + 2, WORD{0});
      std::fill(files->deviceVersionA[k], files->deviceVersionA[k] + 2, WORD{0});
      return PROGRAM_MEDIA_WRITE_FAILED;
    }
    // The first pair goes to B and the second to A. GetFileVersion puts the same pairs into D and
    // C, so B compares with D and A with C.
    std::copy(first, first + 2, files->deviceVersionB[k]);
    std::copy(second, second + 2, files->deviceVersionA[k]);
  }
  return PROGRAM_MEDIA_SUCCESS;
}

// Works on the images in memory, without lock or player. Versions are filled in file by file, so
// an error leaves those of the earlier files in place.
PROGRAM_MEDIA_STATUS GetFileVersion(UCHAR* const* images, const ULONG* sizes, _BinaryFilesInformation* files) {
  if (!images || !sizes || !files) return PROGRAM_MEDIA_IMAGE_ERROR;
  const std::optional<ULONG> count = FileCount(*files);
  if (!count || *count == 0) return PROGRAM_MEDIA_IMAGE_ERROR;
  for (ULONG k = 0; k < *count; ++k) {
    // A file that was not read has no version to give.
    if (!sizes[k] || !images[k]) continue;
    if (files->formatType[k] == FORMAT_RAW_IMAGE) {
      // A raw image without a trailer gives zeros, while an S-record text without an S9 record
      // leaves the caller's old values standing.
      ReadRawImageVersion({images[k], sizes[k]}, files->fileVersionD[k], files->fileVersionC[k]);
    } else if (files->formatType[k] == FORMAT_SRECORD_IMAGE) {
      const std::string_view text(reinterpret_cast<const char*>(images[k]), sizes[k]);
      if (!ReadSRecordVersion(text, files->fileVersionD[k], files->fileVersionC[k])) return PROGRAM_MEDIA_IMAGE_ERROR;
    } else {
      // An unknown format is an error only for a file with data, since empty files were passed
      // over above.
      return PROGRAM_MEDIA_IMAGE_ERROR;
    }
  }
  return PROGRAM_MEDIA_SUCCESS;
}

}  // namespace vqmp3
