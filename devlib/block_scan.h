// The block scan: the block status table of media row 0 built from the
// redundant areas of the flash, the system blocks told from bad ones by
// their markers, and the firmware files' blocks found by their tags.
#pragma once

#include <windows.h>

#include "devlib/VqMp3.h"
#include "devlib/media_state.h"

namespace vqmp3 {

inline constexpr DWORD SCAN_BATCH_BLOCKS = 256;  // blocks per NAND_READ_BLOCK_INFO

// The six redundant bytes 4 to 9 of a block, as NAND_READ_BLOCK_INFO gives them.
struct BlockInfo {
  BYTE dataStatus;
  BYTE blockStatus;
  BYTE address[2];
  BYTE unused[2];
};
static_assert(sizeof(BlockInfo) == BLOCK_INFO_BYTES);

// A system block: block status 0 and "VQ", or 'M' and one of the list's tags.
bool IsSystemBlock(const BlockInfo& info, const _BinaryFilesInformation& files);

// The file list as the media operations may use it: at most 12 files.
bool FileListUsable(const _BinaryFilesInformation* files);
// True when `status` is the BlockStatus of one of the list's files.
bool IsFileStatus(BYTE status, const _BinaryFilesInformation& files);

// VqMp3BuildBlockStatus.
[[nodiscard]] PROGRAM_MEDIA_STATUS BuildBlockStatus(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                                    const _BinaryFilesInformation* files, HANDLE event);
// Builds the table; true also for a media type of 36 or more (nothing built).
// Fails before anything is erased when no block can be the CIS.
[[nodiscard]] bool ScanBlockStatus(const Media& m, DWORD mediaType, UCHAR row, const _BinaryFilesInformation* files);
// The scan, then each system block given its file's status.
[[nodiscard]] bool ScanFirmwareBlocks(const Media& m, DWORD mediaType, UCHAR row, const _BinaryFilesInformation* files);
void IdentifyFirmwareBlocks(const Media& m, const _BinaryFilesInformation& files);
// Frees ioBuffer and blockStatus; the table is then no longer valid.
void FreeMediaBuffers(MediaScanState& state);
// The boot area gets the boot-manager file's status, the reserved area
// BLOCK_SYSTEM. False, with nothing changed, for a list without a valid
// boot-manager number.
[[nodiscard]] bool TagSystemBlocks(MediaScanState& state, const _BinaryFilesInformation& files);

// The operations after the scan need the table of a finished scan of the
// media type they are given: 3 without one, 8 for another type.
[[nodiscard]] PROGRAM_MEDIA_STATUS CheckScanned(const MediaScanState& state, DWORD mediaType);

}  // namespace vqmp3
