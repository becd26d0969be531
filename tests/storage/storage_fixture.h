// A machine with the OS's storage drivers and a USB bus; helpers to make a
// player in mass-storage mode whose flash already holds a FAT12 volume, to
// plug it in, and to open volume handles.
#pragma once

#include <windows.h>
#include <usb/bus.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/player.h"
#include "storage/disk_class.h"
#include "storage/install.h"
#include "tests/support/machine_fixture.h"

namespace storage_test {

using machine::OsVersion;

// The FAT12 volume the fixture puts on a 64 MB player: a master boot
// record, the first partition at sector 32.
inline constexpr DWORD kBootSector = 32;
inline constexpr DWORD kSectorsPerCluster = 32;
inline constexpr DWORD kFatSectors = 12;
inline constexpr DWORD kRootEntries = 256;
inline constexpr DWORD kVolumeSerial = 0x1234ABCD;

struct VolumeImage {
  std::string label = "PLAYER";  // "" leaves the root folder without a label entry
  bool partitioned = true;
  DWORD usedClusters = 0;        // marked in the FAT from cluster 2 on
};

class StorageTest : public testing_support::MachineTest {
 protected:
  explicit StorageTest(OsVersion os) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    storage::InstallStorageDrivers(m());
  }

  usb::Bus& bus() { return usb::Bus::of(m()); }

 public:
  // A mass-storage player (media type 7: 64 MB) with `image` on it, or none.
  static std::shared_ptr<sim::Player> player(const VolumeImage* image = nullptr, std::uint32_t mediaType = 7);

 protected:
  std::shared_ptr<sim::Player> plugPlayer(int port = 0, const VolumeImage* image = nullptr) {
    auto p = player(image);
    nodes_[port] = bus().plug(port, p);
    return p;
  }
  nt::pnp::DeviceNode* node(int port) { return nodes_[port]; }

  static HANDLE openVolume(char letter, DWORD access = GENERIC_READ | GENERIC_WRITE,
                           DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    std::string name = std::string("\\\\.\\") + letter + ":";
    return CreateFileA(name.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }


 public:
  // A registry key's string value under HKEY_LOCAL_MACHINE; none when the
  // key or value is missing.
  static std::optional<std::string> regString(const std::string& key, const std::string& value);
  static bool regKeyExists(const std::string& key);
  static std::vector<std::string> subkeys(const std::string& key);
  static std::vector<std::string> valueNames(const std::string& key);

 protected:

  std::map<int, nt::pnp::DeviceNode*> nodes_;
};

// The sectors of a FAT12 volume as the fixture lays it out.
std::vector<std::vector<BYTE>> volumeSectors(const VolumeImage& image, DWORD diskSectors, DWORD* first);

}  // namespace storage_test
