// Files on the drive map: opening, reading, writing, the file pointer and
// size. Reads and writes complete at once; an OVERLAPPED record gives the
// offset and receives the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/device_io.h"
#include "win32/files.h"
#include "win32/sync.h"
#include "win32/volumes.h"

namespace win32::files {

namespace {

DWORD errorFromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_GEN_FAILURE;
  }
}

// One open host file. The constructor enters the address of record_ in the shared set and the
// destructor takes it out, so the share checks see the file for as long as the object lives. The
// object must therefore stay at one address.
class FileObject : public KernelObject {
 public:
  FileObject(int fd, std::filesystem::path host, DWORD access, DWORD share, DWORD flags)
      : fd_(fd), host_(std::move(host)), flags_(flags), openFiles_(driveMap().openFiles) {
    record_.host = hostKey(host_);
    record_.access = access;
    record_.share = share;
    openFiles_->insert(&record_);
  }
  ~FileObject() override {
    // The record leaves the set before its memory goes away, otherwise the next share check would
    // follow a dangling pointer.
    openFiles_->erase(&record_);
    ::close(fd_);
    // The name is removed after the descriptor is closed, when the last reference to the object
    // goes.
    if (flags_ & FILE_FLAG_DELETE_ON_CLOSE) ::unlink(host_.c_str());
  }
  const char* kind() const override { return "file"; }

  bool canRead() const { return record_.access & GENERIC_READ; }
  bool canWrite() const { return record_.access & GENERIC_WRITE; }
  bool overlapped() const { return flags_ & FILE_FLAG_OVERLAPPED; }
  int fd() const { return fd_; }

  std::optional<std::uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // The file pointer is kept here and not in the descriptor: pread and pwrite take an explicit
  // offset and leave the descriptor's own offset alone.
  std::uint64_t position = 0;

 private:
  int fd_;
  std::filesystem::path host_;
  DWORD flags_;
  // Shared ownership keeps the set alive for the destructor even if the drive map is gone by then.
  std::shared_ptr<std::set<const OpenRecord*>> openFiles_;
  OpenRecord record_;
};

