// Files and folders. Drive letters map to folders of the host (the system
// drive with its Windows folder, the install folder, a CD that refuses
// writes) or to volumes on simulated disks. Names follow the platform's
// rules: backslashes (forward slashes accepted), drive letters, names matched
// without regard to case and kept in the case they were created with, a
// current directory per process.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32/common_codes.h"
#include "platform/machine/machine.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/types.h"

#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
typedef WIN32_FIND_DATAA* PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL WINAPI SetEndOfFile(HANDLE hFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName);
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);
UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName);
DWORD WINAPI GetLogicalDrives();
DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart);

// Internal to the stand-ins: the machine's drive map, which the kernel's file
// services and the volumes of simulated disks use too.
namespace win32::files {

// A drive letter backed by a volume on a simulated disk rather than a host
// folder. The disk class publishes one per volume with mapDeviceVolume.
// "\\.\X:" opens the volume itself through openVolume; file names on the
// letter go to the volume's file system below, each call given the full name
// ("E:\DIR\FILE"). A volume without one answers ERROR_CALL_NOT_IMPLEMENTED
// and a trace line.
class DeviceVolume {
 public:
  virtual ~DeviceVolume() = default;
  // The handle for "\\.\X:" (CreateFileA's access, share mode and flags), or
  // INVALID_HANDLE_VALUE with the last error set.
  virtual HANDLE openVolume(DWORD desiredAccess, DWORD shareMode, DWORD flags) = 0;

  // CreateFileA's open of a file (its arguments already checked), or
  // INVALID_HANDLE_VALUE with the last error set.
  virtual HANDLE createFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
  // The rest answer 0 or a Win32 error.
  virtual DWORD deleteFile(const std::string& path);
  virtual DWORD createDirectory(const std::string& path);
  virtual DWORD removeDirectory(const std::string& path);
  virtual DWORD fileAttributes(const std::string& path, DWORD* attributes);
  virtual DWORD setFileAttributes(const std::string& path, DWORD attributes);
  virtual DWORD moveFile(const std::string& from, const std::string& to);
  // The entries of a folder ("E:\DIR\") in the order the file system keeps
  // them, "." and ".." of a subfolder too.
  virtual DWORD listFolder(const std::string& folder, std::vector<WIN32_FIND_DATAA>* entries);
};

// A file open on a device volume: what the handle calls other than reads
// and writes (which go through IoTarget) need. Each answers 0 or an error.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  virtual DWORD size(std::uint64_t* size) = 0;
  virtual std::uint64_t& position() = 0;
  // Ends the file at the position.
  virtual DWORD setEnd() = 0;
  virtual DWORD flush() = 0;
};

// The device volume that `winPath` names a file on (its full name in
// `fullPath`), or null for a folder drive or no drive.
std::shared_ptr<DeviceVolume> deviceVolumeFor(const std::string& winPath, std::string* fullPath);
// One trace line per name call on a device volume: the call, the caller's
// name and its result.
DWORD traceDeviceCall(const char* function, const std::string& name, DWORD error);

// Maps `letter` to `hostFolder` (which must exist). A read-only drive (a CD)
// answers every change with ERROR_WRITE_PROTECT. Replaces an earlier mapping.
void mapDrive(char letter, std::filesystem::path hostFolder, UINT driveType, bool readOnly = false);
// Maps `letter` to a volume on a simulated disk.
void mapDeviceVolume(char letter, std::shared_ptr<DeviceVolume> volume, UINT driveType);
void unmapDrive(char letter);

// The Windows folder as GetWindowsDirectoryA gives it ("C:\WINDOWS" unless
// set); the system folder below it is "SYSTEM" on 9x and "SYSTEM32" on NT.
void setWindowsDirectory(const std::string& path);
std::string windowsDirectory();
std::string systemDirectory();

