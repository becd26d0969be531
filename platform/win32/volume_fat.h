// Private to the volume stand-in: the little of FAT12 and FAT16 that the
// volume calls need. The disk may carry a master boot record (the boot
// sector where its first partition starts) or be a superfloppy (the boot
// sector at sector 0).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win32/types.h"

namespace win32::volumes::fat {

// Reads or writes `count` sectors from disk sector `first`; a Win32 error.
using SectorIo = std::function<DWORD(ULONGLONG first, DWORD count, void* buffer, bool write)>;

struct Layout {
  ULONGLONG bootSector = 0;  // on the disk
  DWORD bytesPerSector = 0;
  DWORD sectorsPerCluster = 0;
  DWORD reservedSectors = 0;
  DWORD fatCount = 0;
  DWORD rootEntries = 0;
  DWORD totalSectors = 0;
  DWORD fatSectors = 0;
  DWORD clusters = 0;  // data clusters, numbered from 2
  int fatBits = 0;     // 12 or 16
  bool extendedBoot = false;
  DWORD serial = 0;

  DWORD fatStart() const { return reservedSectors; }
  DWORD rootStart() const { return reservedSectors + fatCount * fatSectors; }
  DWORD rootSectors() const { return (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector; }
};

// Where the volume starts on the disk: sector 0 of a superfloppy or of a
// disk without a partition table, else the first partition's start, boot
// sector or not.
std::optional<ULONGLONG> volumeStart(const SectorIo& io, DWORD sectorSize, DWORD* error);
// The volume's layout from its boot sector; ERROR_UNRECOGNIZED_VOLUME when
// the media holds no FAT12 or FAT16 volume (or a read error).
std::optional<Layout> readLayout(const SectorIo& io, DWORD sectorSize, DWORD* error);
// The root folder's volume-label entry, trailing blanks taken off; "" when
// there is none.
std::optional<std::string> readLabel(const SectorIo& io, const Layout& layout, DWORD* error);
// Free clusters by the first FAT.
std::optional<DWORD> freeClusters(const SectorIo& io, const Layout& layout, DWORD* error);
// Writes the label entry (and the boot sector's label field); an empty
// label removes it. The label must be a valid FAT label (ERROR_INVALID_NAME).
DWORD writeLabel(const SectorIo& io, const Layout& layout, const std::string& label);

}  // namespace win32::volumes::fat
