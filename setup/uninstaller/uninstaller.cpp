/*
 * Starts setup.exe from the folder recorded in the registry and tells the user when that is not
 * possible. UninstallerMain gets the folder from ReadUninstallFolder, builds a quoted command and
 * returns once the program is started, without waiting for it to end. Failures run on to a shared
 * message box and return their own code. RegisterUninstaller hands this routine, and on request
 * its texts, to the win32 layer.
 */
#include "uninstaller.h"

#include <afxwin.h>

#include <cstring>

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";
constexpr DWORD kFolderBuffer = 256;
constexpr int kStringBuffer = 64;

void trace(const CString& text) { OutputDebugStringA(CString("Uninstaller: " + text + "\n")); }

CString loadString(HINSTANCE instance, UINT id, const char* builtIn) {
  // LoadStringA returns 0 when the text is not found, and the built-in one is used. Longer texts
  // are cut to 63 characters.
  char text[kStringBuffer] = {};
  return LoadStringA(instance, id, text, kStringBuffer) > 0 ? CString(text) : CString(builtIn);
}

// A setup program that is not there is not started.
bool fileExists(const CString& path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

/* ReadUninstallFolder (Uninstaller) */
BOOL ReadUninstallFolder(LPSTR buffer, DWORD size) {
  if (!buffer || size == 0) return FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return FALSE;
  DWORD length = size;
  LONG status = RegQueryValueExA(key, "Uninstall Folder", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &length);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return FALSE;
  // A value stored without its terminator must still end within the buffer.
  if (length == 0 || std::memchr(buffer, '\0', length) == nullptr) {
    // With a size of 256, ten bytes without a terminator get one at index 10, but 256 such bytes
    // leave no room and fail.
    if (length >= size) return FALSE;
    buffer[length] = '\0';
  }
  return TRUE;
}

/* UninstallerMain (Uninstaller) */
int UninstallerMain(HINSTANCE instance) {
  char folder[kFolderBuffer] = {};
  // Stands for both a missing setup program and a failed start; only a missing folder value
  // replaces it.
  int code = kStartFailed;
  if (!ReadUninstallFolder(folder, sizeof folder)) {
    trace("no \"Uninstall Folder\"");
    code = kNoUninstallFolder;
  } else {
    CString program = CString(folder);
    // "C:\Player\" and "C:\Player" both lead to "C:\Player\setup.exe".
    if (program.GetLength() > 0 && program[program.GetLength() - 1] == '\\') program = program.Left(program.GetLength() - 1);
    program += "\\setup.exe";
    // Quoted: the folder may hold blanks ("C:\Program Files\...").
    CString command = "\"" + program + "\"";
    // WinExec reports success with a value above 31; lower values are error codes.
    if (!fileExists(program)) {
      trace("no setup program: " + program);
    } else if (UINT started = WinExec(command, SW_SHOW); started > 31) {
      return kUninstallStarted;
    } else {
      trace("cannot start " + command);
    }
  }
  CString text = loadString(instance, IDS_CANNOT_LAUNCH, "Uninstaller cannot be launched");
  CString caption = loadString(instance, IDS_UNINSTALLER_CAPTION, "Uninstaller");
  MessageBoxA(nullptr, text, caption, MB_ICONEXCLAMATION);
  return code;
}

/* RegisterUninstaller (Uninstaller) */
void RegisterUninstaller(const std::string& fileName, bool withStringTable) {
  HINSTANCE instance = win32::moduleHandleFor(fileName);
  if (withStringTable)
    win32::registerStringTable(instance, {{IDS_CANNOT_LAUNCH, "Uninstaller cannot be launched"},
                                          {IDS_UNINSTALLER_CAPTION, "RQM Uninstaller"}});
  win32::registerProgram(fileName, [](HINSTANCE inst, const std::string&) { return UninstallerMain(inst); });
}
