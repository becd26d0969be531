// A machine with the system's storage drivers and helpers to attach the
// player's disk as a SCSI target under a chosen drive letter. The target
// answers a 96-byte INQUIRY with the player's vendor bytes and can be told
// to be a fixed disk or to refuse an eject.
#pragma once

#include <windows.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/disk_class.h"
#include "storage/install.h"
#include "tests/storage/memory_target.h"
#include "tests/support/machine_fixture.h"

namespace utilities_test {

using machine::OsVersion;

class PlayerTarget : public storage_test::MemoryTarget {
 public:
  explicit PlayerTarget(UCHAR port, std::uint32_t sectors = 4096)
      : MemoryTarget(sectors, storage::ScsiAddress{port, 0, 0, 0}), port_(port) {}

  bool removable = true;
  bool failEject = false;
  BYTE vendorBytes[7] = {0, 0, 0, 1, 7, 0, 64};  // INQUIRY 36-42: flag, media type, MB big-endian

  DWORD stallMs = 0;  // each command first takes this long (machine time)

  NTSTATUS execute(storage::ScsiRequest& r) override {
    if (stallMs) Sleep(stallMs);
    if (r.cdb[0] == 0x12) {
      commands.emplace_back(r.cdb.begin(), r.cdb.begin() + r.cdbLength);
      BYTE data[96] = {};
      data[0] = peripheral;
      data[1] = removable ? 0x80 : 0;
      data[4] = 91;
      std::memcpy(data + 8, vendor.data(), 8);
      std::memcpy(data + 16, product.data(), 16);
      std::memcpy(data + 32, revision.data(), 4);
      std::memcpy(data + 36, vendorBytes, sizeof vendorBytes);
      std::size_t n = std::min(r.data.size(), sizeof data);
      std::memcpy(r.data.data(), data, n);
      r.scsiStatus = 0;
      r.transferred = static_cast<ULONG>(n);
      return STATUS_SUCCESS;
    }
    if (r.cdb[0] == 0x1B && failEject && (r.cdb[4] & 0x02)) {
      commands.emplace_back(r.cdb.begin(), r.cdb.begin() + r.cdbLength);
      r.scsiStatus = storage::kScsiStatusCheckCondition;
      r.sense.fill(0);
      r.sense[0] = 0x70;
      r.sense[2] = 0x05;
      r.sense[7] = 10;
      r.sense[12] = 0x53;  // media removal prevented
      r.senseLength = 18;
      return STATUS_SUCCESS;
    }
    return MemoryTarget::execute(r);
  }
  // One adapter device per target, so that each disk has its own records.
  std::string portInstance() const override { return "RQM\\VEN_0C5D&DEV_E701\\000" + std::to_string(port_); }

 private:
  UCHAR port_;
};

class PlayerMachine : public testing_support::MachineTest {
 protected:
  explicit PlayerMachine(OsVersion os) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    storage::InstallStorageDrivers(m());
  }

  // A target named like the player's disk as the miniport presents it
  // ("TAMRRQM_", "RQM________U<unit>_D<media>"), not yet attached.
  std::shared_ptr<PlayerTarget> target(std::uint32_t sectors = 4096) {
    return std::make_shared<PlayerTarget>(storage::DiskClass::of(m()).allocatePortNumber(), sectors);
  }
  // The player's mass-storage identity ("Tamrick ", "RQM Player      ").
  std::shared_ptr<PlayerTarget> massStorageTarget(std::uint32_t sectors = 4096) {
    auto t = target(sectors);
    t->vendor = "Tamrick ";
    t->product = "RQM Player      ";
    t->revision = "1.00";
    return t;
  }
  // Attaches `t` under `letter`.
  void attach(const std::shared_ptr<PlayerTarget>& t, char letter) {
    storage::DiskClass::of(m()).setNextDriveLetter(letter);
    ASSERT_NE(storage::DiskClass::of(m()).attach(t), nullptr);
  }
  std::shared_ptr<PlayerTarget> attachPlayer(char letter, int unit = 0, int media = 0) {
    auto t = target();
    t->product = "RQM________U" + std::to_string(unit) + "_D" + std::to_string(media);
    attach(t, letter);
    return t;
  }

  // Registry records written by a test, under HKEY_LOCAL_MACHINE.
  static void regSet(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  static void regSetString(const std::string& key, const std::string& name, const std::string& value) {
    regSet(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  }
  static void regCreate(const std::string& key) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }

  machine::Trace& trace() { return m().trace(); }
  double elapsedMs(machine::Time since) { return double(m().now() - since) / machine::kTicksPerMs; }
};

}  // namespace utilities_test
