// Releasing the player's drive letter before its media is written behind the
// file system's back: an exclusive volume lock (and, on the NT family, a
// dismount), given back at once, optionally followed by an eject. The steps
// are exported too, for callers that keep the lock while they write.
#pragma once

#include <windows.h>

// Windows 95, 98 and Me, through VWIN32's DOS device I/O control 440Dh.
// Drive numbers count from 1 for A.
[[nodiscard]] BOOL DismountVolume9x(CHAR driveLetter, BOOL eject);
[[nodiscard]] HANDLE OpenVwin32();
[[nodiscard]] BOOL LockLogicalVolume9x(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions);
[[nodiscard]] BOOL UnlockLogicalVolume9x(HANDLE vwin32, BYTE driveNumber);
// True when no media lock is left pending, or the drive keeps none.
[[nodiscard]] BOOL UnlockRemovableMedia9x(HANDLE vwin32, BYTE driveNumber);
[[nodiscard]] BOOL EjectMedia9x(HANDLE vwin32, BYTE driveNumber);

// The NT family, through the volume's own handle.
[[nodiscard]] BOOL DismountVolumeNt(CHAR driveLetter, BOOL eject);
[[nodiscard]] HANDLE OpenVolumeNt(CHAR driveLetter);
// Up to 10 tries, 100 ms apart.
[[nodiscard]] BOOL LockVolumeNt(HANDLE volume, BOOL lock);
[[nodiscard]] BOOL DismountFileSystemNt(HANDLE volume);
[[nodiscard]] BOOL PreventMediaRemovalNt(HANDLE volume, BYTE prevent);
[[nodiscard]] BOOL EjectMediaNt(HANDLE volume);
// "Error %d: %s\n" with the last error, on the standard output.
void PrintLastError(LPCSTR text);

// The DOS drive number of a letter (either case), 0 for anything but A-Z.
[[nodiscard]] BYTE DriveNumberOfLetter(CHAR driveLetter);
