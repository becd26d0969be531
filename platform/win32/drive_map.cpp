/*
 * Holds the state behind drive letters: 26 slots indexed by letter, Windows attribute bits keyed
 * by normalised host path, and a walk over the open records to find sharing conflicts. Letters go
 * through driveIndex, so case does not matter and other characters find no slot. Attribute entries
 * and open records share the key form made by hostKey, so callers of shareConflict and isOpen must
 * pass a key in that form. The free functions at the end reach the current machine's map through
 * driveMap().
 */
#include <cctype>

#include "win32/files.h"

namespace win32::files {

namespace {

int driveIndex(char letter) {
  int upper = std::toupper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? upper - 'A' : -1;
}

// Grants that a new open needs from one already made, and the reverse.
// Opens without read or write access neither check nor count.
bool conflicts(const OpenRecord& open, DWORD access, DWORD share) {
  if (!open.access || !access) return false;
  // Both sides must agree. An earlier reader that shared only FILE_SHARE_READ refuses a new writer
  // here, and a new open with share 0 is refused by that reader two tests further on.
  if ((access & GENERIC_READ) && !(open.share & FILE_SHARE_READ)) return true;
  if ((access & GENERIC_WRITE) && !(open.share & FILE_SHARE_WRITE)) return true;
  if ((open.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
  if ((open.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  return false;
}

bool isBelow(const std::string& key, const std::string& folder) {
  // The slash test keeps "/a/bc" from counting as below "/a/b". The size test comes first so that
  // the index stays inside the key.
  return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 && key[folder.size()] == '/';
}

}  // namespace

DriveMap::DriveMap(machine::Machine&) {}

const Drive* DriveMap::drive(char letter) const {
  int i = driveIndex(letter);
  if (i < 0 || drives_[i].type == DRIVE_NO_ROOT_DIR) return nullptr;
  return &drives_[i];
}

void DriveMap::map(char letter, Drive drive) {
  int i = driveIndex(letter);
  if (i >= 0) drives_[i] = std::move(drive);
}

void DriveMap::unmap(char letter) {
  int i = driveIndex(letter);
  if (i >= 0) drives_[i] = Drive{};
}

DWORD DriveMap::logicalDrives() const {
  DWORD mask = 0;
  // Bit 0 stands for A, so a map with only C in use gives 1 << 2 = 4.
  for (int i = 0; i < 26; ++i)
    if (drives_[i].type != DRIVE_NO_ROOT_DIR) mask |= 1u << i;
  return mask;
}

std::optional<DWORD> DriveMap::storedAttributes(const std::filesystem::path& host) const {
  auto it = attributes_.find(hostKey(host));
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void DriveMap::setAttributes(const std::filesystem::path& host, DWORD attributes) {
  attributes_[hostKey(host)] =
      attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
}

void DriveMap::forgetAttributes(const std::filesystem::path& host) {
  std::string key = hostKey(host);
  for (auto it = attributes_.begin(); it != attributes_.end();)
    it = it->first == key || isBelow(it->first, key) ? attributes_.erase(it) : std::next(it);
}

void DriveMap::moveAttributes(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string fromKey = hostKey(from), toKey = hostKey(to);
  std::map<std::string, DWORD> moved;
  for (auto it = attributes_.begin(); it != attributes_.end();) {
    if (it->first == fromKey || isBelow(it->first, fromKey)) {
      // The part after the old key is kept: moving "/a/x" to "/a/y" turns "/a/x/f" into "/a/y/f".
      // Collecting in a separate map keeps the loop from meeting its own new keys.
      moved[toKey + it->first.substr(fromKey.size())] = it->second;
      it = attributes_.erase(it);
    } else {
      ++it;
    }
  }
  // Stale entries at the target must go before the merge, because std::map::merge leaves a key
  // alone that is already present. Doing it after the loop also keeps the entries when both paths
  // are the same.
  forgetAttributes(to);
  attributes_.merge(moved);
}

DWORD DriveMap::shareConflict(const std::string& host, DWORD access, DWORD share) const {
  for (const OpenRecord* open : *openFiles)
    if (open->host == host && conflicts(*open, access, share)) return ERROR_SHARING_VIOLATION;
  return 0;
}

bool DriveMap::isOpen(const std::string& host) const {
  for (const OpenRecord* open : *openFiles)
    if (open->host == host || isBelow(open->host, host)) return true;
  return false;
}

DriveMap& driveMap() { return machine::Machine::current().service<DriveMap>(); }

std::string hostKey(const std::filesystem::path& host) { return host.lexically_normal().generic_string(); }

void mapDrive(char letter, std::filesystem::path hostFolder, UINT driveType, bool readOnly) {
  driveMap().map(letter, Drive{std::move(hostFolder), driveType, readOnly, nullptr});
}

void mapDeviceVolume(char letter, std::shared_ptr<DeviceVolume> volume, UINT driveType) {
  driveMap().map(letter, Drive{{}, driveType, false, std::move(volume)});
}

void unmapDrive(char letter) { driveMap().unmap(letter); }

void setWindowsDirectory(const std::string& path) { driveMap().windowsDirectory = path; }

std::string windowsDirectory() { return driveMap().windowsDirectory; }

std::string systemDirectory() {
  bool nt = machine::isNtFamily(machine::Machine::current().os());
  return driveMap().windowsDirectory + (nt ? "\\SYSTEM32" : "\\SYSTEM");
}

std::size_t openFileCount() { return driveMap().openFiles->size(); }

}  // namespace win32::files
