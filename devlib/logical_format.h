// The logical format: zone 0 erased, the CIS written, and the first sectors
// of a fresh FAT volume written page by page into free blocks of zone 0,
// each read back and compared.
#pragma once

#include <windows.h>

#include "devlib/VqMp3.h"
#include "devlib/media_state.h"

namespace vqmp3 {

// Media types 0 to 2 (1, 2 and 4 MB) have rows, but no flash id yields them
// and their pages have no data-page form.
inline constexpr DWORD FIRST_FORMATTABLE_MEDIA_TYPE = 3;

// The sector count the format will give the volume, or nothing when the
// reserved area leaves no volume of the row's FAT type.
std::optional<DWORD> LogicalVolumeSectors(const MediaScanState& state, bool fromConfiguration);

// Writes and verifies the CIS and sectors 0 to the row's last sector;
// a page that reads back different retires its block and its logical block
// is written again into the next free block of zone 0.
[[nodiscard]] bool WriteLogicalFormat(const Media& m, DWORD sectorCount);

[[nodiscard]] PROGRAM_MEDIA_STATUS QuickFormatVqmp(const Media& m, const ULONG* mediaTypes, UCHAR row,
                                                   int fromConfiguration, HANDLE event);

}  // namespace vqmp3
