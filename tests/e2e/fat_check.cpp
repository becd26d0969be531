/*
 * Copies the first partition of a simulated flash into an image file on the host and runs shell
 * commands on it. Problems come back as text, with an empty string for success. The image must be
 * written before a tool is run on it; the tool's output can then go through the findings filter,
 * which keeps the lines it does not know.
 */
#include "tests/e2e/fat_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "sim/inspect.h"

namespace e2e {

std::string MissingFatTools() {
  if (std::system("command -v fsck.fat >/dev/null 2>&1") != 0) return "fsck.fat (dosfstools) is not installed";
  if (std::system("command -v mdir >/dev/null 2>&1") != 0) return "mdir (mtools) is not installed";
  return {};
}

std::string WritePartitionImage(sim::Flash& flash, const std::string& path) {
  sim::LogicalMap map(flash);
  std::vector<std::uint8_t> sector(512);
  sim::SimTime time = 0;
  auto read = [&](std::uint32_t s) {
    return map.readSector(s, std::span<std::uint8_t, 512>(sector.data(), 512), time) == sim::LogicalMap::Result::Ok;
  };
  if (!read(0)) return "the master boot record does not read";
  auto word = [&](int at) {
    return std::uint32_t{sector[at]} | std::uint32_t{sector[at + 1]} << 8 | std::uint32_t{sector[at + 2]} << 16 |
           std::uint32_t{sector[at + 3]} << 24;
  };
  // The first partition entry starts at byte 446: its start sector lies 8 bytes in (454), its
  // length 12 bytes in (458). Both are copied out here because the loop below reuses the sector
  // buffer.
  const std::uint32_t first = word(454), count = word(458);
  if (count == 0) return "the partition entry is empty";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint32_t s = first; s < first + count; ++s) {
    if (!read(s)) return "sector " + std::to_string(s) + " does not read";
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
  return out ? std::string{} : "cannot write " + path;
}

ToolRun RunTool(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  run.code = ::pclose(pipe);
  return run;
}

std::string FsckFindings(const std::string& output) {
  // The shell's label goes to the root folder only, as on the platform.
  static const char* const known[] = {"fsck.fat ", "Leaving filesystem unchanged.", "/", "Volume label '",
                                      "  Auto-copying volume label from root directory to boot sector."};
  std::string findings;
  std::size_t at = 0;
  while (at < output.size()) {
    // Without a final newline find returns npos; min turns that into the end of the text, and the
    // loop stops.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    bool isKnown = false;
    // A prefix match: "/" covers the summary line, which starts with the image's path, so that
    // path must be absolute.
    for (const char* k : known) isKnown = isKnown || line.rfind(k, 0) == 0;
    if (!isKnown) findings += line + "\n";
  }
  return findings;
}

}  // namespace e2e
