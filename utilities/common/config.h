// The configuration key that the setup program writes and every part of the
// system reads (never writes), and the firmware file list below it.
#pragma once

#include <windows.h>

#include "devlib/VqMp3.h"

inline constexpr const char* kConfigKey = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";

// "Install Folder" into `folder` (`size` bytes); false leaves an empty string.
BOOL ReadInstallFolder(LPSTR folder, DWORD size);
// The firmware file list of chip model `chipModel` from its subkey, or the
// built-in list when the subkey is missing (then false). False also when a
// value is missing or out of range; the values read before it stay.
BOOL ReadBinaryFilesInfo(ULONG chipModel, _BinaryFilesInformation* files);
// The built-in list for `chipModel`: 8210, or the 8200 list for any other.
BOOL SetDefaultBinaryFilesInfo(ULONG chipModel, _BinaryFilesInformation* files);
// The chip model stored under `valueName` ("VID_%04x&PID_%04x"); 8210 when
// the key itself is missing, unchanged when only the value is.
BOOL ReadChipIdForVidPid(LPCSTR valueName, ULONG* chipModel);
