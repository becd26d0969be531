// Quick and full format of simulated players through the whole stack
// (VqMp3's exports, Win32 device I/O, the kernel, the player-mode driver,
// the USB bus, the player): machine time against the protocol's lower
// bound, and the host CPU time spent per second of machine time.
//
// The lower bound counts the exchanges the format cannot do without, each
// at the simulated bus's cost (per transfer overhead, bytes at the bulk
// rate, the firmware's decode of each OUT payload) plus the flash's busy
// time: the scan's block-information reads, one erase per block of zone 0
// (and of the data area for a full format), the CIS erase and page, and one
// page write and one raw-page read-back per sector of the system area.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <ctime>
#include <memory>

#include "devlib/VqMp3.h"
#include "devlib/block_scan.h"
#include "devlib/capacity_layout.h"
#include "devlib/logical_format.h"
#include "devlib/nand_format.h"
#include "devlib/system_area.h"
#include "drivers/install.h"
#include "platform/machine/machine.h"
#include "sim/player.h"
#include "tests/devlib/sim_media.h"
#include "usb/bus.h"

namespace {

using sim::SimTime;

constexpr char kParams[] = "SOFTWARE\\Tamrick\\Tamrick RQM Player\\Params";

void ConfigureReservedArea(DWORD kilobytes) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  RegSetValueExA(key, "TotalKiloBytesReserved", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kilobytes),
                 sizeof kilobytes);
  RegCloseKey(key);
}

_BinaryFilesInformation FileList() {
  _BinaryFilesInformation files{};
  files.fileCount = 5;
  const BYTE tags[] = {'P', 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    files.fileTag[i] = tags[i];
    files.formatType[i] = i == 3 ? 0 : 1;
  }
  files.bootManagerFileNumber = 1;
  return files;
}

// The lower bound of one exchange pattern on the simulated bus and flash.
struct Bound {
  sim::UsbTiming usb;
  sim::FlashTiming flash;
  SimTime total = 0;

  SimTime wire(std::uint64_t bytes) const {
    return usb.transferOverhead + (bytes * sim::kSecond + usb.bulkBytesPerSecond - 1) / usb.bulkBytesPerSecond;
  }
  void out(std::uint64_t bytes, std::uint64_t count = 1) { total += count * (wire(bytes) + usb.commandDecode); }
  void in(std::uint64_t bytes, std::uint64_t count = 1) { total += count * wire((bytes + 63) / 64 * 64); }
  void busy(SimTime t, std::uint64_t count = 1) { total += count * t; }
};

SimTime LowerBound(DWORD mediaType, bool full) {
  const vqmp3::MediaGeometry& g = vqmp3::MediaGeometryTable[mediaType];
  const vqmp3::CapacityLayout& l = vqmp3::CapacityLayoutTable[mediaType];
  const std::uint64_t n = g.physicalBlocks, zone = vqmp3::PHYSICAL_BLOCKS_PER_ZONE;
  Bound b;
  // Scan: 256 blocks a command, six bytes a block.
  const std::uint64_t batches = (n + 255) / 256;
  b.out(24, batches);
  b.in(256 * 6, batches);
  b.busy(b.flash.redundantRead, n);
  // Zone 0 but the CIS, then the CIS itself: erase, one data page.
  b.out(15, zone);
  b.in(6, zone);
  b.busy(b.flash.blockErase, zone);
  b.out(15);
  b.out(vqmp3::RAW_PAGE_BYTES);
  b.busy(b.flash.pageProgram);
  // Each sector of the system area: written, then read back raw.
  const std::uint64_t sectors = l.lastSector + 1;
  b.out(15, sectors);
  b.out(vqmp3::RAW_PAGE_BYTES, sectors);
  b.busy(b.flash.pageProgram, sectors);
  b.out(21, sectors);
  b.in(vqmp3::RAW_PAGE_BYTES, sectors);
  b.busy(b.flash.pageRead, sectors);
  if (full) {
    b.out(15, n - zone);
    b.in(6, n - zone);
    b.busy(b.flash.blockErase, n - zone);
  }
  return b.total;
}

