// Which drive letters show the player's media, with the unit number (the
// USB driver device) and the media number (0 the internal flash, 1 the
// memory card) behind each. Read from what the operating system recorded
// about the disk vqscsi emulates; the player itself is never asked.
//
// The table is three parallel arrays the caller owns: 3-byte drive names
// ("X:", "?:" when empty), media numbers (written only for a found drive)
// and unit numbers (255 when empty). Found drives fill it from slot 0.
#pragma once

#include <windows.h>

inline constexpr int kPlayerDriveSlots = 10;
inline constexpr BYTE kNoUnit = 255;

// A table of the usual ten slots with its own name buffers.
struct PlayerDriveTable {
  PlayerDriveTable() {
    for (int i = 0; i < kPlayerDriveSlots; ++i) {
      names[i][0] = '?';
      names[i][1] = ':';
      names[i][2] = 0;
      driveNames[i] = names[i];
      mediaNumbers[i] = 0;
      unitNumbers[i] = kNoUnit;
    }
  }
  PlayerDriveTable(const PlayerDriveTable&) = delete;
  PlayerDriveTable& operator=(const PlayerDriveTable&) = delete;

  char names[kPlayerDriveSlots][3];
  LPSTR driveNames[kPlayerDriveSlots];
  BYTE mediaNumbers[kPlayerDriveSlots];
  BYTE unitNumbers[kPlayerDriveSlots];
};

// The NT family with administrator rights: each volume's device property.
[[nodiscard]] BOOL FindPlayerDrivesByQuery(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount);
// The NT family without: the emulated disk's instances and MountedDevices.
[[nodiscard]] BOOL FindPlayerDrivesByMountedDevices(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount);
// Windows 95, 98 and Me: the disk-drive class and ENUM\SCSI.
[[nodiscard]] BOOL FindPlayerDrives9x(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount);

// Whether the volume is the player's internal flash; the outs are written only then.
[[nodiscard]] BOOL IsPlayerVolume(CHAR driveLetter, BYTE* mediaNumber, BYTE* unitNumber);
// The number of slots filled (the table is not reset here).
[[nodiscard]] int EnumPlayerDisks9x(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount);
// On a find the letter goes to the name buffer's first byte.
[[nodiscard]] BOOL DriveLetterFromScsiEnum(LPSTR driveName, LPCSTR hardwareId);
[[nodiscard]] BOOL DriveLetterFromMountedDevices(LPSTR driveName, BYTE mediaNumber, BYTE unitNumber);
