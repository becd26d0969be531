// The extension's two commands: Format starts a formatter for the drive,
// Eject tells whether the media can be removed now.
#include <cstdio>
#include <cstring>

#include "plugins/vqmphook/resource.h"
#include "plugins/vqmphook/shell_ext.h"
#include "plugins/vqmphook/shell_hook_app.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"

#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(e) \
  ((e) == 0 ? S_OK : static_cast<HRESULT>((static_cast<ULONG>(e) & 0xFFFF) | 0x80070000UL))
#endif

HRESULT CShellExt::OnFormat(HWND) {
  const char* program = IsWindowsNT() || IsWindowsMe() ? "vqusbmscformat.exe" : "vqmp3format.exe";
  // Without the install folder there is no path to start; a bare name would
  // be looked up wherever the system searches.
  if (m_installFolder[0] == 0) {
    DebugTrace("No install folder: %s not started\n", program);
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  if (m_selectedDrive == 0) return E_INVALIDARG;
  char commandLine[MAX_PATH];
  const int length =
      std::snprintf(commandLine, sizeof commandLine, "\"%s\\%s\" %c:", m_installFolder, program, m_selectedDrive);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof commandLine) {
    DebugTrace("Install folder too long: %s not started\n", program);
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    const DWORD error = GetLastError();
    DebugTrace("Could not start %s, error %lu\n", commandLine, static_cast<unsigned long>(error));
    return HRESULT_FROM_WIN32(error);
  }
  // The formatter runs on its own; its handles are not needed here.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return S_OK;
}

HRESULT CShellExt::OnEject(HWND hwnd) {
  const BOOL removable = IsWindowsNT() ? DismountVolumeNt(m_selectedDrive, FALSE)
                                       : DismountVolume9x(m_selectedDrive, FALSE);
  HINSTANCE instance = ShellHookInstance();
  char text[128] = {};
  UINT icon;
  if (removable) {
    if (LoadStringA(instance, IDS_EJECT_SAFE, text, 64) <= 0) std::strcpy(text, "It is safe to eject the media!");
    icon = MB_ICONINFORMATION;
  } else {
    if (LoadStringA(instance, IDS_EJECT_BUSY, text, sizeof text) <= 0) std::strcpy(text, "The smartmedia is busy, wait!");
    icon = MB_ICONEXCLAMATION;
  }
  char caption[64] = {};
  if (LoadStringA(instance, IDS_EJECT_CAPTION, caption, sizeof caption) <= 0) std::strcpy(caption, "Vqmp");
  MessageBoxA(hwnd, text, caption, icon);
  return S_OK;
}
