// rqm init: a new machine folder with the system's configuration in its
// registry, drive C: with the install folder and its firmware files, and a
// player fresh from the factory (bad blocks, CIS, firmware, no volume).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/machine/machine.h"
#include "sim/player.h"
#include "tools/fwgen/factory_flash.h"
#include "tools/fwgen/install_config.h"
#include "tools/rqm/commands.h"
#include "tools/rqm/machine_folder.h"
#include "win32/registry.h"

namespace rqm {

namespace {

// The whole text must be a number: "64" passes, "64MB" stops at the M and fails. A leading minus
// is refused because strtoull would turn it into a huge positive value.
bool parseNumber(const std::string& text, unsigned long long& value) {
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 10);
  return !text.empty() && text[0] != '-' && *end == '\0';
}

// The firmware of both chip models: the list under each model's subkey, the
// files side by side in the install folder, as the setup program leaves them.
std::vector<fwgen::FirmwareSet> firmwareSets() { return {fwgen::makeFirmwareSet(8200), fwgen::makeFirmwareSet(8210)}; }

// The configuration key as the setup program leaves it.
bool writeRegistry(const MachineFolder& folder, const MachineSettings& settings) {
  // A temporary machine with the folder's system and seed is set up just to be configured. What
  // the install configuration writes is then saved to the folder's registry file, and the machine
  // goes when the function returns.
  machine::Machine::Options options;
  options.os = settings.os;
  options.seed = settings.seed;
  machine::Machine m(options);
  fwgen::InstallConfig config;
  config.installFolder = kInstallFolder;
  config.reservedKilobytes = kReservedKilobytes;
  config.chipModel = settings.chip;
  config.sets = firmwareSets();
  if (!fwgen::writeInstallConfig(config)) return false;
  try {
    win32::registry::saveFile(folder.registryFile().string());
  } catch (const win32::registry::FileError& e) {
    std::fprintf(stderr, "rqm: %s\n", e.what());
    return false;
  }
  return true;
}

bool writeFirmwareFiles(const MachineFolder& folder) {
  std::string error;
  // Both sets go into one folder; the first file that fails ends the loop, and initCommand then
  // removes the folder.
  for (const fwgen::FirmwareSet& set : firmwareSets()) {
    if (!fwgen::writeFirmwareFiles(set, folder.hostPath(kInstallFolder), error)) {
      std::fprintf(stderr, "rqm: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

// The player as the factory ships it: bad blocks, the CIS, the firmware of
// its chip model in the boot and reserved areas, no volume yet.
bool writeFlash(const MachineFolder& folder, const MachineSettings& settings, unsigned badBlocks) {
  sim::PlayerConfig config;
  config.flash.mediaType = mediaTypeFor(settings.megabytes);
  // bootCommand derives the flash seed in the same way, so a machine seed of 7 gives flash seed 8
  // in both places.
  config.flash.seed = settings.seed + 1;
  config.flash.randomBadBlocks = badBlocks;
  config.firmware.chipModel = settings.chip;
  config.flashImage = folder.flashImage().string();
  sim::Player player(config);
  // Without the image behind it, the flash would be laid out in memory and nothing would reach the
  // folder.
  if (!player.imageAttached()) return false;
  fwgen::FactoryLayout layout;
  std::string error;
  // The reserved size is the same constant that writeRegistry stores, so the layout on the flash
  // and the configuration in the registry agree. A change to one without the other would break
  // that.
  if (!fwgen::writeFactoryFlash(player.flash(), fwgen::makeFirmwareSet(settings.chip), kReservedKilobytes, layout,
                                error)) {
    std::fprintf(stderr, "rqm: the factory cannot lay out the player: %s\n", error.c_str());
    return false;
  }
  // The factory layout counts as done only when it has been written out to the image file.
  return player.flash().sync();
}

}  // namespace

int initCommand(const Args& args) {
  // An option in first place means the folder name was left out, so the usage text is shown and no
  // folder named "--os" is created.
  if (args.empty() || args[0].starts_with("--")) {
    std::fprintf(stderr, "usage: rqm init DIR [--os 98|me|nt4|2000|xp] [--size MB] [--chip 8200|8210] "
                         "[--bad-blocks N] [--seed N]\n");
    return 2;
  }
  const std::string dir = args[0];
  MachineSettings settings;
  unsigned badBlocks = 3;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Each option takes a value, so one check here serves them all, and the index then moves past
    // the value.
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "rqm init: option \"%s\" needs a value\n", option.c_str());
      return 2;
    }
    const std::string& value = args[++i];
    unsigned long long n = 0;
    if (option == "--os") {
      auto os = machine::parseOsName(value);
      // The parser knows Windows 95 as well, but a machine folder cannot be made for it, so it
      // gets the same message as an unknown name.
      if (!os || *os == machine::OsVersion::Win95) {
        std::fprintf(stderr, "rqm init: unknown OS \"%s\" (use 98, me, nt4, 2000 or xp)\n", value.c_str());
        return 2;
      }
      settings.os = *os;
    } else if (option == "--size") {
      // The limit is tested on the 64-bit number before it is narrowed: 4294967304 would otherwise
      // become 8 and pass as a valid size.
      if (!parseNumber(value, n) || n > 512 || !validPlayerSize(static_cast<unsigned>(n))) {
        std::fprintf(stderr, "rqm init: a player has 8 MB or 16 to 512 MB in steps of 16 (not \"%s\")\n",
                     value.c_str());
        return 2;
      }
      settings.megabytes = static_cast<unsigned>(n);
    } else if (option == "--chip") {
      if (!parseNumber(value, n) || (n != 8200 && n != 8210)) {
        std::fprintf(stderr, "rqm init: the chip is 8200 or 8210 (not \"%s\")\n", value.c_str());
        return 2;
      }
      settings.chip = static_cast<std::uint32_t>(n);
    } else if (option == "--bad-blocks") {
      // Zero is allowed and asks for a player with no random bad blocks.
      if (!parseNumber(value, n) || n > 64) {
        std::fprintf(stderr, "rqm init: bad blocks are 0 to 64 (not \"%s\")\n", value.c_str());
        return 2;
      }
      badBlocks = static_cast<unsigned>(n);
    } else if (option == "--seed") {
      if (!parseNumber(value, n)) {
        std::fprintf(stderr, "rqm init: the seed is a number (not \"%s\")\n", value.c_str());
        return 2;
      }
      settings.seed = n;
    } else {
      std::fprintf(stderr, "rqm init: unknown option \"%s\"\n", option.c_str());
      return 2;
    }
  }

  std::error_code ec;
  // Refusing a path that exists protects its contents, and it also means that the cleanup below
  // removes only what this run has made.
  if (std::filesystem::exists(dir, ec)) {
    std::fprintf(stderr, "rqm: %s exists already (to start over, remove it first: rm -r %s)\n", dir.c_str(),
                 dir.c_str());
    return 1;
  }
  MachineFolder folder(dir);
  // A folder half made is taken away again, so init can simply be run again.
  auto abandon = [&](const std::string& what) {
    std::fprintf(stderr, "rqm: cannot write %s\n", what.c_str());
    // An error from the removal is dropped, so the message and the exit code stay those of the
    // step that failed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 1;
  };
  std::filesystem::create_directories(folder.hostPath("C:\\WINDOWS"), ec);
  // Skipped when the first call failed, so that ec still holds the first error for the message.
  if (!ec) std::filesystem::create_directories(folder.hostPath(kInstallFolder), ec);
  if (ec) return abandon(dir + " (" + ec.message() + ")");
  if (!writeRegistry(folder, settings)) return abandon(folder.registryFile().string());
  if (!writeFirmwareFiles(folder)) return abandon(folder.hostPath(kInstallFolder).string());
  if (!writeFlash(folder, settings, badBlocks)) return abandon(folder.flashImage().string());
  // The settings come last, so a folder has its settings file only after its registry, firmware
  // and flash were written.
  if (!folder.saveSettings(settings)) return abandon(folder.settingsFile().string());
  std::printf("rqm: a Windows %s machine in %s with a %u MB player (chip %u, %u bad blocks from the factory)\n",
              std::string(machine::osName(settings.os)).c_str(), dir.c_str(), settings.megabytes,
              static_cast<unsigned>(settings.chip), badBlocks);
  return 0;
}

}  // namespace rqm
