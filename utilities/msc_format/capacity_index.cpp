/*
 * Turns a flash size in megabytes into a capacity index by two rules, exact for INQUIRY sizes and
 * rounded up for READ CAPACITY sizes, and sorts the media type byte into groups.
 */
#include "utilities/msc_format/capacity_index.h"

#include "utilities/msc_format/drive_info.h"

DWORD CapacityIndexFromInquiry(DWORD megabytes) {
  if (megabytes == 8) return 0;
  // 48 MB gives 3, while 40 MB is no table size and stays unknown.
  if (megabytes % 16 == 0 && megabytes >= 16 && megabytes <= 16 * kCapacityIndexMax) return megabytes / 16;
  return kCapacityIndexUnknown;
}

DWORD CapacityIndexFromMegabytes(DWORD megabytes) {
  static const struct {
    DWORD upTo;
    DWORD index;
  } steps[] = {{8, 0}, {16, 1}, {32, 2}, {64, 4}, {128, 8}, {256, 16}, {512, 32}};
  if (megabytes < 8) return kCapacityIndexUnknown;
  // 61 MB falls under the 64 step and gives 4.
  for (const auto& s : steps)
    if (megabytes <= s.upTo) return s.index;
  return kCapacityIndexUnknown;
}

BYTE InquiryMediaKind(BYTE mediaType) {
  if (mediaType == 1) return 1;
  if ((mediaType >= 0x10 && mediaType <= 0x13) || mediaType == 0x20 || mediaType == 0x21) return 16;
  return 0;
}