// Sets ERROR_INVALID_HANDLE itself only when the handle names some other kind of object; for a
// failed lookup the last error is left as it stands.
std::shared_ptr<FileObject> fileOf(HANDLE handle) {
  auto object = lookupHandle(handle);
  if (!object) return nullptr;
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// A file on a device volume behind `handle`, or null.
std::shared_ptr<DeviceFile> deviceFileOf(HANDLE handle) {
  return std::dynamic_pointer_cast<DeviceFile>(lookupHandle(handle));
}

BOOL finishDevice(DWORD error) {
  if (error) SetLastError(error);
  return error == 0;
}

bool isVolumeName(const std::string& name) {
  // Exactly a letter and a colon, so "C:" passes while "C:\" and "CON" do not.
  return name.size() == 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

HANDLE openDevice(const std::string& path, DWORD access, DWORD share, DWORD flags) {
  // Drops the four characters of the "\\.\" prefix, so "\\.\C:" becomes "C:".
  std::string name = path.substr(4);
  if (isVolumeName(name)) {
    // A letter the map does not know may still be a name in the kernel's
    // namespace.
    const Drive* drive = driveMap().drive(name[0]);
    if (!drive) return openKernelDevice(path.c_str(), access, share, flags);
    if (drive->volume) return drive->volume->openVolume(access, share, flags);
    return volumes::openFolderDriveVolume(name[0], access, share, flags);
  }
  return openKernelDevice(path.c_str(), access, share, flags);
}

// Completes an OVERLAPPED record for I/O that finished at once.
void complete(LPOVERLAPPED overlapped, DWORD done) {
  if (!overlapped) return;
  // The result fields are filled in before the event is set, so a thread woken by the event finds
  // them ready.
  overlapped->Internal = 0;
  overlapped->InternalHigh = done;
  if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

// The high half must be widened before the shift. OffsetHigh 1 with Offset 16 gives 4294967296 +
// 16 = 4294967312.
std::uint64_t offsetOf(const OVERLAPPED& o) { return (static_cast<std::uint64_t>(o.OffsetHigh) << 32) | o.Offset; }

}  // namespace

}  // namespace win32::files

using namespace win32::files;

/* CreateFileA (win32) */
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (!lpFileName) return fail(ERROR_INVALID_PARAMETER);
  if (faulted("CreateFileA")) return INVALID_HANDLE_VALUE;
  std::string name = lpFileName;
  // Device names branch off before the disposition is checked, and openDevice is not given the
  // disposition at all.
  if (name.rfind("\\\\.\\", 0) == 0) return openDevice(name, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return fail(ERROR_INVALID_PARAMETER);
  if (dwCreationDisposition == TRUNCATE_EXISTING && !(dwDesiredAccess & GENERIC_WRITE))
    return fail(ERROR_INVALID_PARAMETER);
  if (name.empty()) return fail(ERROR_PATH_NOT_FOUND);
  if (std::string full; auto volume = deviceVolumeFor(name, &full)) {
    HANDLE h = volume->createFile(full, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    // The last error is read before tracing and put back after it, so the caller sees the volume's
    // result whatever the trace call does. It also carries information on success, such as an
    // already existing file.
    DWORD error = GetLastError();
    traceDeviceCall("CreateFileA", name, h == INVALID_HANDLE_VALUE ? error : 0);
    SetLastError(error);
    return h;
  }

  DWORD error = 0;
  auto r = lookup(name, &error);
  if (!r) return fail(error == ERROR_INVALID_NAME ? ERROR_PATH_NOT_FOUND : error);
  if (r->isDirectory) return fail(ERROR_ACCESS_DENIED);

  // From here on access holds just the two generic bits, which canRead, canWrite and the share
  // check test. GENERIC_ALL is spelled out as both.
  DWORD access = dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE);
  if (dwDesiredAccess & GENERIC_ALL) access = GENERIC_READ | GENERIC_WRITE;
  bool opensOnly = dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING;
  bool truncates = r->exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
  if (!r->exists && opensOnly) return fail(ERROR_FILE_NOT_FOUND);
  if (r->exists && dwCreationDisposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
  // Creating and truncating change the drive even when the caller asked for read access alone, so
  // they are refused here too.
  if (r->readOnlyDrive && ((access & GENERIC_WRITE) || !r->exists || truncates)) return fail(ERROR_WRITE_PROTECT);
  if (r->exists && (attributesOf(*r) & FILE_ATTRIBUTE_READONLY) && ((access & GENERIC_WRITE) || truncates))
    return fail(ERROR_ACCESS_DENIED);
  // A sharing conflict needs an earlier open of the same host file, so the check is made just for
  // a file that exists. It runs before ::open because O_TRUNC would already have emptied the file.
  std::string key = hostKey(r->host);
  if (r->exists) {
    // Truncating takes write access whatever the caller asked for.
    if (DWORD conflict = driveMap().shareConflict(key, access | (truncates ? GENERIC_WRITE : 0), dwShareMode))
      return fail(conflict);
  }

  int mode = access & GENERIC_WRITE ? O_RDWR : O_RDONLY;
  // O_EXCL makes the open fail if the file has appeared on the host since the lookup, instead of
  // quietly opening it. That EEXIST reaches the caller as ERROR_FILE_EXISTS.
  if (!r->exists) mode |= O_CREAT | O_EXCL | O_RDWR;
  // The descriptor is writable for truncation, but the object keeps the access the caller asked
  // for, so WriteFile still refuses a handle opened for reading.
  if (truncates) mode |= O_TRUNC | O_RDWR;
  int fd = ::open(r->host.c_str(), mode | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errorFromErrno(errno));
  // The low 16 bits carry attributes and the higher ones flags, hence the mask. Opening or
  // truncating an existing file by the other dispositions leaves its stored attributes alone.
  if (!r->exists || dwCreationDisposition == CREATE_ALWAYS)
    driveMap().setAttributes(r->host, (dwFlagsAndAttributes & 0xFFFF) | FILE_ATTRIBUTE_ARCHIVE);

  auto file = std::make_shared<FileObject>(fd, r->host, access, dwShareMode, dwFlagsAndAttributes);
  HANDLE handle = win32::insertHandle(file);
  // The call succeeds either way; the last error is how a caller learns that CREATE_ALWAYS or
  // OPEN_ALWAYS met an existing file.
  bool existed = r->exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

/* ReadFile (win32) */
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  // Clearing the count first means the early failures below report 0 bytes.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto object = win32::lookupHandle(hFile);
  if (!object) return FALSE;
  if (auto target = std::dynamic_pointer_cast<win32::IoTarget>(object))
    return target->read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped, nullptr);
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!file->canRead()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (faulted("ReadFile", ERROR_READ_FAULT)) return FALSE;
  std::uint64_t offset = lpOverlapped ? offsetOf(*lpOverlapped) : file->position;
  // With a 100-byte file, reading 10 bytes at position 100 without an OVERLAPPED record returns
  // TRUE and 0 bytes, while an OVERLAPPED offset of 100 fails with ERROR_HANDLE_EOF.
  auto size = file->size();
  // Reading at the end is no error, unless the caller named the offset.
  if (lpOverlapped && size && offset >= *size && nNumberOfBytesToRead) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  DWORD done = 0;
  auto* out = static_cast<char*>(lpBuffer);
  // pread may return less than asked, so the loop goes on until the request is filled or 0 marks
  // the end of the file. An interrupted call is repeated at the same offset.
  while (done < nNumberOfBytesToRead) {
    ssize_t n = ::pread(file->fd(), out + done, nNumberOfBytesToRead - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // On a host error the count stays 0 and the file position does not move, even if earlier
    // passes read something.
    if (n < 0) {
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  // A handle opened with FILE_FLAG_OVERLAPPED leaves the position alone. On other handles an
  // OVERLAPPED offset moves it too: 20 bytes read at offset 100 leave it at 120.
  if (!file->overlapped()) file->position = offset + done;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  complete(lpOverlapped, done);
  return TRUE;
}

/* WriteFile (win32) */
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto object = win32::lookupHandle(hFile);
  if (!object) return FALSE;
  if (auto target = std::dynamic_pointer_cast<win32::IoTarget>(object))
    return target->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped, nullptr);
  auto file = std::dynamic_pointer_cast<FileObject>(object);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!file->canWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (faulted("WriteFile", ERROR_WRITE_FAULT)) return FALSE;
  std::uint64_t offset = lpOverlapped ? offsetOf(*lpOverlapped) : file->position;
  DWORD done = 0;
  const auto* in = static_cast<const char*>(lpBuffer);
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = ::pwrite(file->fd(), in + done, nNumberOfBytesToWrite - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since repeating it could loop forever. Unlike ReadFile,
    // the bytes already written are reported and the position moves past them, because they are in
    // the file.
    if (n <= 0) {
      SetLastError(n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
      if (!file->overlapped()) file->position = offset + done;
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (!file->overlapped()) file->position = offset + done;
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  complete(lpOverlapped, done);
  return TRUE;
}

/* GetFileSize (win32) */
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto device = deviceFileOf(hFile);
  // fileOf is skipped for a device file, as it would set ERROR_INVALID_HANDLE for it.
  auto file = device ? nullptr : fileOf(hFile);
  if (!file && !device) return INVALID_FILE_SIZE;
  if (faulted("GetFileSize")) return INVALID_FILE_SIZE;
  std::optional<std::uint64_t> size;
  if (device) {
    std::uint64_t n = 0;
    if (DWORD error = device->size(&n)) {
      SetLastError(error);
      return INVALID_FILE_SIZE;
    }
    size = n;
  } else {
    size = file->size();
  }
  if (!size) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_FILE_SIZE;
  }
  // A size of 5368709120 bytes (5 GiB) gives 1 in the high part and 1073741824 in the low part.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(*size >> 32);
  DWORD low = static_cast<DWORD>(*size);
  // A size whose low part looks like the failure value says so.
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

/* SetFilePointer (win32) */
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto device = deviceFileOf(hFile);
  auto file = device ? nullptr : fileOf(hFile);
  if (!file && !device) return INVALID_SET_FILE_POINTER;
  if (faulted("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  // Bound by reference, so the single assignment further down moves whichever pointer the handle
  // has. The failure returns before it leave the pointer unmoved.
  std::uint64_t& position = device ? device->position() : file->position;
  auto sizeNow = [&]() -> std::uint64_t {
    std::uint64_t n = 0;
    if (device) return device->size(&n) ? 0 : n;
    return file->size().value_or(0);
  };
  // Without a high part the distance is signed, so -1 moves back one byte. With one, the low part
  // is taken as unsigned bits: high 0 and low -1 mean 4294967295 forward, while high -1 and low
  // -10 mean 10 back.
  std::int64_t distance = lDistanceToMove;
  if (lpDistanceToMoveHigh)
    distance = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                         static_cast<DWORD>(lDistanceToMove));
  std::int64_t base = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<std::int64_t>(position); break;
    case FILE_END: base = static_cast<std::int64_t>(sizeNow()); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
  }
  std::int64_t target = base + distance;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a place for the high part, a target above 32 bits could not be returned whole, so the
  // move is refused.
  if (!lpDistanceToMoveHigh && target > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // There is no check against the size: the pointer may go past the end, and the file grows only
  // on a later write or SetEndOfFile.
  position = static_cast<std::uint64_t>(target);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(target >> 32);
  DWORD low = static_cast<DWORD>(target);
  // The low part can equal the failure value by itself; the cleared error tells a caller that the
  // move worked.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

/* SetEndOfFile (win32) */
BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  if (auto device = deviceFileOf(hFile)) {
    if (faulted("SetEndOfFile", ERROR_WRITE_FAULT)) return FALSE;
    return finishDevice(device->setEnd());
  }
  auto file = fileOf(hFile);
  if (!file) return FALSE;
  if (!file->canWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (faulted("SetEndOfFile", ERROR_WRITE_FAULT)) return FALSE;
  // The file is cut or extended to the current pointer, so callers move it with SetFilePointer
  // first. Extended space reads as zeros.
  if (::ftruncate(file->fd(), static_cast<off_t>(file->position)) != 0) {
    SetLastError(errno == ENOSPC || errno == EFBIG ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

/* FlushFileBuffers (win32) */
// Writes go straight to the host file; nothing is held back to flush.
BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  if (auto device = deviceFileOf(hFile)) {
    if (faulted("FlushFileBuffers", ERROR_WRITE_FAULT)) return FALSE;
    return finishDevice(device->flush());
  }
  auto file = fileOf(hFile);
  if (!file) return FALSE;
  // The handle still needs write access, although there is nothing to write out.
  if (!file->canWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (faulted("FlushFileBuffers", ERROR_WRITE_FAULT)) return FALSE;
  return TRUE;
}