void Format(benchmark::State& state) {
  const auto mediaType = static_cast<DWORD>(state.range(0));
  const bool full = state.range(1) != 0;
  double machineSeconds = 0, cpuSeconds = 0;
  for (auto _ : state) {
    machine::Machine machine(machine::Machine::Options{0, machine::OsVersion::Win98, false});
    drivers::InstallPlayerDrivers(machine);
    ConfigureReservedArea(1000);
    sim::PlayerConfig config;
    config.flash.mediaType = mediaType;
    auto player = std::make_shared<sim::Player>(config);
    if (!usb::Bus::of(machine).plug(0, player) || !VqMp3OpenDriver(DEVICE_STATUS_PLAYER)) {
      state.SkipWithError("the player did not open");
      return;
    }
    ULONG types[2] = {0, 0}, errors[2] = {0, 0};
    _BinaryFilesInformation files = FileList();
    VqMp3GetFlashSizes(types, errors);
    const machine::Time start = machine.now();
    const std::clock_t cpuStart = std::clock();
    VqMp3SetPhase(PHASE_INITIALISING, 0.0, nullptr);
    bool ok = VqMp3BuildBlockStatus(types, 0, 0, &files, nullptr) == PROGRAM_MEDIA_SUCCESS &&
              VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr) == PROGRAM_MEDIA_SUCCESS;
    if (ok && full) ok = VqMp3FatEraseDataArea(types, 0, nullptr) == PROGRAM_MEDIA_SUCCESS;
    cpuSeconds += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    machineSeconds += static_cast<double>(machine.now() - start) / sim::kSecond;
    VqMp3FreeMemoryDevice(0);
    VqMp3CloseDriver();
    if (!ok) {
      state.SkipWithError("the format failed");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double bound = static_cast<double>(LowerBound(mediaType, full)) / sim::kSecond;
  state.counters["machine_s"] = machineSeconds / runs;
  state.counters["bound_s"] = bound;
  state.counters["machine/bound"] = machineSeconds / runs / bound;
  state.counters["host_cpu_s"] = cpuSeconds / runs;
  state.counters["cpu/machine_%"] = 100.0 * cpuSeconds / machineSeconds;
}
// 64 MB and 512 MB players, quick (0) and full (1) format.
BENCHMARK(Format)
    ->ArgsProduct({{7, 35}, {0, 1}})
    ->ArgNames({"type", "full"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same operations over the player's bulk pipes directly (the test
// adapter, no drivers or kernel): the host CPU that VqMp3's own code and
// the simulated player take, without the machine's thread hand-offs.
void FormatOverBulkPipes(benchmark::State& state) {
  const auto mediaType = static_cast<DWORD>(state.range(0));
  const bool full = state.range(1) != 0;
  double machineSeconds = 0, cpuSeconds = 0;
  for (auto _ : state) {
    machine::Machine machine(machine::Machine::Options{0, machine::OsVersion::Win98, false});
    ConfigureReservedArea(1000);
    media_test::Rig rig(media_test::PlayerOf(mediaType));
    ULONG types[1] = {mediaType};
    _BinaryFilesInformation files = FileList();
    const std::clock_t cpuStart = std::clock();
    rig.host.setCurrentPhase(PHASE_INITIALISING);
    bool ok = vqmp3::BuildBlockStatus(rig.media(), types, 0, &files, nullptr) == PROGRAM_MEDIA_SUCCESS &&
              vqmp3::QuickFormatVqmp(rig.media(), types, 0, 1, nullptr) == PROGRAM_MEDIA_SUCCESS;
    if (ok && full) ok = vqmp3::FatEraseDataArea(rig.media(), types, 0, nullptr) == PROGRAM_MEDIA_SUCCESS;
    cpuSeconds += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    machineSeconds += static_cast<double>(rig.host.playerChannel().now()) / sim::kSecond;
    if (!ok) {
      state.SkipWithError("the format failed");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double bound = static_cast<double>(LowerBound(mediaType, full)) / sim::kSecond;
  state.counters["machine_s"] = machineSeconds / runs;
  state.counters["machine/bound"] = machineSeconds / runs / bound;
  state.counters["host_cpu_s"] = cpuSeconds / runs;
  state.counters["cpu/machine_%"] = 100.0 * cpuSeconds / machineSeconds;
}
BENCHMARK(FormatOverBulkPipes)
    ->ArgsProduct({{7, 35}, {0, 1}})
    ->ArgNames({"type", "full"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
