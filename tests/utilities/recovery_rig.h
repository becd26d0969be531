// A machine for the recovery download: the player's drivers, a player in
// recovery mode behind a recorder of its bulk writes, the configuration key
// with a firmware file list, an install folder on drive C holding S-record
// files, and "recoverytest.exe", a small program that runs the download
// object, the block writer or the dialog and reports through its exit code.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/player.h"
#include "tests/support/machine_fixture.h"

namespace recovery_test {

using Bytes = std::vector<std::uint8_t>;

// Exit code of recoverytest.exe: the program's result in the low byte, then
// flags of the process's recovery state.
inline constexpr DWORD kSucceeded = 1;  // "download", "blocks": the result
inline constexpr DWORD kDownloadDone = 1u << 8;
inline constexpr DWORD kDriverUp = 1u << 9;
inline DWORD percentOf(DWORD code) { return code >> 16; }

// One bulk OUT transfer as the device saw it.
struct Write {
  machine::Time start;
  machine::Time end;
  std::size_t bytes;
};

// The player as the bus sees it, every bulk OUT noted on the way.
class RecordingDevice final : public usb::UsbDevice {
 public:
  explicit RecordingDevice(std::shared_ptr<sim::Player> player) : player_(std::move(player)) {}

  std::vector<std::uint8_t> deviceDescriptor() const override { return player_->deviceDescriptor(); }
  std::vector<std::uint8_t> configurationDescriptor() const override { return player_->configurationDescriptor(); }
  std::vector<std::string> hardwareIds() const override { return player_->hardwareIds(); }
  std::vector<std::string> compatibleIds() const override { return player_->compatibleIds(); }
  usb::UsbResult control(const usb::SetupPacket& s, std::span<std::uint8_t> d, usb::DeviceTime now) override {
    return player_->control(s, d, now);
  }
  usb::UsbResult setConfiguration(std::uint8_t v, usb::DeviceTime now) override {
    return player_->setConfiguration(v, now);
  }
  usb::UsbResult bulkOut(std::uint8_t ep, std::span<const std::uint8_t> data, usb::DeviceTime now) override {
    usb::UsbResult r = player_->bulkOut(ep, data, now);
    if (r.status == usb::UsbStatus::Ack) writes.push_back({now, now + r.duration, data.size()});
    return r;
  }
  usb::UsbResult bulkIn(std::uint8_t ep, std::span<std::uint8_t> buffer, usb::DeviceTime now) override {
    return player_->bulkIn(ep, buffer, now);
  }
  usb::UsbResult resetPort(usb::DeviceTime now) override { return player_->resetPort(now); }
  bool isPlugged() const override { return player_->isPlugged(); }
  usb::DeviceTime plannedUnplugTime() const override { return player_->plannedUnplugTime(); }
  void unplug() override { player_->unplug(); }
  void setUnplugHandler(std::function<void()> h) override { player_->setUnplugHandler(std::move(h)); }
  void setReconnectHandler(std::function<void(usb::DeviceTime)> h) override {
    player_->setReconnectHandler(std::move(h));
  }
  void reconnect(usb::DeviceTime now) override { player_->reconnect(now); }

  std::vector<Write> writes;

 private:
  std::shared_ptr<sim::Player> player_;
};

// An S-record file: an S0 naming memory space 1, S1 records of `wordsPerRecord`
// words each, an S9. The words are made up but differ.
struct SRecordFile {
  std::string text;
  // The section stream a downloader sends for it, end marker included, with
  // byte 5 of each section header as the work buffer held it.
  Bytes body;
};
SRecordFile MakeSRecordFile(std::size_t records, std::size_t wordsPerRecord = 8, std::uint16_t firstAddress = 0x0100);
// Its packed length: 9 header bytes, the body.
inline std::size_t PackedLength(const SRecordFile& f) { return 9 + f.body.size(); }

// A player whose chip waits in recovery mode, back in player mode 20 s after
// an accepted image.
sim::PlayerConfig RecoveryPlayer(ULONG chipModel = 8210);

class RecoveryRig : public testing_support::MachineTest {
 protected:
  static constexpr const char* kInstallFolder = "C:\\Program Files\\Tamrick\\RQM";

  void SetUp() override;
  void TearDown() override;

  // The machine's system and drivers, a player in recovery mode (chip 8210
  // unless set) plugged into port 0 unless `plugNow` is false.
  void prepare(machine::OsVersion os, sim::PlayerConfig config = RecoveryPlayer(), bool plugNow = true);
  void plug();

  // The "\8210" (or "\8200") list: `names` in order, recovery file `recoveryNumber`.
  void setFileList(const std::vector<std::string>& names, DWORD recoveryNumber, ULONG chipModel = 8210);
  void setInstallFolder(const std::string& folder);
  // A file in the install folder (or at `path` on drive C when it starts with "C:\").
  void writeFile(const std::string& name, const std::string& contents);

  // Starts recoverytest.exe with `commandLine`; waitExit waits for its end.
  HANDLE start(const std::string& commandLine);
  DWORD waitExit(HANDLE process);
  DWORD run(const std::string& commandLine) { return waitExit(start(commandLine)); }

  std::shared_ptr<sim::Player> player;
  std::shared_ptr<RecordingDevice> device;
  std::filesystem::path root;
};

// Machine time at which "blocks" began writing.
machine::Time& BlocksStarted();

}  // namespace recovery_test
