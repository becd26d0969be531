// Volumes of simulated disks: the mounted disks, their volume handles with
// share modes and the exclusive lock, raw sector I/O, the 9x logical locks,
// and the volume information calls.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/win32/volume_internal.h"
#include "win32/sync.h"

namespace win32::volumes {

namespace {

// Keeps the simulated machine's volumes by drive letter and serves both Win32 handle calls and
// DOS-style calls on them. mountDisk creates a Volume; later calls find it by letter, check the
// locks, then read the FAT layout or go to raw sectors. The layout is cached with the media change
// count, and ejecting the media or releasing a lock dismounts the volume. Two locks exist side by
// side: one belongs to a handle, the other to a process. Win32 entry points report through
// finish() and the last error, while the calls behind VWIN32 return DOS codes directly.
struct VolumeState {
  explicit VolumeState(machine::Machine&) {}
  bool administrator = true;
  std::vector<MountedDisk> disks;
  // Keyed by upper-case letter; mountDisk, unmountDisk and volumeOn convert the letter before they
  // touch the map.
  std::map<char, std::shared_ptr<Volume>> volumes;
};

VolumeState& state() { return machine::Machine::current().service<VolumeState>(); }

char upperLetter(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::uint32_t callerProcess() { return machine::Process::current()->id(); }

bool ntFamily() { return machine::isNtFamily(machine::Machine::current().os()); }

// The volume a root path names ("E:\"); the platform wants the backslash.
std::shared_ptr<Volume> volumeOfRoot(LPCSTR root, DWORD* error) {
  // A null root becomes an empty string so that it fails the shape test below; the error code then
  // tells null from a malformed name. "E:" and "E:\dir" both fail with ERROR_INVALID_NAME because
  // exactly three characters are wanted.
  std::string r = root ? root : "";
  if (r.size() != 3 || !std::isalpha(static_cast<unsigned char>(r[0])) || r[1] != ':' || r[2] != '\\') {
    *error = root ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto v = volumeOn(r[0]);
  // ERROR_CALL_NOT_IMPLEMENTED marks a letter that exists in the drive map but has no Volume. The
  // information calls test for this code to trace the folder drive, so it must stay distinct from
  // the path error.
  if (!v) *error = files::driveMap().drive(upperLetter(r[0])) ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_PATH_NOT_FOUND;
  return v;
}

// A folder drive has no volume of its own here: say so once.
BOOL folderDriveNotImplemented(const char* function, LPCSTR root) {
  trace(std::string(function) + ": no volume information for folder drive " + (root ? root : "(null)"));
  return finish(ERROR_CALL_NOT_IMPLEMENTED);
}

// Copies as much as fits and terminates it: "DATA" into a buffer of 3 gives "DA". The zero-size
// test must come first, or size - 1 would wrap around to a huge count.
void copyText(const std::string& text, LPSTR buffer, DWORD size) {
  if (!buffer || size == 0) return;
  DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

void trace(const std::string& text) { machine::Machine::current().trace().write("volumes: " + text + "\n"); }

// Sets the last error on success too, to 0, so a caller can end with one return whatever the
// result was.
BOOL finish(DWORD error) {
  SetLastError(error);
  return error == 0 ? TRUE : FALSE;
}

// --- the volume

HANDLE Volume::openVolume(DWORD desiredAccess, DWORD shareMode, DWORD flags) {
  if (!ntFamily()) {
    // Windows 95, 98 and Me do not open volumes by name.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Only the generic read and write bits are kept, and GENERIC_ALL stands for both. Other access
  // bits are dropped, so a request without generic rights yields a handle that transfer() refuses
  // for raw I/O.
  DWORD access = desiredAccess & (GENERIC_READ | GENERIC_WRITE);
  if (desiredAccess & GENERIC_ALL) access = GENERIC_READ | GENERIC_WRITE;
  // While a handle holds the lock no further handle can be opened, not even by the locking
  // process. Share modes are compared only when that lock is free.
  DWORD error = lockedBy_ ? ERROR_ACCESS_DENIED : shareConflict(access, shareMode);
  if (error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // shared_from_this() requires that a shared_ptr already owns the volume, as mountDisk arranges.
  return insertHandle(std::make_shared<VolumeHandle>(shared_from_this(), access, shareMode, flags));
}

// Tests sharing in both directions: the new access against what each open handle shares, and each
// open handle's access against what the newcomer shares. With a reader already open, a second open
// that does not pass FILE_SHARE_READ fails even if it asks for no access itself.
DWORD Volume::shareConflict(DWORD access, DWORD share) const {
  for (auto* h : handles_) {
    if ((access & GENERIC_READ) && !(h->share() & FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    if ((access & GENERIC_WRITE) && !(h->share() & FILE_SHARE_WRITE)) return ERROR_SHARING_VIOLATION;
    if ((h->access() & GENERIC_READ) && !(share & FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    if ((h->access() & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

// Undoes what the closing handle still held. A lock it owned is released with a dismount, just as
// an explicit unlock does, and its hold on media removal is dropped. The disk is told to allow
// removal only if this handle was preventing it and nothing else still does.
void Volume::closed(VolumeHandle* h) {
  handles_.erase(h);
  if (lockedBy_ == h) {
    lockedBy_ = nullptr;
    dismount();
  }
  if (preventing_.erase(h) && !removalPrevented()) (void)disk_->setRemovalPrevented(false);
}

// The returned function captures its own copy of disk_, not the Volume. Sector numbers pass
// through unchanged, so they count from the start of the disk, not from the boot sector.
fat::SectorIo Volume::sectorIo() {
  return [disk = disk_](ULONGLONG first, DWORD count, void* buffer, bool write) -> DWORD {
    return write ? disk->writeSectors(first, count, buffer) : disk->readSectors(first, count, buffer);
  };
}

// Returns the cached file system layout, reading it again when there is none or the media has
// changed. A missing device is reported before missing media, so the two failures keep different
// codes.
std::optional<fat::Layout> Volume::layout(DWORD* error) {
  if (!disk_->present()) {
    *error = ERROR_DEVICE_NOT_CONNECTED;
    return std::nullopt;
  }
  if (!disk_->mediaPresent()) {
    *error = ERROR_NOT_READY;
    return std::nullopt;
  }
  // A media change since the mount makes the file system read it again.
  if (mounted_ && mountedChange_ == disk_->mediaChangeCount()) return mounted_;
  // A failed read leaves mounted_ empty, so the next call tries again even though the change count
  // is recorded below.
  mounted_ = fat::readLayout(sectorIo(), disk_->sectorSize(), error);
  mountedChange_ = disk_->mediaChangeCount();
  return mounted_;
}

// Finds the boot sector for raw I/O. It uses a fresh cached layout if there is one, but otherwise
// looks up the start without filling mounted_, so raw access does not mount the volume.
std::optional<ULONGLONG> Volume::start(DWORD* error) {
  if (!disk_->present()) {
    *error = ERROR_DEVICE_NOT_CONNECTED;
    return std::nullopt;
  }
  if (!disk_->mediaPresent()) {
    *error = ERROR_NOT_READY;
    return std::nullopt;
  }
  if (mounted_ && mountedChange_ == disk_->mediaChangeCount()) return mounted_->bootSector;
  return fat::volumeStart(sectorIo(), disk_->sectorSize(), error);
}

// Either kind of lock shuts out other processes. The comparison is by process, so another handle
// or thread of the locking process passes.
DWORD Volume::lockedAgainstCaller() const {
  if (lockedBy_ && lockedBy_->process() != callerProcess()) return ERROR_ACCESS_DENIED;
  if (lockProcess_ && *lockProcess_ != callerProcess()) return ERROR_ACCESS_DENIED;
  return 0;
}

bool Volume::lockedByCaller() const {
  if (lockProcess_ && *lockProcess_ == callerProcess()) return true;
  return lockedBy_ && lockedBy_->process() == callerProcess();
}

DWORD Volume::lock(VolumeHandle* handle) {
  // Both lock kinds exclude each other here, and a second lock through the same handle is refused
  // as well.
  if (lockedBy_ || lockProcess_) return ERROR_ACCESS_DENIED;
  // Any other open handle or file keeps the volume in use.
  if (handles_.size() > 1 || heldFiles > 0) return ERROR_ACCESS_DENIED;
  lockedBy_ = handle;
  return 0;
}

// What the locker wrote below the file system is read again after the
// lock, on both families.
DWORD Volume::unlock(VolumeHandle* handle) {
  // The lock belongs to one handle; another handle of the same process cannot release it.
  if (lockedBy_ != handle) return ERROR_NOT_LOCKED;
  lockedBy_ = nullptr;
  dismount();
  return 0;
}

// Tracks which handles prevent media removal and calls the disk only when the overall answer
// changes. If two handles prevent removal, the first one reaches the disk, the second does not,
// and the disk is released after both have let go.
DWORD Volume::setPrevented(VolumeHandle* handle, bool prevent) {
  bool before = removalPrevented();
  if (prevent) preventing_.insert(handle);
  else preventing_.erase(handle);
  if (before == removalPrevented()) return 0;
  DWORD error = disk_->setRemovalPrevented(removalPrevented());
  // This point is reached only if the set really changed, so reversing the one insert or erase
  // restores the state from before the call.
  if (error) {
    if (prevent) preventing_.erase(handle);
    else preventing_.insert(handle);
  }
  return error;
}

DWORD Volume::eject() {
  // Checked before the disk is touched; the cached layout is dropped only after a successful
  // eject.
  if (removalPrevented()) return ERROR_BUSY;
  DWORD error = disk_->ejectMedia();
  if (!error) dismount();
  return error;
}

// DOS error codes of the 9x block-device calls.
constexpr DWORD kDosAccessDenied = 0x05;
constexpr DWORD kDosNotLocked = 0xB0;
constexpr DWORD kDosLockedInDrive = 0xB1;
constexpr DWORD kDosNotReady = 0x15;

// Takes the process-wide lock, with levels 0 to 3 accepted. The owner may lock again, but no depth
// is counted: one unlockLogical releases it however often it was taken.
DWORD Volume::lockLogical(UCHAR level) {
  if (lockedBy_ || (lockProcess_ && *lockProcess_ != callerProcess())) return kDosAccessDenied;
  // Level 0 is exclusive: no file may be open on the volume.
  if (level == 0 && heldFiles > 0) return kDosAccessDenied;
  if (level > 3) return 0x57;  // invalid parameter
  lockProcess_ = callerProcess();
  return 0;
}

DWORD Volume::unlockLogical() {
  if (!lockProcess_ || *lockProcess_ != callerProcess()) return kDosNotLocked;
  lockProcess_.reset();
  dismount();
  return 0;
}

// Operation 0 adds a media lock, 1 removes one and 2 only reports. The resulting count is written
// even when the operation fails, except on a disk that is not removable, where count stays
// untouched.
DWORD Volume::lockMedia(UCHAR operation, UCHAR* count) {
  if (!disk_->identity().removable) return 0xB2;  // volume not removable
  DWORD error = 0;
  switch (operation) {
    case 0:
      // 255 is the largest count the UCHAR result can carry.
      if (mediaLocks_ == 255) {
        error = 0xB4;  // lock count exceeded
        break;
      }
      // The disk is called only for the first lock, and only if no handle is preventing removal
      // already. If the disk refuses, the increment is taken back so that the count matches the
      // disk.
      if (++mediaLocks_ == 1 && preventing_.empty() && disk_->setRemovalPrevented(true)) {
        --mediaLocks_;
        error = kDosNotReady;
      }
      break;
    case 1:
      if (mediaLocks_ == 0) {
        error = kDosNotLocked;
        break;
      }
      // Dropping the last counted lock frees the media only when no handle still prevents removal.
      if (--mediaLocks_ == 0 && preventing_.empty()) (void)disk_->setRemovalPrevented(false);
      break;
    case 2: break;
    default: error = 0x01;  // invalid function
  }
  *count = mediaLocks_;
  return error;
}

// --- handles

void VolumeHandle::handleClosed() {
  // Makes a second close harmless: the volume is told once, so locks are not released twice.
  if (closed_) return;
  closed_ = true;
  volume_->closed(this);
}

BOOL VolumeHandle::deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                                   LPOVERLAPPED overlapped) {
  DWORD bytes = 0;
  DWORD error = control(code, in, inSize, out, outSize, &bytes);
  // The control has already finished at this point, so the byte count, the OVERLAPPED fields and
  // the event are all set before returning. The status field carries one general failure value;
  // the exact error goes to the last error.
  if (returned) *returned = bytes;
  if (overlapped) {
    overlapped->Internal = error ? 0xC0000001u : 0;  // STATUS_UNSUCCESSFUL
    overlapped->InternalHigh = bytes;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  return finish(error);
}

BOOL VolumeHandle::read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return transfer(buffer, size, done, overlapped, routine, false);
}

BOOL VolumeHandle::write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                         LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return transfer(const_cast<LPVOID>(buffer), size, done, overlapped, routine, true);
}

// Raw sectors of the volume, counted from its boot sector; whole sectors
// only, as the platform's volume handles take them.
BOOL VolumeHandle::transfer(void* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                            LPOVERLAPPED_COMPLETION_ROUTINE routine, bool write) {
  if (done) *done = 0;
  if (routine && !overlapped) return finish(ERROR_INVALID_PARAMETER);
  if (!(access_ & (write ? GENERIC_WRITE : GENERIC_READ))) return finish(ERROR_ACCESS_DENIED);
  Disk& disk = volume_->disk();
  DWORD sector = disk.sectorSize();
  // An overlapped call takes its 64-bit offset from the two halves: OffsetHigh 1 with Offset 0
  // means byte 4294967296. Other calls continue at position_.
  ULONGLONG offset = overlapped ? (ULONGLONG{overlapped->OffsetHigh} << 32 | overlapped->Offset) : position_;
  // The zero test must stand first, since the remainders below would divide by the sector size.
  // With 512-byte sectors a size of 1024 passes and 700 fails.
  if (sector == 0 || offset % sector || size % sector) return finish(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto base = volume_->start(&error);
  if (!base) return finish(error);
  // Turns the volume offset into a disk sector: boot sector 63 and offset 1024 with 512-byte
  // sectors give 65.
  ULONGLONG first = *base + offset / sector;
  DWORD count = size / sector;
  if (first + count > disk.sectorCount()) return finish(ERROR_SECTOR_NOT_FOUND);
  // A zero-byte transfer succeeds without calling the disk.
  error = count == 0 ? 0 : write ? disk.writeSectors(first, count, buffer) : disk.readSectors(first, count, buffer);
  if (error) return finish(error);
  // The file position moves only after a successful transfer without OVERLAPPED.
  if (!overlapped) position_ = offset + size;
  if (done) *done = size;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = size;
    // With a completion routine the event is left alone; the routine is the notification.
    if (overlapped->hEvent && !routine) SetEvent(overlapped->hEvent);
  }
  // The routine is queued to the calling thread, not called here. It receives the OVERLAPPED
  // pointer later, so the caller must keep that structure alive until then.
  if (routine)
    machine::Machine::current().queueApc(*machine::Thread::current(),
                                         [routine, size, overlapped] { routine(0, size, overlapped); });
  return finish(0);
}

// --- the machine's mounted disks

std::shared_ptr<Volume> mountDisk(std::shared_ptr<Disk> disk, char letter) {
  letter = upperLetter(letter);
  auto volume = std::make_shared<Volume>(disk, letter);
  auto& s = state();
  s.volumes[letter] = volume;
  s.disks.push_back({disk, letter});
  files::mapDeviceVolume(letter, volume, disk->identity().removable ? DRIVE_REMOVABLE : DRIVE_FIXED);
  return volume;
}

// Removes the letter but does not close anything. A Volume still referenced elsewhere, for example
// by a holdFileOn token, lives on until that reference goes.
void unmountDisk(char letter) {
  letter = upperLetter(letter);
  auto& s = state();
  s.volumes.erase(letter);
  s.disks.erase(std::remove_if(s.disks.begin(), s.disks.end(), [letter](const MountedDisk& d) { return d.letter == letter; }),
                s.disks.end());
  files::unmapDrive(letter);
}

std::vector<MountedDisk> mountedDisks() { return state().disks; }

std::shared_ptr<Volume> volumeOn(char letter) {
  auto& v = state().volumes;
  auto it = v.find(upperLetter(letter));
  return it == v.end() ? nullptr : it->second;
}

void setAdministrator(bool administrator) { state().administrator = administrator; }
bool administrator() { return state().administrator; }

namespace {

// The system drive's volume: no sectors, no controls.
class FolderVolumeHandle : public IoTarget {
 public:
  explicit FolderVolumeHandle(char letter) : letter_(letter) {}
  const char* kind() const override { return "volume"; }
  BOOL deviceIoControl(DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned, LPOVERLAPPED) override {
    if (returned) *returned = 0;
    trace("DeviceIoControl " + hex(code) + " on folder drive " + letter_ + ": not implemented");
    return finish(ERROR_CALL_NOT_IMPLEMENTED);
  }
  BOOL read(LPVOID, DWORD, LPDWORD, LPOVERLAPPED, LPOVERLAPPED_COMPLETION_ROUTINE) override { return raw(); }
  BOOL write(LPCVOID, DWORD, LPDWORD, LPOVERLAPPED, LPOVERLAPPED_COMPLETION_ROUTINE) override { return raw(); }
  // Nothing can be pending, because the calls above finish at once.
  BOOL cancelIo() override { return TRUE; }

 private:
  static std::string hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
  }
  BOOL raw() {
    trace(std::string("raw I/O on folder drive ") + letter_ + ": not implemented");
    return finish(ERROR_CALL_NOT_IMPLEMENTED);
  }
  char letter_;
};

}  // namespace

// A folder drive opens only on the NT family and for an administrator. A missing drive and a 9x
// system give the same "not found" error; the access, share and flag arguments have no effect.
HANDLE openFolderDriveVolume(char letter, DWORD, DWORD, DWORD) {
  letter = upperLetter(letter);
  if (!files::driveMap().drive(letter)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!ntFamily()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!administrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return insertHandle(std::make_shared<FolderVolumeHandle>(letter));
}

// Counts an open file for as long as the returned token lives. The token holds a null pointer yet
// still runs its deleter, so it must not be tested for null to see whether the count was taken.
// The deleter also keeps the Volume alive until the count is reduced.
std::shared_ptr<void> holdFileOn(char letter) {
  auto v = volumeOn(letter);
  if (!v) return nullptr;
  ++v->heldFiles;
  return std::shared_ptr<void>(nullptr, [v](void*) { --v->heldFiles; });
}

// --- what VWIN32 asks

namespace {

template <class F>
DWORD onVolume(char letter, F f) {
  auto v = volumeOn(letter);
  if (!v) return 0x0F;  // invalid drive
  return f(*v);
}

}  // namespace

// The last argument is accepted and ignored.
DWORD lockLogicalVolume(char letter, UCHAR level, WORD) {
  return onVolume(letter, [&](Volume& v) { return v.lockLogical(level); });
}

DWORD unlockLogicalVolume(char letter) {
  return onVolume(letter, [](Volume& v) { return v.unlockLogical(); });
}

DWORD lockRemovableMedia(char letter, UCHAR operation, UCHAR* count) {
  return onVolume(letter, [&](Volume& v) { return v.lockMedia(operation, count); });
}

DWORD ejectRemovableMedia(char letter) {
  return onVolume(letter, [](Volume& v) -> DWORD {
    // Tested before eject(), whose ERROR_BUSY would otherwise be reported as "not ready".
    if (v.removalPrevented()) return kDosLockedInDrive;
    return v.eject() ? kDosNotReady : 0;
  });
}

namespace {

DWORD volumeSectors(char letter, DWORD first, WORD count, void* buffer, bool write) {
  return onVolume(letter, [&](Volume& v) -> DWORD {
    if (v.lockedAgainstCaller()) return kDosAccessDenied;
    // Writes below the file system need the caller's own lock on the volume.
    if (write && !v.lockedByCaller()) {
      trace(std::string("absolute write to ") + letter + ": without the volume lock");
      return kDosAccessDenied;
    }
    DWORD error = 0;
    auto base = v.start(&error);
    if (!base) return kDosNotReady;
    // The sum is made in 64 bits, so a large DWORD sector number plus the boot sector cannot wrap
    // before the range check.
    ULONGLONG at = *base + first;
    if (at + count > v.disk().sectorCount()) return 0x1B;  // sector not found
    error = count == 0 ? 0 : write ? v.disk().writeSectors(at, count, buffer) : v.disk().readSectors(at, count, buffer);
    if (error == ERROR_WRITE_PROTECT) return 0x13;
    if (error == ERROR_NOT_READY) return kDosNotReady;
    return error ? (write ? 0x1D : 0x1E) : 0;  // write fault, read fault
  });
}

}  // namespace

DWORD readVolumeSectors(char letter, DWORD first, WORD count, void* buffer) {
  return volumeSectors(letter, first, count, buffer, false);
}

DWORD writeVolumeSectors(char letter, DWORD first, WORD count, const void* buffer) {
  return volumeSectors(letter, first, count, const_cast<void*>(buffer), true);
}

}  // namespace win32::volumes

using namespace win32::volumes;

/* GetVolumeInformationA (win32) */
BOOL WINAPI GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize) {
  DWORD error = 0;
  auto v = volumeOfRoot(lpRootPathName, &error);
  if (!v) {
    if (error == ERROR_CALL_NOT_IMPLEMENTED) return folderDriveNotImplemented("GetVolumeInformationA", lpRootPathName);
    return finish(error);
  }
  if ((error = v->lockedAgainstCaller())) return finish(error);
  auto l = v->layout(&error);
  if (!l) return finish(error);
  auto label = fat::readLabel(v->sectorIo(), *l, &error);
  if (!label) return finish(error);
  // The terminator counts: the label "BACKUP" needs a buffer of 7. Both buffer checks come before
  // the first copy, so a short buffer leaves every output unchanged.
  if (lpVolumeNameBuffer && label->size() + 1 > nVolumeNameSize) return finish(ERROR_BAD_LENGTH);
  if (lpFileSystemNameBuffer && nFileSystemNameSize < 4) return finish(ERROR_BAD_LENGTH);
  copyText(*label, lpVolumeNameBuffer, nVolumeNameSize);
  copyText("FAT", lpFileSystemNameBuffer, nFileSystemNameSize);
  if (lpVolumeSerialNumber) *lpVolumeSerialNumber = l->serial;
  if (lpMaximumComponentLength) *lpMaximumComponentLength = 255;
  if (lpFileSystemFlags) *lpFileSystemFlags = FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK;
  return finish(0);
}

/* SetVolumeLabelA (win32) */
BOOL WINAPI SetVolumeLabelA(LPCSTR lpRootPathName, LPCSTR lpVolumeName) {
  DWORD error = 0;
  auto v = volumeOfRoot(lpRootPathName, &error);
  if (!v) {
    if (error == ERROR_CALL_NOT_IMPLEMENTED) return folderDriveNotImplemented("SetVolumeLabelA", lpRootPathName);
    return finish(error);
  }
  if ((error = v->lockedAgainstCaller())) return finish(error);
  auto l = v->layout(&error);
  if (!l) return finish(error);
  // A null name is passed on as an empty label, and the result of writeLabel becomes the last
  // error.
  return finish(fat::writeLabel(v->sectorIo(), *l, lpVolumeName ? lpVolumeName : ""));
}

/* GetDiskFreeSpaceA (win32) */
BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
  DWORD error = 0;
  auto v = volumeOfRoot(lpRootPathName, &error);
  if (!v) {
    if (error == ERROR_CALL_NOT_IMPLEMENTED) return folderDriveNotImplemented("GetDiskFreeSpaceA", lpRootPathName);
    return finish(error);
  }
  if ((error = v->lockedAgainstCaller())) return finish(error);
  auto l = v->layout(&error);
  if (!l) return finish(error);
  // The free count is read before any output is stored, so a failed read changes none of them.
  // Each output pointer may be null.
  auto free = fat::freeClusters(v->sectorIo(), *l, &error);
  if (!free) return finish(error);
  if (lpSectorsPerCluster) *lpSectorsPerCluster = l->sectorsPerCluster;
  if (lpBytesPerSector) *lpBytesPerSector = l->bytesPerSector;
  if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = *free;
  if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = l->clusters;
  return finish(0);
}
