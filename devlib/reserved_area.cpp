/*
 * Turns the configured reserved size and the image sizes into whole flash blocks and compares them
 * with what the last scan found. The registry value is read again by each check, so a changed
 * setting counts at once; a failed read gives 0 blocks, which makes ImagesFit refuse.
 */
#include "devlib/reserved_area.h"

namespace vqmp3 {

DWORD ReservedBlocksFor(DWORD kilobytes, DWORD blockBytes) {
  if (kilobytes == 0 || blockBytes == 0) return 0;
  const ULONGLONG bytes = ULONGLONG{kilobytes} * 1024;
  // Rounds up: 100 KB in blocks of 16384 bytes is (102400 + 16383) / 16384 = 7.
  return static_cast<DWORD>((bytes + blockBytes - 1) / blockBytes);
}

DWORD ReadReservedBlocks(WORD dataPageSize, WORD pagesPerBlock) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PARAMS_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  DWORD kilobytes = 0;
  DWORD size = sizeof kilobytes;
  // The value's registry type is not looked at.
  const LONG read =
      RegQueryValueExA(key, TOTAL_KILOBYTES_RESERVED, nullptr, nullptr, reinterpret_cast<LPBYTE>(&kilobytes), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return 0;
  return ReservedBlocksFor(kilobytes, DWORD{dataPageSize} * pagesPerBlock);
}

ULONGLONG PayloadSectorBytes(ULONGLONG n) {
  return (n + PAYLOAD_BYTES_PER_SECTOR - 1) / PAYLOAD_BYTES_PER_SECTOR * DATA_PAGE_BYTES;
}

ULONGLONG ImageBlockBytes(DWORD mediaType, ULONGLONG n) {
  const MediaGeometry* g = GeometryOf(mediaType);
  if (!g) return 0;
  const ULONGLONG b = BlockDataBytes(*g);
  // For blocks of 16384 bytes, 16320 image bytes fill 32 sectors and so one block; one byte more
  // needs 33 sectors and so two blocks, 32768.
  return (PayloadSectorBytes(n) + b - 1) / b * b;
}

ULONGLONG BytesToBlocks(DWORD mediaType, ULONGLONG total) {
  const MediaGeometry* g = GeometryOf(mediaType);
  return g ? total / BlockDataBytes(*g) : 0;
}

bool ImagesFit(const MediaScanState& state, DWORD mediaType, ULONGLONG totalBytes) {
  const MediaGeometry* g = GeometryOf(mediaType);
  if (!g) return false;
  const ULONGLONG reserved = ReadReservedBlocks(g->dataPageSize, g->pagesPerBlock);
  // With 0 reserved blocks this refuses even a total of 0.
  if (BytesToBlocks(mediaType, totalBytes) >= reserved) return false;
  // A reserved area that the good blocks cannot hold would run into the
  // boot area, or find no place at all.
  return reserved + BOOT_AREA_BLOCKS <= state.goodBlocksAfterCis;
}

bool ReservedAreaMatches(const MediaScanState& state) {
  const MediaGeometry* g = GeometryOf(state.mediaType);
  if (!g) return false;
  return state.systemBlockCount == ReadReservedBlocks(DATA_PAGE_BYTES, g->pagesPerBlock);
}

}  // namespace vqmp3
