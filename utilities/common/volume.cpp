/*
 * Releases a volume by drive letter along two separate paths, one per Windows family. The 9x path
 * opens VWIN32, takes the logical volume lock, clears the media locks, ejects if asked, then
 * unlocks and closes; its requests all go through DosIoctl. The NT path opens the volume itself
 * and sends control codes to that handle through VolumeControl. No state is kept between calls, so
 * whoever opens a handle passes it to each step and closes it.
 */
#include "utilities/common/volume.h"

#include <cstdarg>
#include <cstdio>

#include "platform/machine/machine.h"
#include "utilities/common/debug_trace.h"

namespace {

// The NT variant's texts go to the program's console, which the machine's
// trace collects.
void ConsolePrint(const char* format, ...) {
  // Longer text is cut to 511 characters plus the terminator.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  machine::Machine::current().trace().write(line);
}


// One 440Dh request; true only when the call went through and the carry is
// clear. `dosError` gets EAX when the carry is set.
BOOL DosIoctl(HANDLE vwin32, WORD ecx, DWORD ebx, DWORD edx, DWORD* dosError = nullptr) {
  DIOC_REGISTERS regs{};
  regs.reg_EAX = 0x440D;
  regs.reg_ECX = ecx;
  regs.reg_EBX = ebx;
  regs.reg_EDX = edx;
  DWORD returned = 0;
  // The same register block serves as input and output, so the flags and EAX tested below are the
  // ones DOS returned.
  if (!DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &returned, nullptr))
    return FALSE;
  // DeviceIoControl succeeds even when DOS refuses the request; only the carry flag tells the two
  // apart.
  if (regs.reg_Flags & CARRY_FLAG) {
    if (dosError) *dosError = regs.reg_EAX;
    return FALSE;
  }
  return TRUE;
}

// The FAT32-aware category 48h first, then the old 08h once.
BOOL DosIoctlEitherCategory(HANDLE vwin32, BYTE minor, DWORD ebx, DWORD edx) {
  // Any failure of the first call leads to the second, whose result is then final. Minor code 4Ah
  // is sent as 484Ah, then as 084Ah.
  if (DosIoctl(vwin32, static_cast<WORD>(0x4800 | minor), ebx, edx)) return TRUE;
  return DosIoctl(vwin32, static_cast<WORD>(0x0800 | minor), ebx, edx);
}

BOOL VolumeControl(HANDLE volume, DWORD code, LPVOID in = nullptr, DWORD inSize = 0) {
  DWORD returned = 0;
  return DeviceIoControl(volume, code, in, inSize, nullptr, 0, &returned, nullptr);
}

}  // namespace

/* DriveNumberOfLetter (volume) */
BYTE DriveNumberOfLetter(CHAR driveLetter) {
  if (driveLetter >= 'a' && driveLetter <= 'z') driveLetter = static_cast<CHAR>(driveLetter - 'a' + 'A');
  if (driveLetter < 'A' || driveLetter > 'Z') return 0;
  // 'A' is 41h, so 'c' becomes 'C' (43h) and gives 3. Zero stays free to mean "no drive".
  return static_cast<BYTE>(driveLetter - 0x40);
}

