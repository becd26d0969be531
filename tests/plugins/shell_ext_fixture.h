// A machine ready for the player's shell extension: vqmphook registered as a
// library and by the entries the outside setup program writes, the install
// folder in the configuration key, and the player's drive attached as the
// operating system shows it.
#pragma once

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/vqmphook/vqmphook.h"
#include "shell/explorer.h"
#include "tests/utilities/player_disk.h"

namespace plugins_test {

using machine::OsVersion;

inline constexpr const char* kInstallFolder = "C:\\Program Files\\Tamrick";
inline constexpr const char* kServerPath = "C:\\Program Files\\Tamrick\\vqmphook.dll";
inline constexpr const char* kConfigKey = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";

// The class, its server, the drive menu handler "Menu" and the approval, as
// the setup program registers them.
void RegisterAsSetupDoes(const std::string& serverPath = kServerPath);
// "Install Folder"; an empty folder removes the value.
void SetInstallFolder(const std::string& folder);

bool NineX(OsVersion os);
bool Os4x(OsVersion os);
const char* OsName(OsVersion os);

class ShellExtMachine : public utilities_test::PlayerMachine {
 protected:
  explicit ShellExtMachine(OsVersion os) : PlayerMachine(os), os_(os) {}
  void SetUp() override;
  void TearDown() override;

  // The player's drive under `letter`: the miniport's disk on Windows 95 and
  // 98, the player's mass-storage disk elsewhere.
  std::shared_ptr<utilities_test::PlayerTarget> attachPlayerDrive(char letter);
  // A handler as Explorer makes one (server loaded by this process, factory,
  // object, Initialize with `drive`'s root), asked for its menu interface.
  IContextMenu* createHandler(char drive);
  // The shell's Format and Eject items between two others, ids 8 and 10.
  static HMENU driveMenu(const std::vector<std::string>& texts = {"Open", "Format...", "Eject", "Properties"});
  static std::vector<std::string> texts(HMENU menu);
  LPFNGETCLASSOBJECT getClassObject();
  LPFNCANUNLOADNOW canUnloadNow();

  OsVersion os_;
  HMODULE server_ = nullptr;
};

}  // namespace plugins_test
