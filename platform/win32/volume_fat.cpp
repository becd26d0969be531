/*
 * Finds a FAT12 or FAT16 volume on a disk reached through a sector callback, and reads or changes
 * its label and counts its free clusters. A layout is parsed from the boot sector first, and the
 * other calls take their sector positions and sizes from it. No state is kept between calls, so
 * label and free-space calls go back to the disk. Failures of the reading calls come back as an
 * empty optional with the code in `*error`, while writeLabel returns its code directly.
 */
#include "platform/win32/volume_fat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "win32/volumes.h"

namespace win32::volumes::fat {

namespace {

WORD le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
// Widening each byte to DWORD before the shift keeps a high bit in p[3] from landing in the sign
// bit of an int.
DWORD le32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }

// Clearing the lowest set bit leaves 0 for a power of two; zero itself is refused, which also
// guards the division by sectorsPerCluster.
bool powerOfTwo(DWORD v) { return v && !(v & (v - 1)); }

// A boot sector with a FAT parameter block that makes sense.
std::optional<Layout> parseBoot(const BYTE* s, ULONGLONG at, DWORD sectorSize) {
  if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  if (s[0] != 0xE9 && s[0] != 0xEB) return std::nullopt;
  Layout l;
  l.bootSector = at;
  l.bytesPerSector = le16(s + 11);
  l.sectorsPerCluster = s[13];
  l.reservedSectors = le16(s + 14);
  l.fatCount = s[16];
  l.rootEntries = le16(s + 17);
  // The 16-bit sector count is 0 when the volume is too large for it, and the 32-bit field then
  // holds the count.
  l.totalSectors = le16(s + 19) ? le16(s + 19) : le32(s + 32);
  l.fatSectors = le16(s + 22);
  if (l.bytesPerSector != sectorSize || !powerOfTwo(l.sectorsPerCluster) || l.reservedSectors == 0 ||
      l.fatCount == 0 || l.fatCount > 2 || l.fatSectors == 0 || l.rootEntries == 0)
    return std::nullopt;
  // The data area follows the root folder. With 1 reserved sector, two FATs of 9 sectors and 224
  // root entries in 512-byte sectors, it starts at 1 + 18 + 14 = 33.
  DWORD data = l.rootStart() + l.rootSectors();
  if (l.totalSectors <= data) return std::nullopt;
  l.clusters = (l.totalSectors - data) / l.sectorsPerCluster;
  // The cluster count alone decides the entry width. A floppy of 2880 sectors with data from 33
  // and one sector per cluster has 2847 clusters, hence 12 bits.
  if (l.clusters < 4085) l.fatBits = 12;
  else if (l.clusters < 65525) l.fatBits = 16;
  else return std::nullopt;  // FAT32 is not kept here
  // The serial and the label field exist only behind this signature; writeLabel leaves the boot
  // sector alone without it.
  l.extendedBoot = s[38] == 0x29;
  if (l.extendedBoot) l.serial = le32(s + 39);
  return l;
}

bool validLabelChar(unsigned char c) {
  // Control characters go first, which also keeps 0 away from strchr, where it would match the
  // terminator.
  if (c < 0x20) return false;
  return !std::strchr("*?/\\|,;:+=<>[]\".", c);
}

}  // namespace

namespace {

std::optional<DWORD> firstPartition(const BYTE* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;
  const BYTE* entry = s + 446;
  DWORD start = le32(entry + 8);
  if (entry[4] == 0 || start == 0) return std::nullopt;
  return start;
}

}  // namespace

std::optional<ULONGLONG> volumeStart(const SectorIo& io, DWORD sectorSize, DWORD* error) {
  std::vector<BYTE> s(std::max<DWORD>(sectorSize, 512));
  if (DWORD e = io(0, 1, s.data(), false)) {
    *error = e;
    return std::nullopt;
  }
  // A valid boot sector must be tried before the partition table, since both end in the same 0x55
  // 0xAA signature.
  if (parseBoot(s.data(), 0, sectorSize)) return 0;
  // Unlike readLayout, this takes a first partition of any nonzero type and does not read the
  // sector it points to.
  return firstPartition(s.data()).value_or(0);
}

std::optional<Layout> readLayout(const SectorIo& io, DWORD sectorSize, DWORD* error) {
  std::vector<BYTE> s(sectorSize);
  if (sectorSize < 512) {
    *error = ERROR_UNRECOGNIZED_VOLUME;
    return std::nullopt;
  }
  if (DWORD e = io(0, 1, s.data(), false)) {
    *error = e;
    return std::nullopt;
  }
  if (auto l = parseBoot(s.data(), 0, sectorSize)) return l;
  // A master boot record: the first partition of a FAT type.
  if (s[510] == 0x55 && s[511] == 0xAA) {
    const BYTE* entry = s.data() + 446;
    BYTE type = entry[4];
    DWORD start = le32(entry + 8);
    if ((type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E) && start > 0) {
      // The partition's boot sector replaces the table in the same buffer, so type and start are
      // copied out beforehand.
      if (DWORD e = io(start, 1, s.data(), false)) {
        *error = e;
        return std::nullopt;
      }
      if (auto l = parseBoot(s.data(), start, sectorSize)) return l;
    }
  }
  *error = ERROR_UNRECOGNIZED_VOLUME;
  return std::nullopt;
}

