// Whole-file and folder operations: delete, copy, move, folders, attributes.
#include <system_error>

#include "win32/files.h"

namespace win32::files {

namespace {

// Resolves a caller's name; an empty or network name is a path not found.
std::optional<Resolved> lookupName(LPCSTR name) {
  // The callers let a null name through to this point, skipping the fault and device volume steps,
  // so that it is reported here.
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  DWORD error = 0;
  auto r = lookup(name, &error);
  // A result does not mean that the file is there: a name that could still be created comes back
  // with exists unset, and callers test that themselves.
  if (!r) SetLastError(error == ERROR_INVALID_NAME ? ERROR_PATH_NOT_FOUND : error);
  return r;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// An open without FILE_SHARE_DELETE keeps the name in place.
bool heldOpen(const std::filesystem::path& host) {
  // The added "/" finds opens inside a folder without catching a sibling: for "/a/b" it finds
  // "/a/b/c" but not "/a/bc". Opens with neither read nor write access count here, unlike in
  // shareConflict.
  std::string key = hostKey(host);
  for (const OpenRecord* open : *driveMap().openFiles)
    if ((open->host == key || open->host.rfind(key + "/", 0) == 0) && !(open->share & FILE_SHARE_DELETE)) return true;
  return false;
}

DWORD errorOf(const std::error_code& ec) {
  // Codes without a case of their own, permission errors among them, become ERROR_ACCESS_DENIED.
  switch (static_cast<std::errc>(ec.value())) {
    case std::errc::no_space_on_device: return ERROR_DISK_FULL;
    case std::errc::directory_not_empty: return ERROR_DIR_NOT_EMPTY;
    case std::errc::no_such_file_or_directory: return ERROR_PATH_NOT_FOUND;
    case std::errc::cross_device_link: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_ACCESS_DENIED;
  }
}

// A call on a device volume's file system: traced, then finished.
BOOL onDevice(const char* function, LPCSTR name, DWORD error) {
  // Tracing comes first, so the last error set afterwards is the one the caller sees. It is set on
  // success too, to 0.
  traceDeviceCall(function, name, error);
  SetLastError(error);
  return error == 0;
}

// The bits a caller may set. Others, such as the directory bit, describe the entry itself and are
// masked out.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

}  // namespace

}  // namespace win32::files

using namespace win32::files;

/* DeleteFileA (win32) */
BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName && faulted("DeleteFileA")) return FALSE;
  if (std::string full; auto volume = lpFileName ? deviceVolumeFor(lpFileName, &full) : nullptr)
    return onDevice("DeleteFileA", lpFileName, volume->deleteFile(full));
  auto r = lookupName(lpFileName);
  if (!r) return FALSE;
  if (!r->exists) return fail(ERROR_FILE_NOT_FOUND);
  if (r->isDirectory) return fail(ERROR_ACCESS_DENIED);
  // The tests before the removal decide which error wins: a file on a read-only drive gives
  // ERROR_WRITE_PROTECT even if its own read-only bit is set.
  if (r->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  if (attributesOf(*r) & FILE_ATTRIBUTE_READONLY) return fail(ERROR_ACCESS_DENIED);
  if (heldOpen(r->host)) return fail(ERROR_SHARING_VIOLATION);
  std::error_code ec;
  if (!std::filesystem::remove(r->host, ec)) return fail(errorOf(ec));
  // Without this, a file later made under the same name outside CreateFileA would take over the
  // deleted one's attributes.
  driveMap().forgetAttributes(r->host);
  return TRUE;
}

