#include "devlib/mmc_format.h"

#include <algorithm>
#include <cstring>

namespace vqmp3 {

namespace {

constexpr DWORD kSectorBytes = 512;
constexpr DWORD kReservedSectors = 1;
constexpr BYTE kMediaFixed = 0xF8;

constexpr DWORD CeilDiv(DWORD a, DWORD b) { return a / b + (a % b != 0); }

// FAT bytes for `entries` entries.
constexpr DWORD FatBytes(bool fat16, DWORD entries) { return fat16 ? entries * 2 : CeilDiv(entries * 3, 2); }

DWORD DataClusters(DWORD volumeSectors, DWORD fatSectors) {
  const DWORD system = kReservedSectors + 2 * fatSectors + MMC_FAT_ROOT_SECTORS;
  return volumeSectors > system ? (volumeSectors - system) / MMC_FAT_SECTORS_PER_CLUSTER : 0;
}

MmcFatLayout Layout(bool fat16, DWORD volumeSectors) {
  MmcFatLayout layout{fat16, volumeSectors, 0, 0};
  // One entry per cluster of the whole volume: more than the data area has,
  // but short of the two reserved entries, so grown by a sector when the
  // data clusters and the two do not fit.
  layout.fatSectors = CeilDiv(FatBytes(fat16, CeilDiv(volumeSectors, MMC_FAT_SECTORS_PER_CLUSTER)), kSectorBytes);
  layout.clusters = DataClusters(volumeSectors, layout.fatSectors);
  if (FatBytes(fat16, layout.clusters + 2) > layout.fatSectors * kSectorBytes) {
    ++layout.fatSectors;
    layout.clusters = DataClusters(volumeSectors, layout.fatSectors);
  }
  return layout;
}

void Put16(std::span<BYTE, 512> s, std::size_t at, DWORD v) {
  s[at] = static_cast<BYTE>(v);
  s[at + 1] = static_cast<BYTE>(v >> 8);
}

void Put32(std::span<BYTE, 512> s, std::size_t at, DWORD v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<BYTE>(v >> (8 * i));
}

void Signature(std::span<BYTE, 512> s) {
  s[510] = 0x55;
  s[511] = 0xAA;
}

}  // namespace

std::optional<MmcFatLayout> PlanMmcFat(DWORD cardSectors) {
  if (cardSectors <= MMC_FAT_PARTITION_START) return std::nullopt;
  const DWORD volume = cardSectors - MMC_FAT_PARTITION_START;
  const MmcFatLayout fat12 = Layout(false, volume);
  if (fat12.clusters == 0) return std::nullopt;
  if (fat12.clusters <= FAT12_MAX_CLUSTERS) return fat12;
  const MmcFatLayout fat16 = Layout(true, volume);
  if (fat16.clusters > FAT16_MAX_CLUSTERS) return std::nullopt;
  if (fat16.clusters > FAT12_MAX_CLUSTERS) return fat16;
  // FAT16's larger FATs leave too few clusters: FAT12 at its largest.
  const DWORD fatSectors = CeilDiv(FatBytes(false, FAT12_MAX_CLUSTERS + 2), kSectorBytes);
  return Layout(false, kReservedSectors + 2 * fatSectors + MMC_FAT_ROOT_SECTORS +
                           FAT12_MAX_CLUSTERS * MMC_FAT_SECTORS_PER_CLUSTER);
}

void BuildMmcMasterBootRecord(const MmcFatLayout& layout, std::span<BYTE, 512> s) {
  std::fill(s.begin(), s.end(), BYTE{0});
  s[446] = 0x80;  // active
  s[450] = layout.fat16 ? PARTITION_TYPE_FAT16 : PARTITION_TYPE_FAT12;
  Put32(s, 454, MMC_FAT_PARTITION_START);
  Put32(s, 458, layout.volumeSectors);
  Signature(s);
}

void BuildMmcBootSector(const MmcFatLayout& layout, std::span<BYTE, 512> s) {
  std::fill(s.begin(), s.end(), BYTE{0});
  s[0] = 0xEB;
  s[1] = 0x00;
  s[2] = 0x90;
  std::memset(&s[3], ' ', 8);
  Put16(s, 11, kSectorBytes);
  s[13] = static_cast<BYTE>(MMC_FAT_SECTORS_PER_CLUSTER);
  Put16(s, 14, kReservedSectors);
  s[16] = 2;
  Put16(s, 17, MMC_FAT_ROOT_ENTRIES);
  if (layout.volumeSectors < 0x10000)
    Put16(s, 19, layout.volumeSectors);
  else
    Put32(s, 32, layout.volumeSectors);
  s[21] = kMediaFixed;
  Put16(s, 22, layout.fatSectors);
  Put16(s, 24, 1);                        // sectors per track
  Put16(s, 26, 1);                        // heads
  Put32(s, 28, MMC_FAT_PARTITION_START);  // hidden sectors
  s[38] = 0x29;
  // Eleven blanks are no valid label; this is how FAT says there is none.
  std::memcpy(&s[43], "NO NAME    ", 11);
  std::memcpy(&s[54], layout.fat16 ? "FAT16   " : "FAT12   ", 8);
  Signature(s);
}

void BuildMmcFirstFatSector(const MmcFatLayout& layout, std::span<BYTE, 512> s) {
  std::fill(s.begin(), s.end(), BYTE{0});
  s[0] = kMediaFixed;
  s[1] = 0xFF;
  s[2] = 0xFF;
  if (layout.fat16) s[3] = 0xFF;
}

}  // namespace vqmp3
