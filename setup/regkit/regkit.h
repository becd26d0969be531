// Regkit: the installer support library that the outside setup program loads
// and calls. Every export does its whole job and returns; nothing is kept
// between calls.
#pragma once

#include <windows.h>

#define REGKIT_API __attribute__((visibility("default")))

inline constexpr const char* kRegkitFileName = "Regkit.dll";

extern "C" {
// INF registration: folder (ending in a backslash) and file name.
REGKIT_API LONG WINAPI RegisterInf(LPCSTR folder, LPCSTR infName);
REGKIT_API LONG WINAPI UpdateInf(LPCSTR folder, LPCSTR infName);

// Services and the filter driver.
REGKIT_API LONG WINAPI CheckServiceName(LPCSTR serviceName);
REGKIT_API LONG WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath);
REGKIT_API LONG WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR unused);

// This player's devices and registry entries.
REGKIT_API LONG WINAPI RemoveDeviceRegEntries();
REGKIT_API LONG WINAPI RemoveDeviceForDeviceType(LPCSTR hardwareIdPrefix, LONG deviceType);
REGKIT_API LONG WINAPI RemoveVolumeRegEntries();
REGKIT_API LONG WINAPI RemovePlayerRemnants();

// Earlier players of the same chip family.
REGKIT_API LONG WINAPI FindLegacyPlayers(USHORT* row, LPSTR productName);
REGKIT_API LONG WINAPI RemoveInstalledLegacyPlayer(DWORD row, LPSTR productName);
REGKIT_API LONG WINAPI RemoveLegacyPlayerHook();
REGKIT_API LONG WINAPI RemoveLegacyPlayerDrivers();
REGKIT_API LONG WINAPI RemoveLegacyPlayerRemnants(DWORD row);
}

// Device types of RemoveDeviceForDeviceType.
enum : LONG {
  DEVICETYPE_USB = 0,
  DEVICETYPE_SCSI = 1,
  DEVICETYPE_DISK = 2,
  DEVICETYPE_USBSTOR = 3,
  DEVICETYPE_USBMSC = 4,
  DEVICETYPE_VOLUME = 5,
  DEVICETYPE_MP3_USB = 6,
};

// Makes "Regkit.dll" known to the machine's loader.
REGKIT_API void RegisterRegkit();
