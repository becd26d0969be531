// Private to the volume stand-in: the volume of a simulated disk and its
// handles.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/win32/volume_fat.h"
#include "platform/win32/volume_fat_files.h"
#include "win32/device_io.h"
#include "win32/volumes.h"

namespace win32::volumes {

class VolumeHandle;
class VolumeFile;

class Volume : public files::DeviceVolume, public std::enable_shared_from_this<Volume> {
 public:
  Volume(std::shared_ptr<Disk> disk, char letter) : disk_(std::move(disk)), letter_(letter) {}

  HANDLE openVolume(DWORD desiredAccess, DWORD shareMode, DWORD flags) override;

  // Files on the volume (volume_files.cpp).
  HANDLE createFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override;
  DWORD deleteFile(const std::string& path) override;
  DWORD createDirectory(const std::string& path) override;
  DWORD removeDirectory(const std::string& path) override;
  DWORD fileAttributes(const std::string& path, DWORD* attributes) override;
  DWORD setFileAttributes(const std::string& path, DWORD attributes) override;
  DWORD moveFile(const std::string& from, const std::string& to) override;
  DWORD listFolder(const std::string& folder, std::vector<WIN32_FIND_DATAA>* entries) override;
  // The file system for one call: refused while the volume is locked
  // against files, read from the disk as it is now.
  std::optional<fat::Files> fileSystem(DWORD* error);
  std::set<VolumeFile*> openFiles;

  Disk& disk() { return *disk_; }
  char letter() const { return letter_; }

  // The file system's view: the layout from the boot sector (read again
  // after a dismount or a media change), 0 or the error.
  std::optional<fat::Layout> layout(DWORD* error);
  fat::SectorIo sectorIo();
  // The disk sector of the volume's sector 0, for raw sector I/O.
  std::optional<ULONGLONG> start(DWORD* error);
  // ERROR_ACCESS_DENIED while a handle or process other than the caller's
  // holds the volume locked; else 0.
  DWORD lockedAgainstCaller() const;
  // A 9x logical lock of the calling process, or an NT lock of its handle.
  bool lockedByCaller() const;

  // NT family: FSCTL_LOCK_VOLUME and FSCTL_UNLOCK_VOLUME through `handle`.
  DWORD lock(VolumeHandle* handle);
  DWORD unlock(VolumeHandle* handle);
  void dismount() { mounted_.reset(); ++dismounts_; }
  unsigned dismounts() const { return dismounts_; }
  // Media removal: each handle that prevents it, and the 9x lock count,
  // keep the device's PREVENT set.
  DWORD setPrevented(VolumeHandle* handle, bool prevent);
  bool removalPrevented() const { return !preventing_.empty() || mediaLocks_ > 0; }
  DWORD eject();

  // Windows 95, 98 and Me.
  DWORD lockLogical(UCHAR level);
  DWORD unlockLogical();
  DWORD lockMedia(UCHAR operation, UCHAR* count);

  void opened(VolumeHandle* h) { handles_.insert(h); }
  void closed(VolumeHandle* h);
  std::size_t heldFiles = 0;

 private:
  DWORD shareConflict(DWORD access, DWORD share) const;

  std::shared_ptr<Disk> disk_;
  char letter_;
  std::set<VolumeHandle*> handles_;
  VolumeHandle* lockedBy_ = nullptr;
  // A 9x logical lock: the process that holds it.
  std::optional<std::uint32_t> lockProcess_;
  std::set<VolumeHandle*> preventing_;
  UCHAR mediaLocks_ = 0;
  std::optional<fat::Layout> mounted_;
  ULONG mountedChange_ = 0;
  unsigned dismounts_ = 0;
};

class VolumeHandle : public IoTarget {
 public:
  VolumeHandle(std::shared_ptr<Volume> volume, DWORD access, DWORD share, DWORD flags)
      : volume_(std::move(volume)), access_(access), share_(share), flags_(flags) {
    volume_->opened(this);
  }
  const char* kind() const override { return "volume"; }
  void handleClosed() override;

  BOOL deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                       LPOVERLAPPED overlapped) override;
  BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
            LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
             LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL cancelIo() override { return TRUE; }  // nothing stays pending

  DWORD access() const { return access_; }
  DWORD share() const { return share_; }
  std::uint32_t process() const { return process_; }
  bool mcnDisabled = false;

 private:
  BOOL transfer(void* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine, bool write);
  // The controls, each answering a Win32 error and the bytes returned.
  DWORD control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned);
  DWORD queryProperty(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned);
  DWORD passThrough(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned, bool direct);

  std::shared_ptr<Volume> volume_;
  DWORD access_;
  DWORD share_;
  DWORD flags_;
  std::uint32_t process_ = machine::Process::current()->id();
  ULONGLONG position_ = 0;
  bool closed_ = false;
};

// One trace line of the volume stand-in.
void trace(const std::string& text);
// Ends a call: sets the last error and answers FALSE, or TRUE for 0.
BOOL finish(DWORD error);

}  // namespace win32::volumes
