// rqm boot: the largest whole run the machine has today. A PC boots with
// the player's drivers installed, a player is plugged in, and a small host
// program of the machine's own drives the device library the way the
// formatters do: open, ask, scan, quick-format, close. Then the player's
// flash is inspected as the player itself sees it.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devlib/VqMp3.h"
#include "drivers/install.h"
#include "platform/machine/machine.h"
#include "sim/inspect.h"
#include "sim/player.h"
#include "tools/rqm/commands.h"
#include "tools/rqm/machine_folder.h"
#include "usb/bus.h"
#include "win32/registry.h"

namespace rqm {

namespace {

// Indexed by the phase number the device library reports, 0 to 10; progressPoller prints "?" for a
// number beyond the table.
const char* const kPhaseNames[] = {"Idle",          "Initialising",     "Block scan", "System-area erase",
                                   "System markers", "Firmware",         "(unused)",   "Logical format",
                                   "Block erase",    "Closing device",   "Complete"};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  // Longer text is cut to 255 characters, as vsnprintf keeps within the buffer and ends it with a
  // null.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

// Shows each phase and the percentage as the formatters' progress threads
// poll them.
volatile LONG formatting = 1;
DWORD WINAPI progressPoller(LPVOID) {
  // These start at values no real report has, so the first poll is shown. After that a line
  // appears only when the phase or the tens of the percentage change: 41 and 49 percent both give
  // 4 and share one line.
  ULONG shownPhase = ~0u;
  int shownTenth = -1;
  // An atomic read: the exchange stores 0 only where 0 already stands, so the flag is left as it
  // was.
  while (InterlockedCompareExchange(&formatting, 0, 0)) {
    double percentage = 0;
    ULONG phase = 0;
    VqMp3GetProgress(&percentage, &phase);
    int tenth = static_cast<int>(percentage / 10);
    if (phase != shownPhase || tenth != shownTenth) {
      say("progress: %-18s %3.0f%%\n", phase < 11 ? kPhaseNames[phase] : "?", percentage);
      shownPhase = phase;
      shownTenth = tenth;
    }
    Sleep(100);
  }
  return 0;
}

// Runs as the main function of quickformat.exe inside the machine. Its exit code is 1 when no
// player opens, 2 when the scan or the format fails and 0 on success.
int quickFormatMain(HINSTANCE, const std::string&) {
  if (!VqMp3OpenDriver(DEVICE_STATUS_PLAYER)) {
    say("quickformat: no player found\n");
    return 1;
  }
  ULONG version = 0;
  VqMp3GetDeviceVersion(&version);
  ULONG types[2] = {0, 0};
  ULONG errors[2] = {0, 0};
  VqMp3GetFlashSizes(types, errors);
  say("quickformat: chip model %lu, device version %04lx, media type %lu\n",
      static_cast<unsigned long>(VqMp3GetChipId(1)), static_cast<unsigned long>(version),
      static_cast<unsigned long>(types[0]));

  // The scan and the format keep this thread busy until they return, so progress is shown from a
  // second one.
  HANDLE poller = CreateThread(nullptr, 0, progressPoller, nullptr, 0, nullptr);
  _BinaryFilesInformation files{};
  VqMp3SetPhase(PHASE_INITIALISING, 0.0, nullptr);
  // The format starts only after a successful block scan, and status keeps the first failure for
  // the final message and the exit code.
  PROGRAM_MEDIA_STATUS status = VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr);
  if (status == PROGRAM_MEDIA_SUCCESS) status = VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr);
  VqMp3SetPhase(status == PROGRAM_MEDIA_SUCCESS ? PHASE_COMPLETE : PHASE_IDLE, status == PROGRAM_MEDIA_SUCCESS ? 100.0 : 0.0, nullptr);
  // The poller wakes about every 100 ms, so this pause lets it show the closing phase before the
  // flag stops it.
  Sleep(300);
  InterlockedExchange(&formatting, 0);
  // The poller calls into the device library, so it must have ended before the device memory is
  // freed and the driver closed.
  WaitForSingleObject(poller, INFINITE);
  CloseHandle(poller);
  VqMp3FreeMemoryDevice(0);
  VqMp3CloseDriver();
  say("quickformat: %s (status %d)\n", status == PROGRAM_MEDIA_SUCCESS ? "format complete" : "format failed",
      static_cast<int>(status));
  return status == PROGRAM_MEDIA_SUCCESS ? 0 : 2;
}

