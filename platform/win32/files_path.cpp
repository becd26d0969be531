// Names: full forms, the current directory, resolution on the host, and the
// folders and drives the system asks about.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

#include "win32/files.h"

namespace win32::files {

namespace {

// Empty until SetCurrentDirectoryA succeeds in the process. After that it holds a full path
// without a trailing backslash, except for a root such as "C:\".
machine::ProcessLocal<std::string> currentDirectory;

// The result is at least a drive letter and a colon, and fullPathName relies on this when it reads
// cwd[0] and cuts after two characters.
std::string currentDirectoryOfCaller() {
  if (!machine::Process::current()) return "C:\\";
  const std::string& dir = currentDirectory.get();
  return dir.empty() ? "C:\\" : dir;
}

// Lengths are compared first because std::equal reads as many characters from b as a has. The
// casts keep bytes above 127 from reaching toupper as negative values, which is undefined.
bool sameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

bool startsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameNoCase(text.substr(0, prefix.size()), prefix);
}

bool hasDrive(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Empty pieces are dropped, so leading, doubled and trailing backslashes leave no trace: "\A\\B\"
// gives "A" and "B". A caller that cares about a trailing backslash has to look at the text
// itself.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The entry of `folder` named `name` without regard to case; an exact match
// wins, else the first in name order, so two host names that differ only in
// case resolve the same way every run.
std::optional<std::string> findEntry(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  std::optional<std::string> best;
  // With ec given, a folder that cannot be opened yields no entries instead of throwing, so the
  // name counts as absent.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string candidate = entry.path().filename().string();
    if (candidate == name) return candidate;
    if (sameNoCase(candidate, name) && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

}  // namespace

// Works on the text alone and does not touch the host. With the current directory "C:\WORK",
// "..\a.txt" gives "C:\a.txt", "\a.txt" gives "C:\a.txt" and "D:a.txt" gives "D:\a.txt".
std::optional<std::string> fullPathName(const std::string& winPath, DWORD* error) {
  std::string path = winPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  auto fail = [&](DWORD code) -> std::optional<std::string> {
    if (error) *error = code;
    return std::nullopt;
  };
  if (path.empty()) return fail(ERROR_INVALID_NAME);
  if (startsNoCase(path, "\\\\")) return fail(ERROR_INVALID_NAME);  // no network here

  std::string cwd = currentDirectoryOfCaller();
  std::string base, rest;
  if (hasDrive(path)) {
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    rest = path.substr(2);
    // A backslash after the colon starts at the root. Without one the name is relative, but just
    // one current directory is kept per process, so it applies only when it lies on the same
    // drive; other drives start at their root.
    if (!rest.empty() && rest[0] == '\\')
      base = std::string(1, drive) + ":";
    else if (std::toupper(static_cast<unsigned char>(cwd[0])) == drive)
      base = cwd;
    else
      base = std::string(1, drive) + ":";
  } else if (path[0] == '\\') {
    base = cwd.substr(0, 2);
    rest = path;
  } else {
    base = cwd;
    rest = path;
  }

  // Skips the "X:" that base begins with in every branch above; a bare drive leaves no parts.
  std::vector<std::string> parts = split(base.substr(2));
  for (const std::string& part : split(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root is ignored, so "C:\..\X" becomes "C:\X".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full = base.substr(0, 1);
  full[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
  full += ":\\";
  for (std::size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
  // split lost the caller's trailing backslash, so it is put back here. With no parts left the
  // text is already "X:\" and a second one would be wrong.
  if (!parts.empty() && path.back() == '\\') full += '\\';
  return full;
}

namespace {

// The kernel's names for the same files, in the caller's form.
std::string withoutKernelPrefix(const std::string& winPath) {
  std::string path = winPath;
  // Slashes are turned first so that the prefixes also match when written with forward slashes.
  std::replace(path.begin(), path.end(), '/', '\\');
  if (startsNoCase(path, "\\??\\"))
    path = path.substr(4);
  else if (startsNoCase(path, "\\DosDevices\\"))
    path = path.substr(12);
  else if (startsNoCase(path, "\\SystemRoot") && (path.size() == 11 || path[11] == '\\'))
    path = driveMap().windowsDirectory + path.substr(11);
  return path;
}

}  // namespace

// Null covers a bad name, an unmapped letter and a drive backed by a host folder alike, and no
// last error is set. fullPath is written only when a volume is returned.
std::shared_ptr<DeviceVolume> deviceVolumeFor(const std::string& winPath, std::string* fullPath) {
  auto full = fullPathName(withoutKernelPrefix(winPath));
  if (!full) return nullptr;
  const Drive* drive = driveMap().drive((*full)[0]);
  if (!drive || !drive->volume) return nullptr;
  if (fullPath) *fullPath = *full;
  return drive->volume;
}

// Walks down from the drive's host folder one part at a time. A missing leaf is a success with
// exists false, so callers that need an existing file must test that field.
std::optional<Resolved> lookup(const std::string& winPath, DWORD* error) {
  auto fail = [&](DWORD code) -> std::optional<Resolved> {
    if (error) *error = code;
    return std::nullopt;
  };
  auto full = fullPathName(withoutKernelPrefix(winPath), error);
  if (!full) return std::nullopt;
  Resolved r;
  r.drive = (*full)[0];
  r.fullPath = *full;
  const Drive* drive = driveMap().drive(r.drive);
  if (!drive) return fail(ERROR_PATH_NOT_FOUND);
  // A volume has no host folder to walk, so the name stops here with a trace line.
  if (drive->volume) {
    traceLine(std::string("no file system on device volume ") + r.drive + ": for \"" + winPath + "\"");
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
  }
  r.readOnlyDrive = drive->readOnly;
  r.host = drive->hostFolder;

  // Skips "X:\"; a root leaves no parts, and the loop below does not run.
  std::vector<std::string> parts = split(full->substr(3));
  std::error_code ec;
  r.isRoot = parts.empty();
  r.exists = std::filesystem::is_directory(r.host, ec);
  r.isDirectory = r.exists;
  if (!r.exists) return fail(ERROR_PATH_NOT_FOUND);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Tests the parent found by the previous step, not the part about to be looked up. For
    // "C:\A\B\F" a missing B fails when F's turn comes, while a missing F just ends the loop.
    if (!r.exists || !r.isDirectory) return fail(ERROR_PATH_NOT_FOUND);
    auto name = findEntry(r.host, parts[i]);
    // An existing entry contributes the host's own spelling, which matters on a host that tells
    // case apart; a missing one keeps the caller's.
    r.host /= name ? *name : parts[i];
    r.exists = name.has_value();
    r.isDirectory = r.exists && std::filesystem::is_directory(r.host, ec);
  }
  return r;
}

// A path comes back even when the leaf does not exist, so a result is no proof of a file.
std::optional<std::filesystem::path> resolve(const std::string& winPath, DWORD* error) {
  auto r = lookup(winPath, error);
  if (!r) return std::nullopt;
  return r->host;
}

DWORD attributesOf(const Resolved& r) {
  // A CD keeps no archive bits.
  DWORD stored = r.isDirectory || r.readOnlyDrive ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  // A stored value replaces the default, even when it is 0. Roots skip the table and keep the
  // default.
  if (!r.isRoot) stored = driveMap().storedAttributes(r.host).value_or(stored);
  if (r.readOnlyDrive) stored |= FILE_ATTRIBUTE_READONLY;
  if (r.isDirectory) return stored | FILE_ATTRIBUTE_DIRECTORY;
  // FILE_ATTRIBUTE_NORMAL stands alone: it is given only when no other bit is set.
  return stored ? stored : FILE_ATTRIBUTE_NORMAL;
}

// On true the last error is already set, and the caller only has to return its own failure value.
bool faulted(const char* function, DWORD error) {
  if (!machine::Machine::current().faultFails(function)) return false;
  SetLastError(error);
  return true;
}

void traceLine(const std::string& text) { machine::Machine::current().trace().write("win32 files: " + text + "\n"); }

// A size equal to the text length is too small because the terminator needs a place. "C:\WINDOWS"
// has 10 characters: size 11 copies and returns 10, size 10 leaves the buffer untouched and
// returns 11.
DWORD copyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace win32::files

using namespace win32::files;

/* GetFullPathNameA (win32) */
DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (faulted("GetFullPathNameA")) return 0;
  DWORD error = 0;
  auto full = fullPathName(lpFileName, &error);
  if (!full) {
    SetLastError(error);
    return 0;
  }
  DWORD result = copyOut(*full, lpBuffer, nBufferLength);
  // The result equals the length only when the text was copied, so the file part never points into
  // a null or unfilled buffer. A name ending in a backslash has no file part.
  if (result == full->size() && lpFilePart)
    *lpFilePart = full->back() == '\\' ? nullptr : lpBuffer + full->rfind('\\') + 1;
  return result;
}

/* GetCurrentDirectoryA (win32) */
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  if (faulted("GetCurrentDirectoryA")) return 0;
  return copyOut(currentDirectoryOfCaller(), lpBuffer, nBufferLength);
}

/* SetCurrentDirectoryA (win32) */
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (faulted("SetCurrentDirectoryA")) return FALSE;
  DWORD error = 0;
  auto full = fullPathName(lpPathName, &error);
  // Tested before lookup, which would report an unmapped letter as ERROR_PATH_NOT_FOUND.
  if (full && !driveMap().drive((*full)[0])) error = ERROR_INVALID_DRIVE;
  auto r = full && !error ? lookup(*full, &error) : std::nullopt;
  // lookup accepts a missing leaf and a plain file, so both are turned down here. The stored
  // directory changes only after every check has passed.
  if (r && !r->exists) error = ERROR_FILE_NOT_FOUND;
  if (r && r->exists && !r->isDirectory) error = ERROR_DIRECTORY;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  std::string dir = r->fullPath;
  // "C:\DIR\" is stored as "C:\DIR", but "C:\" keeps its backslash because it is part of the root.
  if (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  currentDirectory.get() = dir;
  return TRUE;
}

/* GetWindowsDirectoryA (win32) */
UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  if (faulted("GetWindowsDirectoryA")) return 0;
  return copyOut(windowsDirectory(), lpBuffer, uSize);
}

/* GetSystemDirectoryA (win32) */
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  if (faulted("GetSystemDirectoryA")) return 0;
  return copyOut(systemDirectory(), lpBuffer, uSize);
}

/* GetTempPathA (win32) */
DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  if (faulted("GetTempPathA")) return 0;
  // The path ends in a backslash so that a file name can be appended; whether the folder exists is
  // not checked.
  return copyOut(windowsDirectory() + "\\TEMP\\", lpBuffer, nBufferLength);
}

/* GetDriveTypeA (win32) */
UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
  if (faulted("GetDriveTypeA")) return DRIVE_UNKNOWN;
  // A null name asks about the root of the current drive.
  std::string root = lpRootPathName ? lpRootPathName : "\\";
  // "X:" names the drive as well as "X:\".
  if (root.size() == 2 && root[1] == ':') root += '\\';
  // Without the backslash added above, "C:" would expand to the current directory, such as
  // "C:\WORK", and fail the length test. Only a root is three characters long.
  auto full = fullPathName(root);
  if (!full || full->size() != 3) return DRIVE_NO_ROOT_DIR;
  const Drive* drive = driveMap().drive((*full)[0]);
  return drive ? drive->type : DRIVE_NO_ROOT_DIR;
}

/* GetLogicalDrives (win32) */
DWORD WINAPI GetLogicalDrives() {
  if (faulted("GetLogicalDrives")) return 0;
  return driveMap().logicalDrives();
}
