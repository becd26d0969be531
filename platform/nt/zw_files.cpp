// The kernel's file services: existing files on the drive map, opened for
// reading. Opens count in the drive map's share checks like user-mode opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/nt/zw_handles.h"
#include "win32/files.h"

using namespace nt::detail;
namespace files = win32::files;

namespace {

// Folder drives are formatted with 4 KB clusters.
constexpr std::uint64_t kClusterSize = 4096;

// One open file behind a kernel handle. It owns the descriptor and stays listed among the drive
// map's open files for as long as it lives, so later opens are checked against it.
class ZwFile : public ZwObject {
 public:
  ZwFile(int fd, const std::filesystem::path& host, bool synchronous, DWORD access, DWORD share)
      : fd(fd), synchronous(synchronous), openFiles_(files::driveMap().openFiles) {
    // Must be made by the same hostKey() that ZwCreateFile uses for its share check, or the two
    // would not match.
    record_.host = files::hostKey(host);
    record_.access = access;
    record_.share = share;
    // The set holds the address of a member, so the object must not move while it is listed. The
    // destructor removes the entry before that memory goes.
    openFiles_->insert(&record_);
  }
  ~ZwFile() override {
    openFiles_->erase(&record_);
    ::close(fd);
  }

  // Asks the host on each call, so a file that grows or shrinks while open is seen at its present
  // size. No value means that fstat failed.
  std::optional<std::uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  const int fd;
  const bool synchronous;
  // Moved only by ZwReadFile, and only for synchronous files; otherwise it stays 0.
  std::uint64_t position = 0;