// Opens the key, or creates it when it is missing, and replaces the value; the results of the
// registry calls are not passed on.
void setReservedKilobytes(DWORD kilobytes) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params", 0, nullptr,
                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExA(key, "TotalKiloBytesReserved", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kilobytes),
                 sizeof kilobytes);
  RegCloseKey(key);
}

// What is on the flash, read the way the player maps it.
void inspect(sim::Player& player) {
  auto kinds = sim::FlashInspector(player.flash()).blocksByKind();
  // Asks count() first, because indexing the map with a missing kind would add an empty entry.
  auto count = [&](sim::BlockKind k) { return kinds.count(k) ? kinds[k].size() : std::size_t{0}; };
  std::printf("player: %u blocks: %zu logical, %zu free, %zu system, %zu bad, CIS at block %d\n",
              player.flash().blockCount(), count(sim::BlockKind::Logical), count(sim::BlockKind::Free),
              count(sim::BlockKind::System), count(sim::BlockKind::Bad),
              count(sim::BlockKind::Cis) ? static_cast<int>(kinds[sim::BlockKind::Cis].front()) : -1);
  sim::LogicalMap map(player.flash());
  std::uint8_t mbr[512], boot[512];
  sim::SimTime time = 0;
  if (map.readSector(0, std::span<std::uint8_t, 512>(mbr, 512), time) != sim::LogicalMap::Result::Ok) {
    std::printf("player: the logical disk cannot be read\n");
    return;
  }
  // The first partition entry's start sector, lowest byte first: 20 00 00 00 gives sector 32. The
  // top byte is widened to unsigned before its shift, since a value of 80 hex or more would not
  // fit a signed int.
  std::uint32_t start = mbr[0x1C6] | mbr[0x1C7] << 8 | mbr[0x1C8] << 16 | static_cast<std::uint32_t>(mbr[0x1C9]) << 24;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA ||
      map.readSector(start, std::span<std::uint8_t, 512>(boot, 512), time) != sim::LogicalMap::Result::Ok) {
    std::printf("player: no partition on the logical disk\n");
    return;
  }
  // The boot sector's text fields have fixed widths and no terminating null, so the precisions
  // keep printf inside each one. The offsets 43 and 54 are those of a FAT12 or FAT16 boot sector.
  std::printf("player: partition type %02X from sector %u; boot sector OEM \"%.8s\", label \"%.11s\", \"%.8s\"\n",
              mbr[0x1C2], start, boot + 3, boot + 43, boot + 54);
}

}  // namespace

