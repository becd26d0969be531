// Private to the volume stand-in: files and folders of a FAT12 or FAT16
// volume, with 8.3 names and long names. Nothing is kept between calls:
// each reads what it needs from the disk, so a dismount or a media change
// leaves nothing stale. Errors are Win32 error codes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/volume_fat.h"
#include "win32/volumes.h"

namespace win32::volumes::fat {

// One folder entry, as a listing finds it.
struct Entry {
  std::string name;       // the long name, else the short one ("NAME.EXT")
  std::string shortName;  // "NAME.EXT"
  bool hasLongName = false;
  BYTE attributes = 0;
  DWORD firstCluster = 0;
  DWORD size = 0;
  WORD createTime = 0, createDate = 0, accessDate = 0, writeTime = 0, writeDate = 0;
  // Where it is kept: the folder (its first cluster; 0 is the root), the
  // slots of its long name and of its short entry, and the volume sector and
  // byte offset of the short entry, which name the file while it is open.
  DWORD folder = 0;
  DWORD firstSlot = 0;
  DWORD slot = 0;
  ULONGLONG sector = 0;
  DWORD offset = 0;

  bool isFolder() const { return attributes & 0x10; }
};

// What a path leads to: the folder its leaf is in, and the leaf's entry when
// it exists (none for the root itself).
struct Place {
  DWORD folder = 0;
  bool isRoot = false;
  std::optional<Entry> entry;
};

class Files {
 public:
  Files(SectorIo io, const Layout& layout) : io_(std::move(io)), l_(layout) {}

  // Follows `parts` (folder names, then the leaf) from the root, matching
  // long or short names without regard to case. ERROR_PATH_NOT_FOUND when
  // a folder on the way is missing or is a file.
  std::optional<Place> find(const std::vector<std::string>& parts, DWORD* error);
  // The entries of a folder in the order they are kept, "." and ".." too.
  std::optional<std::vector<Entry>> list(DWORD folder, DWORD* error);
  // The entry kept at a short entry's place, read again.
  std::optional<Entry> entryAt(ULONGLONG sector, DWORD offset, DWORD* error);

  // A new empty file or folder named `name` in `folder`, with its short
  // name made from the long one. A full root folder, or no cluster left for
  // a subfolder to grow, is ERROR_DISK_FULL.
  std::optional<Entry> create(DWORD folder, const std::string& name, BYTE attributes, DWORD* error);
  // Frees the entry's clusters and its slots.
  [[nodiscard]] DWORD remove(const Entry& e);
  // Gives the entry a new name in `folder`, keeping its data; a folder's
  // ".." follows it.
  std::optional<Entry> rename(const Entry& e, DWORD folder, const std::string& name, DWORD* error);

  // Bytes of the file from `offset`, up to its size.
  [[nodiscard]] DWORD read(const Entry& e, DWORD offset, void* buffer, DWORD size, DWORD* done);
  // Writes at `offset`, growing the file (zeros fill a gap); nothing is
  // written when the clusters it needs are not free (ERROR_DISK_FULL).
  [[nodiscard]] DWORD write(Entry& e, DWORD offset, const void* buffer, DWORD size);
  // Cuts or grows the file to `size`; what it gains reads as zeros up to
  // `zeroUntil`.
  [[nodiscard]] DWORD resize(Entry& e, DWORD size, DWORD zeroUntil = 0xFFFFFFFFu);
  // Writes the entry's attributes, size, cluster and times back in place.
  [[nodiscard]] DWORD store(const Entry& e);

  // Whether a folder holds entries other than "." and "..".
  std::optional<bool> isEmpty(DWORD folder, DWORD* error);

  const Layout& layout() const { return l_; }

 private:
  struct FolderData;
  class Table;

  std::optional<FolderData> readFolder(DWORD folder, DWORD* error);
  [[nodiscard]] DWORD writeSlots(const FolderData& f, DWORD first, DWORD count);
  std::vector<Entry> parse(const FolderData& f, DWORD folder) const;
  std::optional<std::vector<DWORD>> chain(Table& t, DWORD first, DWORD* error);
  [[nodiscard]] DWORD transfer(const std::vector<DWORD>& clusters, DWORD offset, BYTE* data, DWORD size, bool write);
  [[nodiscard]] DWORD zeroCluster(DWORD cluster);
  std::optional<Entry> addEntry(DWORD folder, const std::string& name, const Entry& model, DWORD* error);

  ULONGLONG clusterSector(DWORD cluster) const;
  DWORD clusterBytes() const { return l_.sectorsPerCluster * l_.bytesPerSector; }

  SectorIo io_;
  Layout l_;
};

// Whether `name` may name a file or folder (no wildcards, no characters the
// platform refuses, at most 255 characters).
bool validName(const std::string& name);
// The 11 bytes of the short entry's name for a long name, unique among
// `taken`; `lossless` says whether the short name is the long name itself.
std::string shortNameFor(const std::string& name, const std::vector<std::string>& taken, bool* needsLongName);
// The checksum of an 11-byte short name that its long-name slots carry.
BYTE shortNameChecksum(const BYTE* name11);

// FAT time stamps and the platform's FILETIME (the machine's clock runs in
// UTC and so does its local time).
void stampNow(WORD* time, WORD* date);
ULONGLONG fileTimeOf(WORD time, WORD date);

}  // namespace win32::volumes::fat
