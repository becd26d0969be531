/*
 * Builds a small FAT12 disk image in memory, writes it into a simulated player's flash, and reads
 * the registry back for the tests. StorageTest::player() asks the flash map for its capacity, has
 * volumeSectors() lay out the sectors, joins and pads them, and writes them before the player is
 * plugged in. The registry helpers each open a key under HKEY_LOCAL_MACHINE, read it and close it,
 * and turn failure into an empty result.
 */
#include "tests/storage/storage_fixture.h"

#include <cstring>

#include "sim/inspect.h"

namespace storage_test {

namespace {

// Low byte first, as FAT and partition tables want it. Bits above 16 are dropped, which put32
// relies on for its lower half.
void put16(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void put32(BYTE* p, DWORD v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

}  // namespace

// Returns only the sectors before the data area: boot sector, two FATs and root folder, 1 + 2 * 12
// + 16 = 41. A partitioned image has 32 more in front, 73 in all.
std::vector<std::vector<BYTE>> volumeSectors(const VolumeImage& image, DWORD diskSectors, DWORD* first) {
  const DWORD boot = image.partitioned ? kBootSector : 0;
  const DWORD rootSectors = kRootEntries * 32 / 512;
  const DWORD count = 1 + 2 * kFatSectors + rootSectors;
  std::vector<std::vector<BYTE>> s(boot + count, std::vector<BYTE>(512, 0));
  if (image.partitioned) {
    BYTE* mbr = s[0].data();
    mbr[446] = 0x80;
    mbr[446 + 4] = 0x01;  // FAT12
    // The partition starts at sector 32 and takes the rest of the disk. The boot sector below
    // repeats both numbers, so they must change together.
    put32(mbr + 446 + 8, boot);
    put32(mbr + 446 + 12, diskSectors - boot);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
  }
  BYTE* b = s[boot].data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "MSWIN4.1", 8);
  put16(b + 11, 512);
  b[13] = kSectorsPerCluster;
  put16(b + 14, 1);
  b[16] = 2;
  put16(b + 17, kRootEntries);
  // A zero 16-bit sector count sends readers to the 32-bit count at offset 32.
  put16(b + 19, 0);
  b[21] = 0xF8;
  put16(b + 22, kFatSectors);
  put32(b + 28, boot);
  put32(b + 32, diskSectors - boot);
  b[38] = 0x29;
  put32(b + 39, kVolumeSerial);
  std::string label = image.label.empty() ? "NO NAME" : image.label;
  // The field is exactly 11 bytes: shorter labels are padded with spaces, longer ones cut.
  label.resize(11, ' ');
  std::memcpy(b + 43, label.data(), 11);
  std::memcpy(b + 54, "FAT12   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  for (DWORD f = 0; f < 2; ++f) {
    BYTE* fat = s[boot + 1 + f * kFatSectors].data();
    fat[0] = 0xF8;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    // Used clusters from 2 on, each the end of its own chain (0xFFF).
    for (DWORD c = 2; c < 2 + image.usedClusters; ++c) {
      // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits
      // of the pair; cluster 3 starts at byte 4 and takes the high 12. OR keeps the neighbour's
      // half.
      DWORD at = c * 3 / 2;
      DWORD sector = at / 512;
      BYTE* fs = s[boot + 1 + f * kFatSectors + sector].data();
      WORD pair = static_cast<WORD>(fs[at % 512] | fs[(at + 1) % 512] << 8);
      pair = (c & 1) ? static_cast<WORD>(pair | 0xFFF0) : static_cast<WORD>(pair | 0x0FFF);
      fs[at % 512] = static_cast<BYTE>(pair);
      fs[(at + 1) % 512] = static_cast<BYTE>(pair >> 8);
    }
  }
  if (!image.label.empty()) {
    // The root folder follows the second FAT, and attribute 0x08 marks its first entry as the
    // volume label.
    BYTE* root = s[boot + 1 + 2 * kFatSectors].data();
    std::memcpy(root, label.data(), 11);
    root[11] = 0x08;
  }
  *first = 0;
  return s;
}

std::shared_ptr<sim::Player> StorageTest::player(const VolumeImage* image, std::uint32_t mediaType) {
  sim::PlayerConfig config;
  config.mode = sim::PlayerMode::Player;
  config.flash.mediaType = mediaType;
  auto p = std::make_shared<sim::Player>(config);
  if (image) {
    sim::LogicalMap map(p->flash());
    DWORD first = 0;
    auto sectors = volumeSectors(*image, map.capacitySectors(), &first);
    std::vector<std::uint8_t> all;
    for (auto& s : sectors) all.insert(all.end(), s.begin(), s.end());
    // Whole blocks of 32 sectors, as the map writes them.
    all.resize((all.size() + 32 * 512 - 1) / (32 * 512) * (32 * 512), 0);
    sim::SimTime time = 0;
    // After padding, the 73 sectors of a partitioned image have become 96, and the 41 of a plain
    // one 64.
    EXPECT_EQ(map.writeSectors(first, all, time), sim::LogicalMap::Result::Ok);
  }
  p->plugIn(sim::PlayerMode::MassStorage);
  return p;
}

// Values over 511 bytes count as missing. The type is not checked, and only NULs at the end are
// removed, so a multi-string keeps its inner ones.
std::optional<std::string> StorageTest::regString(const std::string& key, const std::string& value) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
  char data[512] = {};
  DWORD size = sizeof data - 1, type = 0;
  LONG r = RegQueryValueExA(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return std::nullopt;
  std::string s(data, size);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

bool StorageTest::regKeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// A missing key and a key without subkeys both give an empty list; regKeyExists() tells them
// apart.
std::vector<std::string> StorageTest::subkeys(const std::string& key) {
  std::vector<std::string> out;
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  char name[260];
  for (DWORD i = 0; RegEnumKeyA(h, i, name, sizeof name) == ERROR_SUCCESS; ++i) out.push_back(name);
  RegCloseKey(h);
  return out;
}

std::vector<std::string> StorageTest::valueNames(const std::string& key) {
  std::vector<std::string> out;
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  char name[260];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the name's length, so it must be set again for each value.
    DWORD size = sizeof name;
    if (RegEnumValueA(h, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.push_back(name);
  }
  RegCloseKey(h);
  return out;
}

}  // namespace storage_test
