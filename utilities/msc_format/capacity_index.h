// The formatter's capacity index (0 to 32, the capacity layout row minus 3)
// from a flash size in megabytes.
#pragma once

#include <windows.h>

// Exact table sizes, as the player's INQUIRY reports them.
DWORD CapacityIndexFromInquiry(DWORD megabytes);
// Rounded up to the next table size, for disks sized by READ CAPACITY.
DWORD CapacityIndexFromMegabytes(DWORD megabytes);
// INQUIRY byte 40 as the formatter groups it: 1, 16 or 0.
BYTE InquiryMediaKind(BYTE mediaType);
