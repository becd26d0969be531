// The context menu: the shell's Format and Eject items taken over on the
// player's drive, their commands and their help texts.
#include <algorithm>
#include <cstring>

#include "plugins/vqmphook/resource.h"
#include "plugins/vqmphook/shell_ext.h"
#include "plugins/vqmphook/shell_hook_app.h"
#include "utilities/common/platform_tests.h"

namespace {

constexpr UINT kShellDriveMenu = 247;
constexpr UINT kShellFormatItem = 8;
constexpr UINT kShellEjectItem = 10;
constexpr int kMenuText = 64;

// The shell's own texts of its Format and Eject items; empty when unread.
void ReadShellTexts(char* formatText, char* ejectText) {
  HMODULE shell32 = LoadLibraryA("shell32.dll");
  if (!shell32) {
    DebugTrace("Could not load shel32.dll.\n");
    return;
  }
  if (HMENU menu = LoadMenuA(shell32, MAKEINTRESOURCEA(kShellDriveMenu))) {
    if (GetMenuStringA(menu, kShellFormatItem, formatText, kMenuText, MF_BYCOMMAND) > 0)
      DebugTrace("Found Format menu string==>%s\n", formatText);
    else
      DebugTrace("Could not GetMenuString(Format).\n");
    if (GetMenuStringA(menu, kShellEjectItem, ejectText, kMenuText, MF_BYCOMMAND) > 0)
      DebugTrace("Found Eject menu string==>%s\n", ejectText);
    else
      DebugTrace("Could not GetMenuString(Eject).\n");
    if (!DestroyMenu(menu)) DebugTrace("Could not Destroy Menu.\n");
  } else {
    DebugTrace("Could not load menu.\n");
  }
  if (!FreeLibrary(shell32)) DebugTrace("Could not free shel32.dll.\n");
}

// Whether the item's text is part of the shell's text; an unread text matches nothing.
bool Matches(const char* itemText, const char* shellText) {
  return shellText[0] != 0 && std::strstr(shellText, itemText) != nullptr;
}

// The help texts of the commands, each in a 64-character load.
const char* BuiltInHelp(UINT id) {
  return id == IDS_FORMAT_HELP ? "Formats the selected drive." : "Makes sure the drive can be safely removed.";
}

}  // namespace

bool CShellExt::CommandAt(UINT_PTR offset, DWORD* kind) const {
  if (offset >= kCommandSlots || !m_commands[offset].recorded) return false;
  *kind = m_commands[offset].kind;
  return true;
}

HRESULT CShellExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT uFlags) {
  DebugTrace("CShellExt::QueryContextMenu()\r\n");
  for (CommandEntry& entry : m_commands) entry.recorded = false;
  if (!IsWindowsNT() && !IsWindowsMe())
    (void)FindPlayerDrives9x(m_driveNames, m_mediaNumbers, m_unitNumbers, kPlayerDriveSlots);
  if (!IsSelectedPlayerDrive()) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

  bool replace = true;
  if ((uFlags & 0xF) == CMF_NORMAL) {
    DebugTrace("CMF_NORMAL...\r\n");
  } else if (uFlags & CMF_VERBSONLY) {
    DebugTrace("CMF_VERBSONLY...\r\n");
  } else if (uFlags & CMF_EXPLORE) {
    DebugTrace("CMF_EXPLORE...\r\n");
  } else if (uFlags & CMF_DEFAULTONLY) {
    DebugTrace("CMF_DEFAULTONLY...\r\n");
    replace = false;
  } else {
    DebugTrace("CMF_default...\r\n");
    DebugTrace("uFlags==>%d\r\n", uFlags);
    replace = false;
  }

  char formatText[kMenuText] = {};
  char ejectText[kMenuText] = {};
  ReadShellTexts(formatText, ejectText);
  if (!replace) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

  UINT next = idCmdFirst;
  // Positions past the menu's end hold no item, so the scan stops there.
  const UINT range = idCmdLast > idCmdFirst ? idCmdLast - idCmdFirst : 0;
  const int count = GetMenuItemCount(hmenu);
  for (UINT k = 0; k < range && count > 0 && indexMenu + k < static_cast<UINT>(count); ++k) {
    const UINT position = indexMenu + k;
    char text[kMenuText] = {};
    if (GetMenuStringA(hmenu, position, text, kMenuText, MF_BYPOSITION) <= 0) continue;
    DWORD kind;
    if (IsOsVersion4x() && Matches(text, ejectText))
      kind = kEject;
    else if (Matches(text, formatText))
      kind = kFormat;
    else
      continue;
    // Two commands are all the table holds; a further match keeps the shell's item.
    const UINT slot = next - idCmdFirst;
    if (slot >= kCommandSlots) continue;
    if (!DeleteMenu(hmenu, position, MF_BYPOSITION)) continue;
    if (!InsertMenuA(hmenu, position, MF_BYPOSITION | MF_STRING, next, text)) continue;
    m_commands[slot].recorded = true;
    m_commands[slot].kind = kind;
    ++next;
  }
  return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(next - idCmdFirst));
}

HRESULT CShellExt::InvokeCommand(LPCMINVOKECOMMANDINFO lpici) {
  if (!lpici) return E_INVALIDARG;
  const ULONG_PTR verb = reinterpret_cast<ULONG_PTR>(lpici->lpVerb);
  // A verb given as a string; an offset fits in the low word.
  if ((verb >> 16) != 0) return E_INVALIDARG;
  DWORD kind;
  if (!CommandAt(LOWORD(verb), &kind)) return E_INVALIDARG;
  return kind == kFormat ? OnFormat(lpici->hwnd) : OnEject(lpici->hwnd);
}

HRESULT CShellExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT*, LPSTR pszName, UINT cchMax) {
  DWORD kind;
  if (!CommandAt(idCmd, &kind) || !pszName || cchMax == 0) return S_OK;
  const UINT id = kind == kFormat ? IDS_FORMAT_HELP : IDS_EJECT_HELP;
  char text[kMenuText] = {};
  if (LoadStringA(ShellHookInstance(), id, text, kMenuText) <= 0) std::strcpy(text, BuiltInHelp(id));
  // The form the caller asked for: a 16-bit text in an 8-bit buffer would not fit.
  const std::size_t n = std::min<std::size_t>(std::strlen(text), cchMax - 1);
  if (uType & GCS_UNICODE) {
    auto* wide = reinterpret_cast<WCHAR*>(pszName);
    for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<BYTE>(text[i]);
    wide[n] = 0;
  } else {
    std::memcpy(pszName, text, n);
    pszName[n] = 0;
  }
  return S_OK;
}
