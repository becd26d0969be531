// The media operations against the simulated player's firmware, without the
// USB drivers: a CommandChannel over the player's two bulk pipes (each write
// one bulk OUT, each read whole 64-byte units of bulk IN), and a MediaHost
// that records the lock, the phases and the progress. The player's own
// bus and flash times add up on a clock of the simulated player.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "devlib/block_scan.h"
#include "devlib/media_state.h"
#include "devlib/reserved_area.h"
#include "sim/player.h"

namespace media_test {

class PlayerChannel final : public vqmp3::CommandChannel {
 public:
  explicit PlayerChannel(sim::Player& player) : player_(player) { (void)player_.setConfiguration(1, now_); }

  bool write(const BYTE* data, DWORD length) override {
    ++writes;
    const usb::UsbResult r = player_.bulkOut(sim::kBulkOutEndpoint, {data, length}, now_);
    now_ += r.duration;
    bytesOut += length;
    return r.status == usb::UsbStatus::Ack && r.length == length;
  }
  bool read(BYTE* buffer, DWORD length) override {
    ++reads;
    std::vector<BYTE> units((length + 63) / 64 * 64);
    const usb::UsbResult r = player_.bulkIn(sim::kBulkInEndpoint, units, now_);
    now_ += r.duration;
    bytesIn += units.size();
    if (r.status != usb::UsbStatus::Ack || r.length != units.size()) return false;
    std::copy(units.begin(), units.begin() + length, buffer);
    return true;
  }

  usb::DeviceTime now() const { return now_; }
  std::uint64_t writes = 0, reads = 0, bytesOut = 0, bytesIn = 0;

 private:
  sim::Player& player_;
  usb::DeviceTime now_ = 0;
};

struct PhaseCall {
  ULONG phase;
  double progress;
  bool operator==(const PhaseCall&) const = default;
};

class RecordingHost final : public vqmp3::MediaHost {
 public:
  explicit RecordingHost(sim::Player& player) : channel_(player), dcc_(player.firmware().config().dccVersion) {}

  vqmp3::CommandChannel& channel() override { return channel_; }
  DWORD dccVersion() override { return dcc_; }
  void lockDevice() override {
    ++lockDepth;
    ++locks;
  }
  void unlockDevice() override { --lockDepth; }
  bool readDeviceVersion(DWORD& version) override {
    version = 0x100;
    return deviceVersionAnswers;
  }
  bool setFormatStatus(int status) override {
    formatStatus = status;
    return formatStatusAnswers;
  }
  void setPhase(ULONG p, double progress, HANDLE) override {
    phases.push_back({p, progress});
    phase_ = p;
    percentage = progress == 0.0 ? 0.0 : std::min(percentage + progress, PROGRESS_MAX);
  }
  void addProgress(double increment) override { percentage = std::min(percentage + increment, PROGRESS_MAX); }
  void setPercentage(double value) override {
    percentage = value;
    percentages.push_back(value);
  }
  ULONG phase() override { return phase_; }
  void setCurrentPhase(ULONG p) { phase_ = p; }

  PlayerChannel& playerChannel() { return channel_; }

  int lockDepth = 0;
  int locks = 0;
  bool deviceVersionAnswers = true;
  bool formatStatusAnswers = true;
  int formatStatus = -1;
  double percentage = 0.0;
  std::vector<PhaseCall> phases;
  std::vector<double> percentages;  // each value set outright

 private:
  PlayerChannel channel_;
  DWORD dcc_;
  ULONG phase_ = 0;
};

// "TotalKiloBytesReserved" in the machine's configuration key; a negative
// value removes it.
inline void SetReservedKilobytes(long long kilobytes) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, vqmp3::PARAMS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                  &key, nullptr);
  if (kilobytes < 0) {
    RegDeleteValueA(key, vqmp3::TOTAL_KILOBYTES_RESERVED);
  } else {
    const DWORD value = static_cast<DWORD>(kilobytes);
    RegSetValueExA(key, vqmp3::TOTAL_KILOBYTES_RESERVED, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
  }
  RegCloseKey(key);
}

inline sim::PlayerConfig PlayerOf(DWORD mediaType, std::vector<std::uint32_t> factoryBad = {}) {
  sim::PlayerConfig config;
  config.flash.mediaType = mediaType;
  config.flash.factoryBadBlocks = std::move(factoryBad);
  return config;
}

// A player, a recording host and this test's own scan state.
struct Rig {
  explicit Rig(sim::PlayerConfig config) : player(std::move(config)), host(player) {}
  ~Rig() { vqmp3::FreeMediaBuffers(state); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  vqmp3::Media media() { return vqmp3::Media{host, state}; }
  sim::Flash& flash() { return player.flash(); }
  BYTE status(DWORD block) const { return state.blockStatus[block]; }

  sim::Player player;
  RecordingHost host;
  vqmp3::MediaScanState state;
};

// Firmware image files as the updaters read them from disk.
struct ImageFiles {
  std::vector<std::vector<BYTE>> contents;  // one per file, in list order
  std::vector<std::vector<BYTE>> prefixes;
  std::vector<UCHAR*> images, prefixPointers;
  std::vector<ULONG> sizes, prefixSizes;
  // The pointer and size arrays over the contents (after any change to them).
  void bind();
};
// S-record text: an S0 of memory space 1, S1 records carrying `dataBytes`
// (a multiple of 3) from `seed`, and an S9 with four version words.
std::vector<BYTE> SRecordText(std::size_t dataBytes, unsigned seed, const WORD versions[4]);
// Raw bytes followed by "Version" and four words.
std::vector<BYTE> RawImageBytes(std::size_t payload, unsigned seed, const WORD versions[4]);
// Images for the built-in list: S-record files with 3-byte prefixes, and a
// raw fourth file; file k carries versions {k + 1, 0x54, 5, 0x8B + k}.
ImageFiles BuiltInImages(std::size_t dataBytes);

// The built-in list of the 8210 player: five files, 'P' first.
_BinaryFilesInformation BuiltInFiles();

// Writes raw page bytes over the flash's page (AND, as programming does).
void ProgramRaw(sim::Flash& flash, std::uint32_t page, const sim::RawPage& raw);
// A page with the given redundant bytes 4 to 7 and 0xFF data.
void MarkPage(sim::Flash& flash, std::uint32_t page, BYTE dataStatus, BYTE blockStatus, BYTE address0, BYTE address1);
// The same on page 0 of block b.
void MarkBlock(sim::Flash& flash, std::uint32_t block, BYTE dataStatus, BYTE blockStatus, BYTE address0, BYTE address1);

}  // namespace media_test
