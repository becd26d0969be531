// The shell's own library as extensions load it: "shell32.dll", with the
// menu resource that holds the shell's texts of the drive commands.
#pragma once

#include <windows.h>

#include <optional>
#include <vector>
#include <string>

namespace shell {

inline constexpr const char* kShell32 = "shell32.dll";
// The resource menu with the drive commands, and the commands in it.
inline constexpr UINT kDriveCommandsMenu = 247;
inline constexpr UINT kFormatCommand = 8;
inline constexpr UINT kEjectCommand = 10;
inline constexpr const char* kFormatText = "Format...";
inline constexpr const char* kEjectText = "Eject";

// Makes "shell32.dll" loadable (idempotent).
void registerShell32();

// Another edition of the library on this machine: a text that is missing
// leaves its command out of the menu resource; no menu at all leaves the
// resource out. Set it before the library is first loaded on the machine.
struct Shell32Edition {
  bool hasMenu = true;
  std::optional<std::string> formatText = kFormatText;
  std::optional<std::string> ejectText = kEjectText;
};
void setShell32Edition(const Shell32Edition& edition);

// What ShellExecuteA was asked on this machine, in order, with its answer.
struct ShellExecuteRecord {
  HWND hwnd = nullptr;
  std::string verb;  // empty for a null verb
  std::string file;
  std::string parameters;
  std::string directory;
  INT show = 0;
  INT_PTR result = 0;
  std::string started;  // the command line it started, if any
};
std::vector<ShellExecuteRecord> shellExecutes();

// Which program opens a document by its extension (".pdf") or an address by
// its scheme ("http:"); the program file name as registerProgram knows it.
// Nothing is associated on a fresh machine.
void associate(const std::string& extensionOrScheme, const std::string& programFileName);

}  // namespace shell
