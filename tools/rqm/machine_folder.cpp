// The machine folder's layout and its settings file.
#include "tools/rqm/machine_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace rqm {

// Drops the first three characters without looking at the drive letter, then adds the rest piece
// by piece so the host's own separator is used: "C:\WINDOWS\SYSTEM" becomes C/WINDOWS/SYSTEM under
// the root. A path of three characters or fewer gives the drive C folder itself.
std::filesystem::path MachineFolder::hostPath(const std::string& windowsPath) const {
  std::filesystem::path path = driveC();
  std::string rest = windowsPath.size() > 3 ? windowsPath.substr(3) : std::string();  // after "C:\"
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    // Doubled and trailing backslashes leave empty pieces, which are passed over.
    if (end > start) path /= rest.substr(start, end - start);
    start = end + 1;
  }
  return path;
}

bool MachineFolder::exists() const {
  // With an error code the check does not throw; a folder that cannot be looked at counts as
  // holding no machine.
  std::error_code ec;
  return std::filesystem::is_regular_file(settingsFile(), ec);
}

bool MachineFolder::saveSettings(const MachineSettings& settings) const {
  std::ofstream out(settingsFile());
  // loadSettings refuses names it does not know, so a setting added here needs its branch there as
  // well.
  out << "; a machine kept by rqm\n"
      << "[machine]\n"
      << "os=" << machine::osName(settings.os) << "\n"
      << "seed=" << settings.seed << "\n"
      << "[player]\n"
      << "size=" << settings.megabytes << "\n"
      << "chip=" << settings.chip << "\n";
  // The flush brings a late write error to light; a file that could not be opened also gives false
  // here.
  return static_cast<bool>(out.flush());
}

std::optional<MachineSettings> MachineFolder::loadSettings(std::string& error) const {
  std::ifstream in(settingsFile());
  if (!in) {
    error = settingsFile().string() + ": cannot be read";
    return std::nullopt;
  }
  // Names absent from the file keep these defaults, and a name given twice takes its last value.
  MachineSettings settings;
  std::string line;
  int number = 0;
  auto bad = [&](const std::string& why) {
    error = settingsFile().string() + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == ';' || line[0] == '[') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) return bad("expected NAME=VALUE");
    // Nothing is trimmed: "seed = 5" yields the name "seed " and is refused.
    std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // The whole value must be digits strtoull can use, so "64MB" fails at the M. An empty value
    // would also stop at the terminator, hence the separate test.
    bool numeric = !value.empty() && *end == '\0';
    if (name == "os") {
      auto os = machine::parseOsName(value);
      if (!os) return bad("unknown OS \"" + value + "\"");
      settings.os = *os;
    } else if (name == "seed" && numeric) {
      settings.seed = n;
    } else if (name == "size" && numeric && validPlayerSize(static_cast<unsigned>(n))) {
      settings.megabytes = static_cast<unsigned>(n);
    } else if (name == "chip" && numeric && (n == 8200 || n == 8210)) {
      settings.chip = static_cast<std::uint32_t>(n);
    } else {
      // Known names with a refused value end up here too, such as "size=20", which is no multiple
      // of 16.
      return bad("bad setting \"" + line + "\"");
    }
  }
  return settings;
}

std::unique_ptr<sim::Flash> MachineFolder::loadFlash() const {
  auto flash = std::make_unique<sim::Flash>();
  if (!flash->loadImage(flashImage().string())) return nullptr;
  return flash;
}

// Expects a size that validPlayerSize accepts: 64 gives 3 + 4 = 7 and 512 gives 35. The division
// rounds down, so 40 would give 5, the same as 32.
std::uint32_t mediaTypeFor(unsigned megabytes) { return megabytes == 8 ? 3 : 3 + megabytes / 16; }

bool validPlayerSize(unsigned megabytes) {
  return megabytes == 8 || (megabytes >= 16 && megabytes <= 512 && megabytes % 16 == 0);
}

// Looks only for the settings file; whether its contents are usable shows when loadSettings reads
// it.
std::optional<MachineFolder> openMachine(const std::string& dir) {
  MachineFolder folder(dir);
  if (!folder.exists()) {
    std::fprintf(stderr, "rqm: no machine in %s (create one with: rqm init %s)\n", dir.c_str(), dir.c_str());
    return std::nullopt;
  }
  return folder;
}

}  // namespace rqm
