// The uninstaller starter: starts the installed setup program, which removes
// the player's software, and ends without waiting. Windowless; it shows a
// message only when it cannot start it.
#pragma once

#include <windows.h>

#include <string>

inline constexpr const char* kUninstallerFile = "Uninstaller.exe";
inline constexpr UINT IDS_CANNOT_LAUNCH = 1;
inline constexpr UINT IDS_UNINSTALLER_CAPTION = 2;

// Exit codes.
inline constexpr int kUninstallStarted = 0;
inline constexpr int kNoUninstallFolder = 2;
inline constexpr int kStartFailed = 3;

// "Uninstall Folder" of the configuration key into `buffer` (at most `size`
// bytes, terminator included); FALSE when the key or the value is missing or
// does not fit.
BOOL ReadUninstallFolder(LPSTR buffer, DWORD size);

int UninstallerMain(HINSTANCE instance);

// Makes the program known to the machine, with its string table or (for a
// build whose strings are missing) without one.
void RegisterUninstaller(const std::string& fileName = kUninstallerFile, bool withStringTable = true);