/* CopyFileA (win32) */
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  if (lpExistingFileName && faulted("CopyFileA")) return FALSE;
  auto from = lookupName(lpExistingFileName);
  if (!from) return FALSE;
  if (!from->exists) return fail(ERROR_FILE_NOT_FOUND);
  if (from->isDirectory) return fail(ERROR_ACCESS_DENIED);
  auto to = lookupName(lpNewFileName);
  if (!to) return FALSE;
  if (to->exists && bFailIfExists) return fail(ERROR_FILE_EXISTS);
  if (to->isDirectory) return fail(ERROR_ACCESS_DENIED);
  if (to->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  if (to->exists && (attributesOf(*to) & FILE_ATTRIBUTE_READONLY)) return fail(ERROR_ACCESS_DENIED);
  auto& map = driveMap();
  // Two spellings can lead to one host file, so the keys are compared and not the names. Copying a
  // file onto itself is refused.
  if (hostKey(from->host) == hostKey(to->host)) return fail(ERROR_SHARING_VIOLATION);
  // The source is checked like an open for reading that lets others read, so an open writer blocks
  // the copy. The target is checked as a writer that shares nothing, so an open reader blocks it
  // as well.
  if (DWORD conflict = map.shareConflict(hostKey(from->host), GENERIC_READ, FILE_SHARE_READ)) return fail(conflict);
  if (to->exists)
    if (DWORD conflict = map.shareConflict(hostKey(to->host), GENERIC_WRITE, 0)) return fail(conflict);
  std::error_code ec;
  std::filesystem::copy_file(from->host, to->host, std::filesystem::copy_options::overwrite_existing, ec);
  // The target's stored attributes change only once the copy has worked.
  if (ec) return fail(errorOf(ec));
  // The copy carries the source's attributes, a CD's read-only bit too.
  map.setAttributes(to->host, (attributesOf(*from) & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE);
  return TRUE;
}

/* MoveFileA (win32) */
BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  if (lpExistingFileName && faulted("MoveFileA")) return FALSE;
  std::string fromPath, toPath;
  auto fromVolume = lpExistingFileName ? deviceVolumeFor(lpExistingFileName, &fromPath) : nullptr;
  auto toVolume = lpNewFileName ? deviceVolumeFor(lpNewFileName, &toPath) : nullptr;
  // The first test is needed because two names on ordinary drives give two null pointers, which
  // compare equal.
  if (fromVolume && fromVolume == toVolume)
    return onDevice("MoveFileA", lpExistingFileName, fromVolume->moveFile(fromPath, toPath));
  auto from = lookupName(lpExistingFileName);
  if (!from) return FALSE;
  if (!from->exists) return fail(ERROR_FILE_NOT_FOUND);
  auto to = lookupName(lpNewFileName);
  if (!to) return FALSE;
  auto& map = driveMap();
  bool sameName = hostKey(from->host) == hostKey(to->host);
  // A change of case only renames the entry in place.
  if (to->exists && !sameName) return fail(ERROR_ALREADY_EXISTS);
  if (from->readOnlyDrive || to->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  if (from->isRoot) return fail(ERROR_ACCESS_DENIED);
  if (heldOpen(from->host)) return fail(ERROR_SHARING_VIOLATION);
  std::filesystem::path target = to->host;
  // When both names lead to the same host file, to->host may still carry the old spelling. The
  // target is rebuilt from the last part of the caller's path, so "C:\DOCS\a.txt" to
  // "C:\DOCS\A.TXT" ends in "A.TXT".
  if (sameName) {
    std::string leaf = to->fullPath;
    // A closing backslash has to go first, or the part after the last one would be empty.
    if (leaf.back() == '\\') leaf.pop_back();
    target = from->host.parent_path() / leaf.substr(leaf.rfind('\\') + 1);
  }
  std::error_code ec;
  if (from->drive != to->drive) {
    // Between drives only files move, by copy and delete.
    if (from->isDirectory) return fail(ERROR_NOT_SAME_DEVICE);
    // Without an overwrite option copy_file fails if the target has appeared since the lookup.
    std::filesystem::copy_file(from->host, target, ec);
    if (ec) return fail(errorOf(ec));
    std::filesystem::remove(from->host, ec);
    if (ec) return fail(errorOf(ec));
  } else {
    std::filesystem::rename(from->host, target, ec);
    if (ec) return fail(errorOf(ec));
  }
  // For a folder this also rekeys the entries stored for everything below it.
  map.moveAttributes(from->host, target);
  return TRUE;
}

/* CreateDirectoryA (win32) */
BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (lpPathName && faulted("CreateDirectoryA")) return FALSE;
  if (std::string full; auto volume = lpPathName ? deviceVolumeFor(lpPathName, &full) : nullptr)
    return onDevice("CreateDirectoryA", lpPathName, volume->createDirectory(full));
  auto r = lookupName(lpPathName);
  if (!r) return FALSE;
  if (r->exists) return fail(ERROR_ALREADY_EXISTS);
  if (r->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  std::error_code ec;
  // create_directory returns false without an error code when the folder is already there, hence
  // the second outcome.
  if (!std::filesystem::create_directory(r->host, ec)) return fail(ec ? errorOf(ec) : ERROR_ALREADY_EXISTS);
  // Clears entries left under this name, and below it, by something that was there earlier, so
  // that the new folder starts without them.
  driveMap().forgetAttributes(r->host);
  return TRUE;
}

/* RemoveDirectoryA (win32) */
BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
  if (lpPathName && faulted("RemoveDirectoryA")) return FALSE;
  if (std::string full; auto volume = lpPathName ? deviceVolumeFor(lpPathName, &full) : nullptr)
    return onDevice("RemoveDirectoryA", lpPathName, volume->removeDirectory(full));
  auto r = lookupName(lpPathName);
  if (!r) return FALSE;
  if (!r->exists) return fail(ERROR_FILE_NOT_FOUND);
  if (!r->isDirectory) return fail(ERROR_DIRECTORY);
  if (r->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  if (r->isRoot || (attributesOf(*r) & FILE_ATTRIBUTE_READONLY)) return fail(ERROR_ACCESS_DENIED);
  std::error_code ec;
  // is_empty also returns false when it fails, so the error code tells a folder that cannot be
  // read from one that has entries.
  if (!std::filesystem::is_empty(r->host, ec)) return fail(ec ? errorOf(ec) : ERROR_DIR_NOT_EMPTY);
  if (!std::filesystem::remove(r->host, ec)) return fail(errorOf(ec));
  driveMap().forgetAttributes(r->host);
  return TRUE;
}

/* GetFileAttributesA (win32) */
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  if (lpFileName && faulted("GetFileAttributesA")) return INVALID_FILE_ATTRIBUTES;
  if (std::string full; auto volume = lpFileName ? deviceVolumeFor(lpFileName, &full) : nullptr) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    // onDevice has set the last error by the time it returns, so the failure value is all that is
    // left to hand back.
    if (!onDevice("GetFileAttributesA", lpFileName, volume->fileAttributes(full, &attributes)))
      return INVALID_FILE_ATTRIBUTES;
    return attributes;
  }
  auto r = lookupName(lpFileName);
  if (!r) return INVALID_FILE_ATTRIBUTES;
  // The attribute value has no room for an error, so a missing file gives INVALID_FILE_ATTRIBUTES
  // and the reason goes into the last error.
  if (!r->exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(*r);
}

/* SetFileAttributesA (win32) */
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
  if (lpFileName && faulted("SetFileAttributesA")) return FALSE;
  if (std::string full; auto volume = lpFileName ? deviceVolumeFor(lpFileName, &full) : nullptr)
    return onDevice("SetFileAttributesA", lpFileName,
                    volume->setFileAttributes(full, dwFileAttributes & kKeptAttributes));
  auto r = lookupName(lpFileName);
  if (!r) return FALSE;
  if (!r->exists) return fail(ERROR_FILE_NOT_FOUND);
  if (r->readOnlyDrive) return fail(ERROR_WRITE_PROTECT);
  // Just the map's table changes; the host file's own permissions stay as they are. The new bits
  // replace the old ones, so passing 0 clears all four.
  driveMap().setAttributes(r->host, dwFileAttributes & kKeptAttributes);
  return TRUE;
}