/* OpenVwin32 (volume) */
HANDLE OpenVwin32() {
  return CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

/* LockLogicalVolume9x (volume) */
BOOL LockLogicalVolume9x(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) {
  // The lock level goes in BH and the drive in BL: level 1 on drive 3 gives EBX 0103h.
  return DosIoctlEitherCategory(vwin32, 0x4A, DWORD{lockLevel} << 8 | driveNumber, permissions);
}

/* UnlockLogicalVolume9x (volume) */
BOOL UnlockLogicalVolume9x(HANDLE vwin32, BYTE driveNumber) {
  return DosIoctlEitherCategory(vwin32, 0x6A, driveNumber, 0);
}

/* UnlockRemovableMedia9x (volume) */
BOOL UnlockRemovableMedia9x(HANDLE vwin32, BYTE driveNumber) {
  // Operation, then the pending lock count the system writes back.
  BYTE block[2] = {2, 0};
  // Stays 0 when DeviceIoControl itself fails, so that case returns FALSE and is not mistaken for
  // an unlocked drive.
  DWORD dosError = 0;
  if (!DosIoctl(vwin32, 0x0848, driveNumber, PtrToUlong(block), &dosError)) {
    // Not locked (B0h) or no media locks on this drive (1): nothing to release.
    return dosError == 0xB0 || dosError == 1;
  }
  const BYTE pending = block[1];
  // Each request releases one lock, so a count of 2 takes two passes. The count is saved first
  // because the block is reused for these calls.
  for (BYTE i = 0; i < pending; ++i) {
    block[0] = 1;
    if (!DosIoctl(vwin32, 0x0848, driveNumber, PtrToUlong(block))) return FALSE;
  }
  return TRUE;
}

/* EjectMedia9x (volume) */
BOOL EjectMedia9x(HANDLE vwin32, BYTE driveNumber) { return DosIoctl(vwin32, 0x0849, driveNumber, 0); }

/* DismountVolume9x (volume) */
BOOL DismountVolume9x(CHAR driveLetter, BOOL eject) {
  const BYTE drive = DriveNumberOfLetter(driveLetter);
  if (!drive) {
    DebugTrace("Not a drive letter: 0x%02x\n", static_cast<unsigned char>(driveLetter));
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE vwin32 = OpenVwin32();
  if (vwin32 == INVALID_HANDLE_VALUE) {
    DebugTrace("Could not open \\\\.\\vwin32: error %lu\n", static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  BOOL result = FALSE;
  if (!LockLogicalVolume9x(vwin32, drive, 0, 0)) {
    DebugTrace("Volume is in use by another application\n");
  } else {
    if (!UnlockRemovableMedia9x(vwin32, drive)) {
      DebugTrace("Could not unlock media from drive \n");
    } else if (eject && !EjectMedia9x(vwin32, drive)) {
      DebugTrace("Could not eject media from drive\n");
    } else {
      // Reached only when the media is unlocked and any requested eject worked. The volume lock is
      // given back on the failing branches too.
      result = TRUE;
    }
    (void)UnlockLogicalVolume9x(vwin32, drive);
  }
  CloseHandle(vwin32);
  return result;
}

/* PrintLastError (volume) */
void PrintLastError(LPCSTR text) {
  // Reads the thread's last error, so call it directly after the failed call, before another API
  // call can replace the value.
  ConsolePrint("Error %d: %s\n", static_cast<int>(GetLastError()), text);
}

/* OpenVolumeNt (volume) */
HANDLE OpenVolumeNt(CHAR driveLetter) {
  if (!DriveNumberOfLetter(driveLetter)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char root[4];
  // GetDriveType needs the trailing backslash; the device name built further down must not have
  // one, or it would name the root directory instead of the volume.
  std::snprintf(root, sizeof root, "%c:\\", driveLetter);
  const UINT type = GetDriveTypeA(root);
  DWORD access = 0;
  if (type == DRIVE_REMOVABLE) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (type == DRIVE_CDROM) {
    access = GENERIC_READ;
  } else {
    ConsolePrint("Cannot eject.  Drive type is incorrect.\n");
    return INVALID_HANDLE_VALUE;
  }
  char name[8];
  std::snprintf(name, sizeof name, "\\\\.\\%c:", driveLetter);
  HANDLE volume = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) PrintLastError("CreateFile");
  return volume;
}

/* LockVolumeNt (volume) */
BOOL LockVolumeNt(HANDLE volume, BOOL lock) {
  const DWORD code = lock ? FSCTL_LOCK_VOLUME : FSCTL_UNLOCK_VOLUME;
  // The lock fails while other handles are open on the volume, so retrying gives them time to
  // close. Giving up takes about one second.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (VolumeControl(volume, code)) return TRUE;
    Sleep(100);
  }
  return FALSE;
}

/* DismountFileSystemNt (volume) */
BOOL DismountFileSystemNt(HANDLE volume) { return VolumeControl(volume, FSCTL_DISMOUNT_VOLUME); }

/* PreventMediaRemovalNt (volume) */
BOOL PreventMediaRemovalNt(HANDLE volume, BYTE prevent) {
  PREVENT_MEDIA_REMOVAL record{prevent};
  return VolumeControl(volume, IOCTL_STORAGE_MEDIA_REMOVAL, &record, sizeof record);
}

/* EjectMediaNt (volume) */
BOOL EjectMediaNt(HANDLE volume) { return VolumeControl(volume, IOCTL_STORAGE_EJECT_MEDIA); }

/* DismountVolumeNt (volume) */
BOOL DismountVolumeNt(CHAR driveLetter, BOOL eject) {
  HANDLE volume = OpenVolumeNt(driveLetter);
  if (volume == INVALID_HANDLE_VALUE) return FALSE;
  BOOL locked = LockVolumeNt(volume, TRUE);
  if (locked) {
    // The dismount follows the unlock; neither result changes the answer.
    (void)LockVolumeNt(volume, FALSE);
    (void)DismountFileSystemNt(volume);
    // The eject is tried only once removal is allowed, and its failure is not reported to the
    // caller.
    if (eject && PreventMediaRemovalNt(volume, 0)) (void)EjectMediaNt(volume);
  }
  const BOOL closed = CloseHandle(volume);
  return locked && closed;
}
