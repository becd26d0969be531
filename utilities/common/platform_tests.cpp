/*
 * Answers questions about the Windows version and raw disk access by asking the system afresh on
 * each call, with nothing cached.
 */
#include "utilities/common/platform_tests.h"

namespace {

// A failed query leaves zeros, which answer false everywhere.
OSVERSIONINFOA versionInfo() {
  OSVERSIONINFOA info{};
  // GetVersionExA fails unless the structure's size is filled in first.
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  return info;
}

}  // namespace

BOOL IsWindowsNT() { return versionInfo().dwPlatformId == VER_PLATFORM_WIN32_NT; }

BOOL IsOsVersion4x() {
  OSVERSIONINFOA info = versionInfo();
  return info.dwMajorVersion == 4 && info.dwMinorVersion <= 10;
}

BOOL IsWindowsMe() {
  OSVERSIONINFOA info = versionInfo();
  return info.dwMajorVersion == 4 && info.dwMinorVersion >= 90;
}

BOOL HasAdminRights() {
  // Opening is the whole test: nothing is read or written through the handle.
  HANDLE volume = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(volume);
  return TRUE;
}
