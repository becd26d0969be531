// "shell32.dll": its exports, and its menu resource registered in each
// process that loads it.
#include "shell/shell32.h"

#include <shellapi.h>
#include <shlobj.h>

#include "platform/machine/machine.h"

namespace shell {
namespace {

// The edition in force, held as a service of the machine; the defaults give the full menu.
struct Edition {
  explicit Edition(machine::Machine&) {}
  Shell32Edition edition;
};

BOOL WINAPI Shell32Main(HINSTANCE instance, DWORD reason, LPVOID) {
  // Only the attach registers anything; other reasons succeed without work.
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  // Read at attach time, so an edition set later has no effect on a process already attached.
  const Shell32Edition& e = machine::Machine::current().service<Edition>().edition;
  if (!e.hasMenu) return TRUE;
  std::vector<win32::user::MenuItem> items = {
      {MF_STRING, 1, "Open"},
      {MF_STRING, 2, "Explore"},
      {MF_STRING, 3, "Find..."},
      {MF_SEPARATOR, 0, ""},
  };
  // A missing text drops the item but leaves the other identifiers as they are, so Eject stays 10
  // without Format.
  if (e.formatText) items.push_back({MF_STRING, kFormatCommand, *e.formatText});
  if (e.ejectText) items.push_back({MF_STRING, kEjectCommand, *e.ejectText});
  items.push_back({MF_SEPARATOR, 0, ""});
  items.push_back({MF_STRING, 12, "Properties"});
  win32::user::registerMenuResource(instance, kDriveCommandsMenu, items);
  return TRUE;
}

}  // namespace

void registerShell32() {
  // The names are those looked up in the library; the entry function is what adds the menu
  // resource.
  win32::registerLibrary(kShell32,
                         {{"DragQueryFileA", reinterpret_cast<FARPROC>(&DragQueryFileA)},
                          {"SHChangeNotify", reinterpret_cast<FARPROC>(&SHChangeNotify)},
                          {"ShellExecuteA", reinterpret_cast<FARPROC>(&ShellExecuteA)}},
                         &Shell32Main);
}

void setShell32Edition(const Shell32Edition& edition) {
  machine::Machine::current().service<Edition>().edition = edition;
}

}  // namespace shell
