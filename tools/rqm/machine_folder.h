// A machine kept in a folder between runs of rqm:
//   machine.ini    the machine's settings (os, seed, size, chip)
//   registry.reg   its registry (REGEDIT4 text)
//   C/             drive C: with WINDOWS/ and the install folder
//   player.flash   the player's flash image
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/machine/os_version.h"
#include "sim/flash.h"

namespace rqm {

struct MachineSettings {
  machine::OsVersion os = machine::OsVersion::Win98;
  std::uint64_t seed = 1;
  unsigned megabytes = 64;
  std::uint32_t chip = 8210;
};

inline constexpr const char* kInstallFolder = "C:\\Program Files\\Tamrick\\RQM Player";
// "TotalKiloBytesReserved": the firmware's reserved area at the top of the flash.
inline constexpr std::uint32_t kReservedKilobytes = 512;

class MachineFolder {
 public:
  explicit MachineFolder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settingsFile() const { return root_ / "machine.ini"; }
  std::filesystem::path registryFile() const { return root_ / "registry.reg"; }
  std::filesystem::path driveC() const { return root_ / "C"; }
  std::filesystem::path flashImage() const { return root_ / "player.flash"; }
  // A Windows path on drive C: ("C:\\WINDOWS") as a host path in the folder.
  std::filesystem::path hostPath(const std::string& windowsPath) const;

  // True when the folder holds a machine (its settings file).
  bool exists() const;
  bool saveSettings(const MachineSettings& settings) const;
  // Empty when the settings file is missing or malformed; `error` says which line.
  std::optional<MachineSettings> loadSettings(std::string& error) const;
  // The player's flash as last saved, for reading (changes are not kept);
  // null when the image is missing or malformed.
  std::unique_ptr<sim::Flash> loadFlash() const;

 private:
  std::filesystem::path root_;
};

// The flash media type of a player of `megabytes` (8, or 16 to 512 in steps of 16).
std::uint32_t mediaTypeFor(unsigned megabytes);
bool validPlayerSize(unsigned megabytes);

// Opens the machine in `dir` for a command, or says on stderr that there is
// none and how to make one.
std::optional<MachineFolder> openMachine(const std::string& dir);

}  // namespace rqm
