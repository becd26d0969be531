#include "utilities/common/startup.h"

#include <cstring>

namespace {

// The top owner of `window`: a message box or About box of the running
// program carries its title too, but only its main window takes requests.
HWND TopOwner(HWND window) {
  for (HWND owner = GetWindow(window, GW_OWNER); owner; owner = GetWindow(window, GW_OWNER)) window = owner;
  return window;
}

// The running program's main window, brought to the front with its last
// active pop-up; null when neither title is on the screen.
HWND BringRunningProgramForward(const StartupVariant& v, HWND* popup) {
  HWND found = FindWindowA(nullptr, v.title);
  if (!found) found = FindWindowA(nullptr, v.partnerTitle);
  *popup = nullptr;
  if (!found) return nullptr;
  HWND main = TopOwner(found);
  *popup = GetLastActivePopup(main);
  if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
  SetForegroundWindow(*popup);
  return main;
}

void ShowRefusal(const StartupVariant& v, HWND owner) {
  MessageBoxA(owner, kOneInstanceText, v.title, MB_OK | MB_ICONEXCLAMATION);
}

void HandOffDrive(const StartupVariant& v, LPCSTR commandLine) {
  HWND popup = nullptr;
  HWND main = BringRunningProgramForward(v, &popup);
  if (!main) {
    ShowRefusal(v, nullptr);
    return;
  }
  const size_t length = commandLine ? std::strlen(commandLine) : 0;
  if (length < 1 || length > 4) return;
  // The answer is not used; a receiver that does not answer in time is left.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(main, WM_APP, PackDriveRequest(commandLine), 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                      kDriveHandOffTimeoutMs, &ignored);
}

}  // namespace

/* PackDriveRequest (startup) */
WPARAM PackDriveRequest(LPCSTR request) {
  DWORD packed = 0;
  for (int i = 0; i < 4 && request && request[i]; ++i) packed |= DWORD{static_cast<BYTE>(request[i])} << (8 * i);
  return packed;
}

/* UnpackDriveRequest (startup): only the low 32 bits carry the request */
void UnpackDriveRequest(WPARAM packed, char (&out)[5]) {
  const DWORD low = static_cast<DWORD>(packed);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((low >> (8 * i)) & 0xFF);
  out[4] = '\0';
}

/* ProgramInstance (startup) */
ProgramInstance::ProgramInstance(const StartupVariant& v, LPCSTR commandLine) {
  HANDLE updater = CreateMutexA(nullptr, FALSE, v.updaterMutex);
  if (!updater) return;
  const bool updaterRuns = GetLastError() == ERROR_ALREADY_EXISTS;
  HANDLE formatter = CreateMutexA(nullptr, FALSE, v.formatterMutex);
  if (!formatter) {
    CloseHandle(updater);
    return;
  }
  const bool formatterRuns = GetLastError() == ERROR_ALREADY_EXISTS;

  bool mayRun = false;
  if (v.formatter) {
    if (updaterRuns) {
      HWND popup = nullptr;
      BringRunningProgramForward(v, &popup);
      ShowRefusal(v, popup);
    } else if (formatterRuns) {
      HandOffDrive(v, commandLine);
    } else {
      mayRun = true;
    }
  } else if (updaterRuns || formatterRuns) {
    // A second updater only brings the first forward, unless nothing is there.
    HWND popup = nullptr;
    HWND main = BringRunningProgramForward(v, &popup);
    if (formatterRuns || !main) ShowRefusal(v, popup);
  } else {
    mayRun = true;
  }

  if (!mayRun) {
    CloseHandle(formatter);
    CloseHandle(updater);
    return;
  }
  if (v.formatter) {
    CloseHandle(updater);
    own_ = formatter;
  } else {
    CloseHandle(formatter);
    own_ = updater;
  }
}

ProgramInstance::~ProgramInstance() {
  if (own_) CloseHandle(own_);
}
