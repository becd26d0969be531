// Erasing and marking blocks on the player's flash: zone 0 before a logical
// format, the data area after it, and the system area (erase, then the boot
// and reserved areas laid out again with system-block markers).
#pragma once

#include <windows.h>

#include "devlib/VqMp3.h"
#include "devlib/media_state.h"

namespace vqmp3 {

inline constexpr char BAD_BLOCK_ERASE_TRACE[] = "Bad Block: erase failed \n";

// Blocks of zone 0, where the logical volume lives; 0 for an unknown type.
DWORD ZoneZeroBlocks(DWORD mediaType);

// Erases the free blocks of zone 0; false for an unknown media type.
[[nodiscard]] bool EraseZoneZero(const Media& m);
// Erases the free blocks outside zone 0; the progress follows the block.
void EraseDataArea(const Media& m);
// Erases every free or file-tagged block after the CIS.
void EraseSystemArea(const Media& m, const _BinaryFilesInformation& files);
// Tags the boot and reserved areas and writes their markers; false when a
// buffer cannot be had, the list names no boot manager or a write fails.
[[nodiscard]] bool WriteSystemMarkers(const Media& m, const _BinaryFilesInformation& files);

UCHAR FatPrepareSupported(UCHAR row);
[[nodiscard]] PROGRAM_MEDIA_STATUS FatEraseDataArea(const Media& m, const ULONG* mediaTypes, UCHAR row, HANDLE event);
[[nodiscard]] PROGRAM_MEDIA_STATUS FatFormatEx(const Media& m, const ULONG* mediaTypes, UCHAR row, int programFiles,
                                               UCHAR* const* images, const ULONG* imageSizes, UCHAR* const* prefixes,
                                               const ULONG* prefixSizes, const _BinaryFilesInformation* files,
                                               HANDLE event);

}  // namespace vqmp3