namespace {

// The root folder's sectors.
std::optional<std::vector<BYTE>> readRoot(const SectorIo& io, const Layout& l, DWORD* error) {
  std::vector<BYTE> root(std::size_t{l.rootSectors()} * l.bytesPerSector);
  if (DWORD e = io(l.bootSector + l.rootStart(), l.rootSectors(), root.data(), false)) {
    *error = e;
    return std::nullopt;
  }
  return root;
}

// The index of the label entry, or of the first free one when `free` is set.
std::optional<DWORD> findEntry(const std::vector<BYTE>& root, const Layout& l, bool free) {
  for (DWORD i = 0; i < l.rootEntries; ++i) {
    const BYTE* e = root.data() + std::size_t{i} * 32;
    // A first byte of 0 ends the folder: nothing after it is in use, so a label search stops and a
    // free search takes this slot.
    if (e[0] == 0x00) return free ? std::optional<DWORD>(i) : std::nullopt;
    if (e[0] == 0xE5) {
      if (free) return i;
      continue;
    }
    // Long-name slots also have the label bit set, so attribute 0x0F must be excluded before
    // testing 0x08.
    if (!free && e[11] != 0x0F && (e[11] & 0x08)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readLabel(const SectorIo& io, const Layout& l, DWORD* error) {
  auto root = readRoot(io, l, error);
  if (!root) return std::nullopt;
  auto at = findEntry(*root, l, false);
  // A missing label is a success with empty text; only a failed read gives nullopt.
  if (!at) return std::string();
  std::string label(reinterpret_cast<const char*>(root->data() + std::size_t{*at} * 32), 11);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

std::optional<DWORD> freeClusters(const SectorIo& io, const Layout& l, DWORD* error) {
  std::vector<BYTE> fat(std::size_t{l.fatSectors} * l.bytesPerSector);
  if (DWORD e = io(l.bootSector + l.fatStart(), l.fatSectors, fat.data(), false)) {
    *error = e;
    return std::nullopt;
  }
  DWORD free = 0;
  // Entries 0 and 1 describe no cluster, so the count runs from 2 to clusters + 1 and stops early
  // if the FAT is shorter.
  for (DWORD c = 2; c < l.clusters + 2; ++c) {
    DWORD entry;
    if (l.fatBits == 16) {
      if (std::size_t{c} * 2 + 1 >= fat.size()) break;
      entry = le16(fat.data() + std::size_t{c} * 2);
    } else {
      // Two 12-bit entries share three bytes. Cluster 5 begins at byte 7 and takes the upper 12
      // bits of the pair; cluster 4 begins at byte 6 and takes the lower 12.
      std::size_t at = std::size_t{c} * 3 / 2;
      if (at + 1 >= fat.size()) break;
      WORD pair = le16(fat.data() + at);
      entry = (c & 1) ? pair >> 4 : pair & 0x0FFF;
    }
    if (entry == 0) ++free;
  }
  return free;
}

DWORD writeLabel(const SectorIo& io, const Layout& l, const std::string& label) {
  // The whole label is checked before any disk access, so a refused name changes nothing.
  if (label.size() > 11) return ERROR_INVALID_NAME;
  std::string name;
  for (char c : label) {
    if (!validLabelChar(static_cast<unsigned char>(c))) return ERROR_INVALID_NAME;
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  DWORD error = 0;
  auto root = readRoot(io, l, &error);
  if (!root) return error;
  auto at = findEntry(*root, l, false);
  if (name.empty()) {
    if (at) (*root)[std::size_t{*at} * 32] = 0xE5;
  } else {
    // An existing label entry is reused, so the folder keeps a single one; a free slot is sought
    // only when there is none.
    if (!at) at = findEntry(*root, l, true);
    if (!at) return ERROR_DISK_FULL;
    BYTE* e = root->data() + std::size_t{*at} * 32;
    std::memset(e, 0, 32);
    std::string padded = name + std::string(11 - name.size(), ' ');
    std::memcpy(e, padded.data(), 11);
    e[11] = 0x08;
  }
  // The root folder is written before the boot sector copy, so an error after this point leaves
  // the new label in the folder, where readLabel looks.
  if (DWORD e = io(l.bootSector + l.rootStart(), l.rootSectors(), root->data(), true)) return e;
  if (!l.extendedBoot) return 0;
  // The boot sector keeps a copy of the label.
  std::vector<BYTE> boot(l.bytesPerSector);
  if (DWORD e = io(l.bootSector, 1, boot.data(), false)) return e;
  std::string field = name.empty() ? "NO NAME    " : name + std::string(11 - name.size(), ' ');
  std::memcpy(boot.data() + 43, field.data(), 11);
  return io(l.bootSector, 1, boot.data(), true);
}

}  // namespace win32::volumes::fat