 private:
  // Shared ownership keeps the set alive until the last file has taken itself out, even if the
  // drive map is gone by then.
  std::shared_ptr<std::set<const files::OpenRecord*>> openFiles_;
  files::OpenRecord record_;
};

// The text in what must end with its verb, as "writing is" does, to make a sentence with the words
// added here.
NTSTATUS notSupported(const char* call, const std::string& what) {
  trace(std::string(call) + ": " + what + " not implemented\n");
  return STATUS_NOT_IMPLEMENTED;
}

// Translates the Win32 error left by files::lookup into the status a kernel caller expects.
NTSTATUS statusOfLookup(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_CALL_NOT_IMPLEMENTED: return STATUS_NOT_IMPLEMENTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS statusOfErrno(int e) {
  switch (e) {
    // Can occur even after a successful lookup, if the file disappears before it is opened.
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// The unsigned casts are needed because toupper is undefined for negative values, which bytes
// above 0x7F may have as char.
bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The names the drive map serves in kernel form.
bool isDriveMapName(std::string_view name) {
  // "\SystemRoot" has 11 characters, so index 11 is the one behind it. It must be a backslash or
  // the end, which keeps "\SystemRootX" out.
  return startsNoCase(name, "\\??\\") || startsNoCase(name, "\\DosDevices\\") ||
         (startsNoCase(name, "\\SystemRoot") && (name.size() == 11 || name[11] == '\\'));
}

// Replaces generic rights by file rights, so later checks need to look only at specific bits.
// GENERIC_READ brings SYNCHRONIZE with it, and GENERIC_WRITE and GENERIC_ALL bring rights listed
// in kWriteRights.
ACCESS_MASK mapGeneric(ACCESS_MASK access) {
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_WRITE_DATA | FILE_APPEND_DATA;
  if (access & GENERIC_ALL) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// An open that asks for even one of these is turned down as not implemented.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     DELETE | WRITE_DAC | WRITE_OWNER;

}  // namespace

/* ZwCreateFile (nt) */
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG) {
  if (irqlAbove("ZwCreateFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
    return STATUS_INVALID_PARAMETER;
  *FileHandle = nullptr;

  // Has to come before the SYNCHRONIZE and write checks, which would miss rights asked for in
  // generic form.
  ACCESS_MASK access = mapGeneric(DesiredAccess);
  ULONG syncOptions = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  // Synchronous I/O waits on the file object, which needs SYNCHRONIZE.
  if (syncOptions == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
      (syncOptions && !(access & SYNCHRONIZE)))
    return STATUS_INVALID_PARAMETER;
  if ((CreateOptions & FILE_DIRECTORY_FILE) && (CreateOptions & FILE_NON_DIRECTORY_FILE))
    return STATUS_INVALID_PARAMETER;
  // Values beyond the last disposition are invalid, while known ones other than FILE_OPEN are
  // reported as not implemented in the next step.
  if (CreateDisposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  if (CreateDisposition != FILE_OPEN) return notSupported("ZwCreateFile", "a disposition other than FILE_OPEN is");
  if (access & kWriteRights) return notSupported("ZwCreateFile", "writing is");
  if (CreateOptions & FILE_DIRECTORY_FILE) return notSupported("ZwCreateFile", "opening a directory is");
  if (EaBuffer) return notSupported("ZwCreateFile", "an extended-attribute buffer is");
  if (ObjectAttributes->RootDirectory) return notSupported("ZwCreateFile", "a name relative to a handle is");

  std::u16string wide = toU16(ObjectAttributes->ObjectName);
  std::string name;
  for (char16_t c : wide) {
    // The lookup takes one byte per character, so a name with a code unit above 0xFF cannot be
    // expressed.
    if (c > 0xFF) return STATUS_OBJECT_NAME_INVALID;
    name += static_cast<char>(c);
  }
  if (name.empty() || name.front() != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (!isDriveMapName(name)) return notSupported("ZwCreateFile", "a file on \"" + name + "\" is");
  if (theMachine().faultFails("ZwCreateFile")) return STATUS_IO_DEVICE_ERROR;

  DWORD error = 0;
  auto r = files::lookup(name, &error);
  if (!r) {
    if (error == ERROR_CALL_NOT_IMPLEMENTED) return notSupported("ZwCreateFile", "a file on a device volume is");
    return statusOfLookup(error);
  }
  // A lookup can succeed for a name whose file does not exist, so this needs its own check.
  if (!r->exists) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (r->isDirectory) {
    // A caller who insisted on a plain file gets the precise status, others the note that
    // directories are not implemented.
    if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    return notSupported("ZwCreateFile", "opening a directory is");
  }

  // Opens for attributes only take part in no share check, as in user mode.
  DWORD opensFor = (access & FILE_READ_DATA) ? GENERIC_READ : 0;
  DWORD share = ShareAccess & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  // Must run before the ZwFile is made, as its constructor adds the new open to the very set that
  // is checked.
  if (files::driveMap().shareConflict(files::hostKey(r->host), opensFor, share)) return STATUS_SHARING_VIOLATION;

  int fd = ::open(r->host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return statusOfErrno(errno);
  *FileHandle = insertZwHandle(std::make_shared<ZwFile>(fd, r->host, syncOptions != 0, opensFor, share));
  IoStatusBlock->Status = STATUS_SUCCESS;
  // FILE_OPEN is the only disposition that gets this far, so the file was opened and never
  // created.
  IoStatusBlock->Information = FILE_OPENED;
  return STATUS_SUCCESS;
}

/* ZwOpenFile (nt) */
NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  // Checked here as well, so that a violation is reported under this function's name.
  if (irqlAbove("ZwOpenFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                      OpenOptions, nullptr, 0);
}

/* ZwReadFile (nt) */
NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID,
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                          PULONG) {
  if (irqlAbove("ZwReadFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  // The shared pointer keeps the file and its descriptor alive to the end of the call, even if the
  // handle is closed meanwhile.
  std::shared_ptr<ZwFile> file;
  if (NTSTATUS status = zwObjectAs(FileHandle, &file); !NT_SUCCESS(status)) return status;
  if (!IoStatusBlock || (!Buffer && Length)) return STATUS_INVALID_PARAMETER;
  if (Event || ApcRoutine) return notSupported("ZwReadFile", "completion through an event or APC is");

  // The marker for the current position is itself a negative offset, so it must be recognised
  // before negative offsets are rejected.
  bool atPosition = !ByteOffset || (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION);
  // Only a synchronous file has a current position to read from.
  if (atPosition && !file->synchronous) return STATUS_INVALID_PARAMETER;
  if (!atPosition && ByteOffset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
  std::uint64_t offset = atPosition ? file->position : static_cast<std::uint64_t>(ByteOffset->QuadPart);

  // Fills the status block and returns the same status. The parameter errors above return without
  // touching the block.
  auto done = [&](NTSTATUS status, std::uint64_t bytes) {
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = static_cast<ULONG_PTR>(bytes);
    return status;
  };
  if (theMachine().faultFails("ZwReadFile")) return done(STATUS_IO_DEVICE_ERROR, 0);
  auto size = file->size();
  if (!size) return done(STATUS_IO_DEVICE_ERROR, 0);
  // Comes before the end-of-file test, so reading nothing succeeds at any offset.
  if (Length == 0) return done(STATUS_SUCCESS, 0);
  if (offset >= *size) return done(STATUS_END_OF_FILE, 0);

  // A read across the end is shortened: at offset 90 of a 100-byte file, a Length of 64 gives 10
  // bytes and success.
  std::uint64_t want = std::min<std::uint64_t>(Length, *size - offset);
  std::uint64_t got = 0;
  // pread may deliver less than asked, so it is repeated until all is there. An interrupted call
  // is tried again, and 0 means the file has shrunk since its size was taken.
  while (got < want) {
    ssize_t n = ::pread(file->fd, static_cast<UCHAR*>(Buffer) + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(STATUS_IO_DEVICE_ERROR, got);
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  // An explicit ByteOffset moves the position too: 10 bytes read at 90 leave it at 100. A failed
  // read leaves it unchanged.
  if (file->synchronous) file->position = offset + got;
  return done(STATUS_SUCCESS, got);
}

/* ZwQueryInformationFile (nt) */
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                      ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  if (irqlAbove("ZwQueryInformationFile", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  std::shared_ptr<ZwFile> file;
  if (NTSTATUS status = zwObjectAs(FileHandle, &file); !NT_SUCCESS(status)) return status;
  if (!IoStatusBlock || !FileInformation) return STATUS_INVALID_PARAMETER;

  auto done = [&](NTSTATUS status, ULONG bytes) {
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = bytes;
    return status;
  };
  switch (FileInformationClass) {
    case FileStandardInformation: {
      // A buffer that is too small is reported without filling the status block.
      if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      auto size = file->size();
      if (!size) return done(STATUS_IO_DEVICE_ERROR, 0);
      FILE_STANDARD_INFORMATION info{};
      info.EndOfFile.QuadPart = static_cast<LONGLONG>(*size);
      // Rounds up to whole clusters: 5000 bytes become 8192, 4096 stay 4096 and an empty file
      // takes 0.
      info.AllocationSize.QuadPart = static_cast<LONGLONG>((*size + kClusterSize - 1) / kClusterSize * kClusterSize);
      info.NumberOfLinks = 1;
      info.DeletePending = FALSE;
      // Holds for each handle, because ZwCreateFile opens no directories.
      info.Directory = FALSE;
      // Copies exactly one structure, however large Length is, and makes no demand on the
      // alignment of the caller's buffer.
      std::memcpy(FileInformation, &info, sizeof info);
      return done(STATUS_SUCCESS, sizeof info);
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_POSITION_INFORMATION info{};
      info.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(file->position);
      std::memcpy(FileInformation, &info, sizeof info);
      return done(STATUS_SUCCESS, sizeof info);
    }
    default:
      return notSupported("ZwQueryInformationFile", "information class " + std::to_string(FileInformationClass) + " is");
  }
}
