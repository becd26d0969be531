// The reserved area at the top of the flash, sized by the configuration's
// "TotalKiloBytesReserved", and the arithmetic that turns image sizes into
// whole blocks and says whether the firmware images fit.
#pragma once

#include <windows.h>

#include "devlib/media_state.h"

namespace vqmp3 {

inline constexpr char PARAMS_KEY[] = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";
inline constexpr char TOTAL_KILOBYTES_RESERVED[] = "TotalKiloBytesReserved";

// Image bytes carried per 512-byte sector of a system block.
inline constexpr DWORD PAYLOAD_BYTES_PER_SECTOR = 510;
// The boot area: the first good blocks after the CIS.
inline constexpr DWORD BOOT_AREA_BLOCKS = 3;

// Whole blocks of `blockBytes` that `kilobytes` take, rounded up; 0 for no
// reserved area. Computed in 64 bits: the value may be any 32-bit number.
DWORD ReservedBlocksFor(DWORD kilobytes, DWORD blockBytes);
// The configured reserved area in whole blocks of D × P bytes, read afresh
// at every call; 0 when the key or the value is missing or zero.
DWORD ReadReservedBlocks(WORD dataPageSize, WORD pagesPerBlock);
// ⌈n / 510⌉ × 512.
ULONGLONG PayloadSectorBytes(ULONGLONG n);
// PayloadSectorBytes(n) rounded up to whole blocks of the type's geometry.
ULONGLONG ImageBlockBytes(DWORD mediaType, ULONGLONG n);
// Whole blocks in `total` bytes (integer division); 0 for an unknown type.
ULONGLONG BytesToBlocks(DWORD mediaType, ULONGLONG total);
// The images must leave at least one reserved block over, and the reserved
// area must find room among the good blocks of the last scan beside the
// boot area; with no reserved area nothing fits.
bool ImagesFit(const MediaScanState& state, DWORD mediaType, ULONGLONG totalBytes);
// The last scan counted as many system blocks at the top as are configured.
bool ReservedAreaMatches(const MediaScanState& state);

}  // namespace vqmp3