// Options apply from left to right, so a later one overrides what an earlier one set: --os after
// --machine changes the system but keeps the folder's flash and registry. Bad arguments return 2,
// and failures after that return 1.
int bootCommand(const Args& args) {
  machine::Machine::Options options;
  unsigned megabytes = 64;
  std::string flashImage, registryFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option that is last and lacks its value fails this test and ends up in the unknown-option
    // branch.
    if (args[i] == "--machine" && i + 1 < args.size()) {
      // The folder's machine and player; the player's flash is kept there.
      auto folder = openMachine(args[++i]);
      if (!folder) return 1;
      std::string error;
      auto settings = folder->loadSettings(error);
      if (!settings) {
        std::fprintf(stderr, "rqm: %s\n", error.c_str());
        return 1;
      }
      options.os = settings->os;
      options.seed = settings->seed;
      megabytes = settings->megabytes;
      flashImage = folder->flashImage().string();
      registryFile = folder->registryFile().string();
    } else if (args[i] == "--os" && i + 1 < args.size()) {
      auto os = machine::parseOsName(args[++i]);
      if (!os) {
        std::fprintf(stderr, "rqm: unknown OS \"%s\" (use 95, 98, me, nt4, 2000 or xp)\n", args[i].c_str());
        return 2;
      }
      options.os = *os;
    } else if (args[i] == "--seed" && i + 1 < args.size()) {
      options.seed = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (args[i] == "--size" && i + 1 < args.size()) {
      megabytes = static_cast<unsigned>(std::strtoul(args[++i].c_str(), nullptr, 10));
      // Sizes must fit the media type formula below, which has one step per 16 MB and a separate
      // case for 8 MB.
      if (megabytes != 8 && (megabytes < 16 || megabytes > 512 || megabytes % 16 != 0)) {
        std::fprintf(stderr, "rqm: a player has 8 MB or 16 to 512 MB in steps of 16 (not %u)\n", megabytes);
        return 2;
      }
    } else {
      std::fprintf(stderr, "rqm boot: unknown option \"%s\"\n", args[i].c_str());
      return 2;
    }
  }
  machine::Machine m(options);
  // The listener reads the machine's own clock, so the times shown are machine time and not the
  // host's.
  m.trace().setListener([&m](const std::string& line) {
    std::printf("[%9.3f s] %s\n", static_cast<double>(m.now()) / machine::kTicksPerSecond, line.c_str());
  });
  std::printf("machine: Windows %s, seed %llu; a %u MB player on USB port 0\n",
              std::string(machine::osName(options.os)).c_str(), static_cast<unsigned long long>(options.seed),
              megabytes);
  // Loaded before the drivers are installed and the reserved size is set, so the 512 written below
  // stands over a value from the file. The registry is not saved back at the end of the run.
  if (!registryFile.empty()) {
    try {
      win32::registry::loadFile(registryFile);
    } catch (const win32::registry::FileError& e) {
      std::fprintf(stderr, "rqm: %s\n", e.what());
      return 1;
    }
  }
  drivers::InstallPlayerDrivers(m);
  setReservedKilobytes(512);
  sim::PlayerConfig config;
  // 8 MB gives media type 3, 16 MB gives 4, 64 MB gives 7 and 512 MB gives 35.
  config.flash.mediaType = megabytes == 8 ? 3 : 3 + megabytes / 16;
  config.flash.seed = options.seed + 1;
  config.flash.randomBadBlocks = 3;
  config.flashImage = flashImage;
  auto player = std::make_shared<sim::Player>(config);
  // The player has to be on the bus before the program starts, because opening it is the first
  // thing quickFormatMain does and a failure there ends the program.
  if (!usb::Bus::of(m).plug(0, player)) {
    std::fprintf(stderr, "rqm: the player could not be plugged in\n");
    return 1;
  }
  win32::registerProgram("quickformat.exe", quickFormatMain);
  PROCESS_INFORMATION pi{};
  // An array and not a literal, because CreateProcessA takes a pointer to writable text.
  char commandLine[] = "\"C:\\WINDOWS\\quickformat.exe\"";
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
    std::fprintf(stderr, "rqm: could not start quickformat.exe (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::printf("machine: quickformat.exe ended with exit code %lu after %.3f s of machine time\n",
              static_cast<unsigned long>(code), static_cast<double>(m.now()) / machine::kTicksPerSecond);
  // Runs after a failed format too, so the state it left on the flash can be seen.
  inspect(*player);
  // Only a run with a machine folder has an image to keep; the format's changes are written out to
  // it here.
  if (!flashImage.empty() && !player->flash().sync()) {
    std::fprintf(stderr, "rqm: cannot write %s\n", flashImage.c_str());
    return 1;
  }
  // The program's codes 1 and 2 both become 1, since 2 means bad arguments for this command.
  return code == 0 ? 0 : 1;
}

}  // namespace rqm
