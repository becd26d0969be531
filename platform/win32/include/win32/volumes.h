// Volumes: the volume information calls, and the volumes of simulated disks
// behind the drive map's device-volume letters. A disk of the storage stack
// gives its volume the calls below (volumes::Disk); the volume does the
// rest: handles on "\\.\X:" with their share modes, the exclusive lock and
// dismount, the storage, disk and SCSI controls the system sends, raw sector
// reads and writes, and enough of FAT12/FAT16 for the label, the serial
// number and the free space (the boot sector, the FAT and the root folder's
// volume-label entry; no files).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win32/files.h"
#include "win32/handles.h"
#include "win32/types.h"

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
#ifndef ERROR_UNRECOGNIZED_VOLUME
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#endif
// A file handle of a volume that was dismounted or whose media changed.
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif
#ifndef ERROR_FILE_CORRUPT
#define ERROR_FILE_CORRUPT 1392L
#endif
#ifndef ERROR_INVALID_REG_PROPERTY
#define ERROR_INVALID_REG_PROPERTY 0x209L
#endif

#define FS_CASE_SENSITIVE 0x00000001
#define FS_CASE_IS_PRESERVED 0x00000002
#define FS_UNICODE_STORED_ON_DISK 0x00000004

BOOL WINAPI GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize);
BOOL WINAPI SetVolumeLabelA(LPCSTR lpRootPathName, LPCSTR lpVolumeName);
BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);

// Internal to the stand-ins.
namespace win32::volumes {

// One SCSI command through a disk, as pass-through and ASPI carry it.
struct DiskCommand {
  UCHAR cdb[16] = {};
  UCHAR cdbLength = 0;
  UCHAR dataIn = 2;             // SCSI_IOCTL_DATA_OUT 0, _IN 1, _UNSPECIFIED 2
  UCHAR* data = nullptr;
  DWORD length = 0;
  DWORD timeoutSeconds = 20;
  // Answered:
  UCHAR scsiStatus = 0;
  UCHAR sense[18] = {};
  UCHAR senseLength = 0;
  DWORD transferred = 0;
};

struct DiskAddress {
  UCHAR portNumber = 0;
  UCHAR pathId = 0;
  UCHAR targetId = 0;
  UCHAR lun = 0;
};

struct DiskIdentity {
  UCHAR deviceType = 0;  // INQUIRY byte 0, bits 0-4
  bool removable = true;
  std::string vendor;    // the INQUIRY fields as the device sent them
  std::string product;
  std::string revision;
  DWORD busType = 0;     // STORAGE_BUS_TYPE
};

// What a disk of the storage stack gives the volumes and the user-mode
// storage interfaces. Every call blocks the calling machine thread until the
// device has answered; errors are Win32 error codes (0: success).
class Disk {
 public:
  virtual ~Disk() = default;
  virtual DiskIdentity identity() const = 0;
  virtual DiskAddress address() const = 0;
  // False once the device is gone; every call then fails.
  virtual bool present() const = 0;
  // Whether media is in the drive (false after an eject, until a load).
  virtual bool mediaPresent() const = 0;
  virtual ULONGLONG sectorCount() const = 0;
  virtual DWORD sectorSize() const = 0;
  // Counts the media changes (unit attentions) the disk has seen.
  virtual ULONG mediaChangeCount() const = 0;

  // The command as given; 0 when the target answered (its status and sense
  // in the command), else the transport's error.
  [[nodiscard]] virtual DWORD passThrough(DiskCommand& command) = 0;
  [[nodiscard]] virtual DWORD readSectors(ULONGLONG first, DWORD count, void* buffer) = 0;
  [[nodiscard]] virtual DWORD writeSectors(ULONGLONG first, DWORD count, const void* buffer) = 0;
  // TEST UNIT READY: 0 when media is there and unchanged since the last check.
  [[nodiscard]] virtual DWORD checkVerify() = 0;
  // PREVENT ALLOW MEDIUM REMOVAL.
  [[nodiscard]] virtual DWORD setRemovalPrevented(bool prevent) = 0;
  // START STOP UNIT with LoEj: out (eject) or in (load).
  [[nodiscard]] virtual DWORD ejectMedia() = 0;
  [[nodiscard]] virtual DWORD loadMedia() = 0;
  // MODE SENSE's write-protect bit; 0 when writable, ERROR_WRITE_PROTECT.
  [[nodiscard]] virtual DWORD checkWritable() = 0;
};

// The volume behind a device-volume letter.
class Volume;

// Makes the volume of `disk` and maps it at `letter` (DRIVE_REMOVABLE for a
// removable disk, else DRIVE_FIXED). The disk class calls this as it
// publishes a disk, and unmountDisk as the disk goes.
std::shared_ptr<Volume> mountDisk(std::shared_ptr<Disk> disk, char letter);
void unmountDisk(char letter);

// Live disks with their letters, in the order they were mounted (ASPI's host
// adapters follow it).
struct MountedDisk {
  std::shared_ptr<Disk> disk;
  char letter;
};
std::vector<MountedDisk> mountedDisks();
std::shared_ptr<Volume> volumeOn(char letter);

// Whether the user is an administrator of the machine (default true). On
// the NT family only an administrator opens the system drive's volume.
void setAdministrator(bool administrator);
bool administrator();

// The volume handle of a letter that maps to a folder (the system drive):
// CreateFileA's "\\.\C:". Opens on the NT family for an administrator (no
// raw I/O: the folder has no sectors); elsewhere ERROR_ACCESS_DENIED, and on
// Windows 95, 98 and Me ERROR_FILE_NOT_FOUND, as volume names do not open
// there.
HANDLE openFolderDriveVolume(char letter, DWORD desiredAccess, DWORD shareMode, DWORD flags);

// A file held open on the volume, as a program with an open file would hold
// it: the volume cannot be locked while it lives. A stand-in for files until
// a file system sits on device volumes.
std::shared_ptr<void> holdFileOn(char letter);

// --- what VWIN32 asks of a volume (Windows 95, 98 and Me)
// DOS error codes, 0 for success.
DWORD lockLogicalVolume(char letter, UCHAR level, WORD permissions);
DWORD unlockLogicalVolume(char letter);
// Minor code 48h: operation 0 lock, 1 unlock, 2 status; `count` gets the
// locks still pending.
DWORD lockRemovableMedia(char letter, UCHAR operation, UCHAR* count);
DWORD ejectRemovableMedia(char letter);
// Absolute sectors counted from the volume's boot sector.
DWORD readVolumeSectors(char letter, DWORD first, WORD count, void* buffer);
DWORD writeVolumeSectors(char letter, DWORD first, WORD count, const void* buffer);

}  // namespace win32::volumes
