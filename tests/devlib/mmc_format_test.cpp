/*
 * Checks the arithmetic and the bytes of a FAT format for a memory card, with no device involved.
 * PlanMmcFat turns a card's sector count into a layout or into nothing, and that layout feeds the
 * three sector builders, so the second test uses sizes which the first shows to have a plan.
 * Sector 0 holds the master boot record; the volume after it has a boot sector, two FATs, 16 root
 * directory sectors and clusters of 32 sectors.
 */
#include "devlib/mmc_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace {

using namespace vqmp3;

struct PlanCase {
  const char* what;
  DWORD cardSectors;
  std::optional<MmcFatLayout> expected;  // fat16, T, F, clusters
};

TEST(MmcFormat, TheClusterCountChoosesFat12OrFat16) {
  // At the FAT12 limit, T = 130,760 less 1 boot, 24 FAT and 16 root sectors leaves 4,084 clusters.
  // One sector more would make 4,085, too many for FAT12, while FAT16 with 32 FAT sectors still
  // gets only 4,084. The volume is then cut to 41 + 4,084 * 32 = 130,729, until T = 130,769 gives
  // FAT16 its 4,085.
  const PlanCase cases[] = {
      {"no room for a cluster", 51, std::nullopt},
      {"one cluster", 52, MmcFatLayout{false, 51, 1, 1}},
      {"T = 16,383: the root directory at sector 6", 16'384, MmcFatLayout{false, 16'383, 2, 511}},
      {"the whole-volume count would leave the FAT an entry short", 10'900, MmcFatLayout{false, 10'899, 2, 339}},
      {"16 MB", 32'768, MmcFatLayout{false, 32'767, 4, 1'023}},
      {"32 MB", 65'536, MmcFatLayout{false, 65'535, 7, 2'047}},
      {"32 MB and a sector", 65'537, MmcFatLayout{false, 65'536, 7, 2'047}},
      {"FAT12 at 4,084 clusters", 130'761, MmcFatLayout{false, 130'760, 12, 4'084}},
      {"FAT12 would need 4,085, FAT16 leaves 4,084: cut", 130'762, MmcFatLayout{false, 130'729, 12, 4'084}},
      {"the last cut", 130'769, MmcFatLayout{false, 130'729, 12, 4'084}},
      {"FAT16 at 4,085 clusters", 130'770, MmcFatLayout{true, 130'769, 16, 4'085}},
      {"64 MB", 131'072, MmcFatLayout{true, 131'071, 16, 4'094}},
      {"T = 0x20000", 131'073, MmcFatLayout{true, 131'072, 16, 4'094}},
      {"T = 0x20001", 131'074, MmcFatLayout{true, 131'073, 17, 4'094}},
      {"128 MB", 262'144, MmcFatLayout{true, 262'143, 32, 8'189}},
      {"1 GB", 2'097'152, MmcFatLayout{true, 2'097'151, 256, 65'519}},
      {"the last FAT16 volume", 2'097'331, MmcFatLayout{true, 2'097'330, 257, 65'524}},
      {"past FAT16", 2'097'332, std::nullopt},
      {"4 GB", 0x800000, std::nullopt},
      {"no card", 0, std::nullopt},
      {"only the boot record", 1, std::nullopt},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<MmcFatLayout> got = PlanMmcFat(c.cardSectors);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->fat16, c.expected->fat16);
    EXPECT_EQ(got->volumeSectors, c.expected->volumeSectors);
    EXPECT_EQ(got->fatSectors, c.expected->fatSectors);
    EXPECT_EQ(got->clusters, c.expected->clusters);
    // Every data cluster and the two reserved entries have room in the FAT.
    const DWORD entryBytes = got->fat16 ? (got->clusters + 2) * 2 : ((got->clusters + 2) * 3 + 1) / 2;
    EXPECT_LE(entryBytes, got->fatSectors * 512);
    EXPECT_LE(got->dataArea() + got->clusters * 32, c.cardSectors);
  }
  // Counted from the start of the card: the master boot record, the boot sector and two FATs of 2
  // sectors come first, 1 + 1 + 4 = 6.
  EXPECT_EQ(PlanMmcFat(16'384)->rootDirectory(), 6u);
}

DWORD Le(const std::array<BYTE, 512>& s, std::size_t at, std::size_t bytes) {
  DWORD v = 0;
  // Takes the highest byte first, so the bytes 55 AA at offset 510 read as 0xAA55.
  for (std::size_t i = bytes; i-- > 0;) v = v << 8 | s[at + i];
  return v;
}

TEST(MmcFormat, MasterBootRecordAndBootSector) {
  struct Case {
    DWORD cardSectors;
    BYTE partitionType;
    DWORD smallTotal, largeTotal;
    const char* fsType;
  };
  const Case cases[] = {
      {65'536, PARTITION_TYPE_FAT12, 65'535, 0, "FAT12   "},
      {65'537, PARTITION_TYPE_FAT12, 0, 65'536, "FAT12   "},
      {131'073, PARTITION_TYPE_FAT16, 0, 131'072, "FAT16   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardSectors);
    const MmcFatLayout layout = *PlanMmcFat(c.cardSectors);
    std::array<BYTE, 512> mbr;
    // The non-zero fill shows that the builder itself clears the bytes expected to be 0.
    mbr.fill(0xCC);
    BuildMmcMasterBootRecord(layout, mbr);
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], c.partitionType);
    EXPECT_EQ(Le(mbr, 454, 4), 1u);
    EXPECT_EQ(Le(mbr, 458, 4), c.cardSectors - 1);
    EXPECT_EQ(Le(mbr, 510, 2), 0xAA55u);
    for (std::size_t i : {447u, 448u, 449u, 451u, 452u, 453u}) EXPECT_EQ(mbr[i], 0) << i;
    EXPECT_TRUE(std::all_of(mbr.begin(), mbr.begin() + 446, [](BYTE b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(mbr.begin() + 462, mbr.begin() + 510, [](BYTE b) { return b == 0; }));

    std::array<BYTE, 512> boot;
    boot.fill(0xCC);
    BuildMmcBootSector(layout, boot);
    const BYTE head[] = {0xEB, 0x00, 0x90, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x00, 0x02, 32, 1, 0, 2, 0, 1};
    EXPECT_EQ(std::memcmp(boot.data(), head, sizeof head), 0);
    // Just one of the two totals is in use: 65,535 still fits this 16-bit field, while 65,536 goes
    // to the 32-bit field at offset 32 and leaves 0 here.
    EXPECT_EQ(Le(boot, 19, 2), c.smallTotal);
    EXPECT_EQ(Le(boot, 32, 4), c.largeTotal);
    EXPECT_EQ(boot[21], 0xF8);
    EXPECT_EQ(Le(boot, 22, 2), layout.fatSectors);
    EXPECT_EQ(Le(boot, 24, 2), 1u);
    EXPECT_EQ(Le(boot, 26, 2), 1u);
    EXPECT_EQ(Le(boot, 28, 4), 1u);
    EXPECT_EQ(boot[36], 0);
    EXPECT_EQ(boot[38], 0x29);
    EXPECT_EQ(Le(boot, 39, 4), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[43]), 11), "NO NAME    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 8), c.fsType);
    EXPECT_EQ(Le(boot, 510, 2), 0xAA55u);
    EXPECT_TRUE(std::all_of(boot.begin() + 62, boot.begin() + 510, [](BYTE b) { return b == 0; }));

    std::array<BYTE, 512> fat;
    fat.fill(0xCC);
    BuildMmcFirstFatSector(layout, fat);
    // The first two entries are reserved. Two 12-bit entries fill 3 bytes and two 16-bit entries
    // fill 4; the low byte repeats the media byte 0xF8 of the boot sector.
    EXPECT_EQ(Le(fat, 0, 4), layout.fat16 ? 0xFFFFFFF8u : 0x00FFFFF8u);
    EXPECT_TRUE(std::all_of(fat.begin() + 4, fat.end(), [](BYTE b) { return b == 0; }));
  }
}

}  // namespace
