// The mass-storage formatter's byte layouts: capacity indexes, the table
// layout's sectors (against the device library's logical format) and the
// layout computed from a disk's size.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "devlib/capacity_layout.h"
#include "utilities/msc_format/capacity_index.h"
#include "utilities/msc_format/computed_layout.h"
#include "utilities/msc_format/drive_info.h"
#include "utilities/msc_format/table_layout.h"

namespace {

using Sector = std::vector<BYTE>;

// The caller must leave room for the bytes read, as nothing checks the index. Le32 widens the
// upper half to DWORD before shifting, so a value with its top bit set never passes through a
// signed int.
WORD Le16(const Sector& s, std::size_t at) { return static_cast<WORD>(s[at] | s[at + 1] << 8); }
DWORD Le32(const Sector& s, std::size_t at) { return Le16(s, at) | DWORD{Le16(s, at + 2)} << 16; }

TEST(MscCapacityIndex, BothRulesMapSizesToTableRows) {
  // The two rules differ between rows. An INQUIRY size must match a row exactly: 48 gives 3 and
  // 320 gives 20, but 100 gives 0xFFFF. A size in megabytes is rounded up to a power of two
  // instead: 48 counts as 64 and gives 4, 65 counts as 128 and gives 8, 320 counts as 512 and
  // gives 32. Under 8 and over 512 both answer 0xFFFF.
  const struct {
    DWORD megabytes;
    DWORD fromInquiry;
    DWORD fromMegabytes;
  } cases[] = {
      {0, 0xFFFF, 0xFFFF},  {7, 0xFFFF, 0xFFFF}, {8, 0, 0},        {9, 0xFFFF, 1},      {16, 1, 1},
      {17, 0xFFFF, 2},      {32, 2, 2},          {48, 3, 4},       {64, 4, 4},          {65, 0xFFFF, 8},
      {97, 0xFFFF, 8},      {100, 0xFFFF, 8},    {128, 8, 8},      {320, 20, 32},       {512, 32, 32},
      {513, 0xFFFF, 0xFFFF}, {528, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapacityIndexFromInquiry(c.megabytes), c.fromInquiry) << c.megabytes;
    EXPECT_EQ(CapacityIndexFromMegabytes(c.megabytes), c.fromMegabytes) << c.megabytes;
  }
}

TEST(MscCapacityIndex, InquiryMediaTypesGroup) {
  // The cases sit on both edges of each group: 0x13 and 0x21 still belong to kind 16, while 0x14
  // and 0x22 already fall back to 0.
  const struct {
    BYTE type;
    BYTE kind;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {7, 0}, {0x0F, 0}, {0x10, 16}, {0x13, 16}, {0x14, 0},
               {0x1F, 0}, {0x20, 16}, {0x21, 16}, {0x22, 0}, {0xFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(InquiryMediaKind(c.type), c.kind) << int(c.type);
}

// A drive of the player's own size for each index: the table's base count
// and the boot sector, with no reserved area taken off.
struct TableDrive : CDriveInfo {
  // Sets by hand the fields the layout code reads, so no device is needed. The library's table has
  // three rows ahead of index 0, hence the + 3: index 4 is row 7. Its base count of 127,945 plus
  // boot sector 55 makes a disk of 128,000 sectors.
  explicit TableDrive(DWORD index) {
    const auto& row = vqmp3::CapacityLayoutTable[index + 3];
    capacityIndex = index;
    totalSectors = row.baseSectorCount + row.bootSector;
    sectorSize = 512;
    inquiryMediaType = 0;
    ApplyLayout(index);
  }
  // The 0xCC fill makes a byte that BuildTableSector skips show up as a mismatch; a zeroed buffer
  // would hide it.
  Sector Build(DWORD s) const {
    Sector out(512, 0xCC);  // what was read: every byte is rebuilt
    BuildTableSector(s, out.data());
    return out;
  }
};

TEST(MscTableLayout, SixtyFourMegabytesIsRowSevenFat12) {
  TableDrive d(4);
  EXPECT_EQ(d.bootSector, 55u);
  // The FATs lie back to back behind the boot sector: 56 + 12 = 68, with the 12 checked again in
  // the boot sector's FAT size below.
  EXPECT_EQ(d.fat1Sector, 56u);
  EXPECT_EQ(d.fat2Sector, 68u);
  EXPECT_EQ(d.lastSector, 127u);
  EXPECT_TRUE(CDriveInfo::IsFat12Index(4));
  EXPECT_FALSE(CDriveInfo::IsFat12Index(5));

  Sector mbr(512, 0);
  mbr[446] = 0x80;
  d.FillPartitionEntry(4, mbr.data());
  // The CHS fields agree with the LBA ones at 8 heads and 32 sectors a track. The start is head 1,
  // sector 24, cylinder 0: 32 + 23 = 55. The end is head 7, sector 32, cylinder 499, whose upper
  // bits sit in the sector byte: 499 × 256 + 7 × 32 + 31 = 127,999, the disk's last sector.
  const BYTE entry[16] = {0x80, 0x01, 0x18, 0x00, 1, 0x07, 0x60, 0xF3, 55, 0, 0, 0, 0xC9, 0xF3, 0x01, 0x00};
  EXPECT_EQ(Sector(mbr.begin() + 446, mbr.begin() + 462), Sector(entry, entry + 16));  // 127,945 sectors

  Sector boot(512, 0);
  d.FillBootSectorFields(4, boot.data());
  EXPECT_EQ(boot[13], 32);
  EXPECT_EQ(Le16(boot, 19), 0u);
  EXPECT_EQ(Le32(boot, 32), 127945u);
  EXPECT_EQ(Le16(boot, 22), 12u);
  EXPECT_EQ(Le16(boot, 24), 32u);
  EXPECT_EQ(Le16(boot, 26), 8u);
  EXPECT_EQ(Le32(boot, 28), 55u);
}

TEST(MscTableLayout, AnIndexPastTheTableSetsNothing) {
  CDriveInfo d;
  d.ApplyLayout(33);
  d.ApplyLayout(0xFFFF);
  EXPECT_EQ(d.bootSector + d.fat1Sector + d.fat2Sector + d.lastSector, 0u);
  EXPECT_EQ(msc_format::TableRow(33), nullptr);
}

TEST(MscTableLayout, TotalSectorsUseTheShortFieldUpToIndexTwo) {
  for (DWORD index = 0; index <= 4; ++index) {
    TableDrive d(index);
    Sector boot(512, 0);
    d.FillBootSectorFields(index, boot.data());
    // The count covers the volume only, without the sectors ahead of its boot sector. The field
    // not in use must be 0, because FAT readers turn to the 32-bit count only when the 16-bit one
    // is 0.
    const DWORD count = d.totalSectors - d.bootSector;
    EXPECT_EQ(Le16(boot, 19), index <= 2 ? count : 0u) << index;
    EXPECT_EQ(Le32(boot, 32), index <= 2 ? 0u : count) << index;
  }
}

TEST(MscTableLayout, ADiskThatCannotHoldTheRowsVolumeIsRefused) {
  // At 127 sectors the disk ends at sector 126, one short of the layout's last sector 127. At
  // 400,000 sectors there would be some 12,500 clusters of 32 sectors, but twelve FAT12 sectors
  // hold only 12 × 512 × 2 / 3 = 4,096 entries.
  const struct {
    DWORD index;
    DWORD totalSectors;
    bool fits;
  } cases[] = {
      {4, 128000, true},  {4, 127, false},         {4, 55, false},   {4, 32000, true},  // FAT12 may be small
      {4, 400000, false},                                             // more clusters than 12 FAT sectors hold
      {5, 160000, true},  {5, 100000, false},                        // FAT16 needs 4,085 clusters
      {0, 16000, true},   {2, 70000, false},                         // the short field
      {33, 1000000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msc_format::TableLayoutFits(c.index, c.totalSectors), c.fits) << c.index << " " << c.totalSectors;
}

// What the formatter writes for the table path, sector by sector, is the
// library's logical format with the disk's sector count.
class MscTableSectors : public ::testing::TestWithParam<DWORD> {};

TEST_P(MscTableSectors, MatchTheLibrarysLogicalFormat) {
  const DWORD index = GetParam();
  TableDrive d(index);
  const auto& row = vqmp3::CapacityLayoutTable[index + 3];
  // Sector numbers count from the start of the disk, and lastSector is itself written, so the loop
  // includes it.
  for (DWORD s = 0; s <= d.lastSector; ++s) {
    std::array<BYTE, 512> expected{};
    vqmp3::BuildSystemSector(row, d.totalSectors - d.bootSector, s, vqmp3::Sector(expected.data(), 512));
    EXPECT_EQ(d.Build(s), Sector(expected.begin(), expected.end())) << "index " << index << " sector " << s;
  }
}
// Range leaves out its end, so this runs indexes 0 to 32; 33 is the first without a row.
INSTANTIATE_TEST_SUITE_P(EveryIndex, MscTableSectors, ::testing::Range<DWORD>(0, 33));

TEST(MscComputedLayout, SizeRulesAndTheirRepairs) {
  const struct {
    DWORD totalSectors;
    DWORD sectorSize;
    bool fat16;
    DWORD fatSectors;
  } cases[] = {
      {200000, 512, true, 25},   // ⌈6,250 × 2 / 512⌉
      {100000, 512, false, 10},  // ⌈3,125 × 1.5 / 512⌉
      {131073, 512, true, 16},   // n = 0x20000: FAT12 by the rule with 4,094 clusters, too many
      {32768, 512, false, 4},    // 16 MB: 3 sectors hold 1,024 entries, the volume has 1,023 clusters + 2
      {65536, 512, false, 7},    // 32 MB: the same at 6 sectors
      {1048576, 512, true, 128},
      {50000, 2048, false, 2},
  };
  for (const auto& c : cases) {
    auto l = msc_format::ComputeLayout(c.totalSectors, c.sectorSize);
    ASSERT_TRUE(l) << c.totalSectors;
    // One sector goes to the master boot record, and the root directory keeps 8,192 bytes whatever
    // the sector size: 16 sectors of 512 or 4 of 2,048.
    EXPECT_EQ(l->volumeSectors, c.totalSectors - 1);
    EXPECT_EQ(l->rootSectors, 8192 / c.sectorSize);
    EXPECT_EQ(l->fat16, c.fat16) << c.totalSectors;
    EXPECT_EQ(l->fatSectors, c.fatSectors) << c.totalSectors;
    // The FATs address every cluster, and the cluster count gives the FAT type.
    const DWORD clusters = (l->volumeSectors - 1 - 2 * l->fatSectors - l->rootSectors) / 32;
    // A FAT12 entry takes a byte and a half. The first two entries of a FAT stand for no cluster,
    // hence the + 2 below: at 32,768 sectors, 1,023 clusters need 1,025 entries, and a fourth FAT
    // sector raises the room from 1,024 to 1,365.
    const DWORD entries = l->fat16 ? l->fatSectors * c.sectorSize / 2 : l->fatSectors * c.sectorSize * 2 / 3;
    EXPECT_GE(entries, clusters + 2) << c.totalSectors;
    EXPECT_EQ(clusters > 4084, l->fat16) << c.totalSectors;
  }
}

TEST(MscComputedLayout, UnsoundGeometriesAreRefused) {
  // The sector sizes fail for being zero, too small, not a power of two or too large. With
  // 512-byte sectors, 40 sectors leave less than one 32-sector cluster after the system area, and
  // 0xFFFFFFFF gives far more clusters than FAT16 can address.
  const struct {
    DWORD totalSectors;
    DWORD sectorSize;
  } cases[] = {{200000, 0}, {200000, 256}, {200000, 513}, {200000, 8192}, {0xFFFFFFFF, 0x80000000},
               {0, 512},    {1, 512},      {40, 512},     {0xFFFFFFFF, 512}};
  for (const auto& c : cases)
    EXPECT_FALSE(msc_format::ComputeLayout(c.totalSectors, c.sectorSize)) << c.totalSectors << " " << c.sectorSize;
}

TEST(MscComputedLayout, MasterBootRecordAndBootSectorBytes) {
  const auto l = msc_format::ComputeLayout(200000, 512);
  ASSERT_TRUE(l);
  Sector mbr(512, 0xCC), boot(512, 0xCC);
  msc_format::BuildComputedMasterBootRecord(*l, mbr.data());
  Sector expectedMbr(512, 0);
  // Unlike the table layout's entry, this one leaves the CHS fields zero and places the volume by
  // LBA alone, at sector 1.
  const BYTE entry[16] = {0x80, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0x3F, 0x0D, 0x03, 0x00};  // 199,999
  std::copy(entry, entry + 16, expectedMbr.begin() + 446);
  expectedMbr[510] = 0x55;
  expectedMbr[511] = 0xAA;
  EXPECT_EQ(mbr, expectedMbr);

  msc_format::BuildComputedBootSector(*l, boot.data());
  Sector expected(512, 0);
  const BYTE head[62] = {0xEB, 0x00, 0x90, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',  // jump, OEM name
                         0x00, 0x02, 32, 1, 0, 2, 0x00, 0x01, 0, 0,                 // 512, 32, 1, 2, 256, 16-bit 0
                         0xF8, 25, 0, 1, 0, 1, 0, 1, 0, 0, 0,                        // media, F, track, heads, hidden
                         0x3F, 0x0D, 0x03, 0x00,                                     // 199,999 in the 32-bit field
                         0, 0, 0x29, 0, 0, 0, 0,                                     // signature, serial 0
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',      // label
                         'F', 'A', 'T', '1', '6', ' ', ' ', ' '};
  std::copy(head, head + 62, expected.begin());
  expected[510] = 0x55;
  expected[511] = 0xAA;
  EXPECT_EQ(boot, expected);

  // 49,999 sectors fit the 16-bit field. Both buffers still hold the larger disk's bytes, so the
  // zero expected at offset 32 also shows that the old 199,999 was overwritten.
  const auto small = msc_format::ComputeLayout(50000, 512);
  ASSERT_TRUE(small);
  msc_format::BuildComputedMasterBootRecord(*small, mbr.data());
  msc_format::BuildComputedBootSector(*small, boot.data());
  EXPECT_EQ(mbr[450], 1);
  EXPECT_EQ(Le16(boot, 19), 49999u);
  EXPECT_EQ(Le32(boot, 32), 0u);
  EXPECT_EQ(Sector(boot.begin() + 54, boot.begin() + 62), Sector({'F', 'A', 'T', '1', '2', ' ', ' ', ' '}));
}

}  // namespace