// The full form of a name: drive, root, "." and ".." taken out, forward
// slashes turned into backslashes, relative names joined to the calling
// process's current directory. Names the host does not need to know. None
// (and `error`) for a name that has no full form (empty, UNC).
std::optional<std::string> fullPathName(const std::string& winPath, DWORD* error = nullptr);

// What a name refers to on the host.
struct Resolved {
  char drive = 0;                 // upper-case letter
  std::string fullPath;           // as fullPathName gives it
  std::filesystem::path host;     // the leaf in the case given when it does not exist
  bool exists = false;
  bool isDirectory = false;
  bool isRoot = false;
  bool readOnlyDrive = false;
};

// Resolves each folder of `winPath` on the host without regard to case; the
// leaf need not exist. Also takes the kernel's "\??\X:\..." and
// "\DosDevices\X:\..." forms and "\SystemRoot\...". Errors:
// ERROR_PATH_NOT_FOUND (no such drive or folder, a folder that is a file),
// ERROR_CALL_NOT_IMPLEMENTED (a letter of a device volume).
std::optional<Resolved> lookup(const std::string& winPath, DWORD* error = nullptr);
// The host path of `winPath` (see lookup).
std::optional<std::filesystem::path> resolve(const std::string& winPath, DWORD* error = nullptr);

// Files open on the machine (tests look for leaks).
std::size_t openFileCount();

// --- the per-machine state behind the functions above

struct Drive {
  std::filesystem::path hostFolder;
  UINT type = DRIVE_NO_ROOT_DIR;
  bool readOnly = false;
  std::shared_ptr<DeviceVolume> volume;
};

// One open of a host file, for share-mode checks.
struct OpenRecord {
  std::string host;
  DWORD access = 0;  // GENERIC_READ, GENERIC_WRITE
  DWORD share = 0;
};

class DriveMap {
 public:
  explicit DriveMap(machine::Machine& m);

  const Drive* drive(char letter) const;
  void map(char letter, Drive drive);
  void unmap(char letter);
  DWORD logicalDrives() const;

  std::string windowsDirectory = "C:\\WINDOWS";

  // Read-only, hidden, system and archive bits by host path; a file with no
  // entry has the archive bit only.
  std::optional<DWORD> storedAttributes(const std::filesystem::path& host) const;
  void setAttributes(const std::filesystem::path& host, DWORD attributes);
  // Forgets the entries of `host` and of everything below it.
  void forgetAttributes(const std::filesystem::path& host);
  void moveAttributes(const std::filesystem::path& from, const std::filesystem::path& to);

  // Open records live as long as their file object; the set outlives the map
  // when file objects are released after it.
  std::shared_ptr<std::set<const OpenRecord*>> openFiles = std::make_shared<std::set<const OpenRecord*>>();
  // ERROR_SHARING_VIOLATION when an open with `access` and `share` on `host`
  // conflicts with one already made, else 0.
  DWORD shareConflict(const std::string& host, DWORD access, DWORD share) const;
  bool isOpen(const std::string& host) const;

 private:
  Drive drives_[26];
  std::map<std::string, DWORD> attributes_;
};

DriveMap& driveMap();
// The key of a host path in the side tables.
std::string hostKey(const std::filesystem::path& host);

// Shared by the files of the stand-in.
// The attributes GetFileAttributesA gives for an existing name.
DWORD attributesOf(const Resolved& r);
// Each function that can fail passes a fault point of its own name; an armed
// point makes it fail as a failing disk would, with `error` (ERROR_READ_FAULT
// for reads, ERROR_WRITE_FAULT for writes, ERROR_GEN_FAILURE for the rest).
bool faulted(const char* function, DWORD error = ERROR_GEN_FAILURE);
// One line to the machine's trace, for what the stand-in does not do.
void traceLine(const std::string& text);
// Copies `text` to a caller's buffer by the platform's rule: the length
// without the terminator when it fits, else the size needed with it.
DWORD copyOut(const std::string& text, LPSTR buffer, DWORD size);

}  // namespace win32::files
