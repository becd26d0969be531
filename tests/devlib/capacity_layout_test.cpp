// The capacity layout table and the first sectors of the volume it describes.
#include "devlib/capacity_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "devlib/system_area.h"

namespace {

using namespace vqmp3;
using Bytes = std::vector<BYTE>;

// Checks the layout table against the media geometry, then the sector count left once the reserved
// area is taken off, and last the bytes of the volume's first sectors. A row gives the FAT
// positions and the full count, and the reduced count goes into BuildSystemSector, which writes
// the partition record, boot sector and FATs. Type 3 shows the sums: boot sector 25, FATs of 3
// sectors at 26 and 29, 16 root directory sectors, and data at 48, the start of block 3.
TEST(CapacityLayoutTable, EveryRowDescribesAVolumeThatFitsItsFlash) {
  for (DWORD t = 0; t < MEDIA_TYPE_COUNT; ++t) {
    SCOPED_TRACE(testing::Message() << "media type " << t);
    const CapacityLayout& l = CapacityLayoutTable[t];
    const MediaGeometry& g = MediaGeometryTable[t];
    const DWORD p = g.pagesPerBlock;
    EXPECT_EQ(l.mediaType, t);
    EXPECT_EQ(l.sizeMegabytes, t < 3 ? 1u << t : t == 3 ? 8u : (t - 3) * 16);
    EXPECT_EQ(l.fat1, l.bootSector + 1);
    EXPECT_EQ(l.fat2, l.fat1 + l.fatSectors);
    EXPECT_EQ(DataAreaSector(l) % p, 0u) << "the first cluster starts a block";
    EXPECT_EQ(l.sectorsPerCluster, t == 2 ? 2 * p : p);
    EXPECT_GE(l.lastSector + 1, DataAreaSector(l)) << "FATs and root directory written";
    EXPECT_LT(l.lastSector / p + 2, ZoneZeroBlocks(t)) << "CIS and system area within zone 0";
    EXPECT_EQ(l.partitionType, t < 8 ? 1 : 6);
    EXPECT_EQ(IsFat16(l), t >= 8);
    if (t >= 3) {
      EXPECT_LE(l.bootSector + l.baseSectorCount, g.logicalBlocks * p) << "the volume lies on the logical disk";
    }
    EXPECT_TRUE(ClusterCount(l, l.baseSectorCount)) << "cluster count of the FAT type, within the FATs";
    // The boot sector's short total is 16 bits wide, so a count above 65,535 has to go into the
    // 32-bit field.
    EXPECT_EQ(HasShortTotal(l), l.baseSectorCount <= 0xFFFF);
  }
}

// fromConfiguration selects what is taken off the row's full count: the reserved sectors as given,
// or the system blocks times the pages per block. Type 5 with 40 system blocks loses 40 x 32 =
// 1,280 sectors, from 63,965 down to 62,685.
struct CountCase {
  DWORD type;
  bool fromConfiguration;
  DWORD reservedSectors;
  DWORD systemBlocks;
  std::optional<DWORD> count;
};

TEST(PartitionSectorCount, Cases) {
  // The two type 8 rows sit on either side of the FAT16 limit. 57 sectors come before the data, so
  // 130,777 sectors give 130,720 / 32 = 4,085 clusters; one block less gives 4,084, which is
  // refused.
  const CountCase cases[] = {
      {4, true, 1024, 0, 30935},           // 16 MB with 512 KB reserved
      {3, true, 0, 0, 15975},              // nothing reserved
      {5, false, 0, 40, 62685},            // from a scan that counted 40 system blocks
      {0, true, 5000, 0, 1987},            // fixed counts keep no reserved area
      {7, true, 127945, 0, std::nullopt},  // nothing left
      {7, true, 200000, 0, std::nullopt},  // more than the volume
      {5, false, 0, 2000, std::nullopt},   // every logical block a system block
      {8, true, 29216, 0, std::nullopt},   // FAT16 row left with 4,084 clusters, a FAT12 count
      {8, true, 29184, 0, 130777},         // 4,085 clusters: still FAT16
      {35, true, 32 * 63, 0, 1023947 - 2016},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", reserved " << c.reservedSectors << ", system "
                                    << c.systemBlocks);
    EXPECT_EQ(PartitionSectorCount(CapacityLayoutTable[c.type], MediaGeometryTable[c.type], c.fromConfiguration,
                                   c.reservedSectors, c.systemBlocks),
              c.count);
  }
}

// A sector of zeros with the given bytes at their offsets.
Bytes SectorWith(const std::map<std::size_t, Bytes>& patches) {
  Bytes s(512, 0);
  for (const auto& [at, bytes] : patches) std::copy(bytes.begin(), bytes.end(), s.begin() + at);
  return s;
}

struct SectorCase {
  DWORD type;
  DWORD sectorCount;
  DWORD sector;
  Bytes expected;
};

TEST(SystemSectors, ByteExact) {
  const Bytes spaces(8, ' ');
  // 15,463 is 0x3C67, stored low byte first in the partition record and the boot sector. Type 8's
  // 157,945 does not fit 16 bits, so its short total is 0 and the long one at offset 32 holds it.
  // A FAT begins with two reserved entries, 3 bytes in FAT12 and 4 in FAT16.
  const SectorCase cases[] = {
      {3, 15975 - 512, 0,
       SectorWith({{446, {0x80, 0x01, 0x0A, 0x00, 0x01, 0x03, 0x10, 0xF9, 25, 0, 0, 0, 0x67, 0x3C, 0, 0}},
                   {510, {0x55, 0xAA}}})},
      {3, 15975 - 512, 25,
       SectorWith({{0, {0xE9, 0, 0}},
                   {3, spaces},
                   {11, {0x00, 0x02, 16, 1, 0, 2, 0x00, 0x01, 0x67, 0x3C, 0xF8, 3, 0, 16, 0, 4, 0, 25, 0, 0, 0}},
                   {54, {'F', 'A', 'T', '1', '2', ' ', ' ', ' '}},
                   {510, {0x55, 0xAA}}})},
      {3, 15463, 26, SectorWith({{0, {0xF8, 0xFF, 0xFF, 0x00}}})},
      {3, 15463, 29, SectorWith({{0, {0xF8, 0xFF, 0xFF, 0x00}}})},
      {3, 15463, 27, Bytes(512, 0)},
      {8, 159961 - 2016, 0,
       SectorWith({{446, {0x80, 0x01, 0x08, 0x00, 0x06, 0x07, 0xA0, 0x70, 39, 0, 0, 0, 0xF9, 0x68, 0x02, 0}},
                   {510, {0x55, 0xAA}}})},
      {8, 157945, 39,
       SectorWith({{0, {0xE9, 0, 0}},
                   {3, spaces},
                   {11, {0x00, 0x02, 32, 1, 0,  2, 0x00, 0x01, 0,    0,    0xF8, 20,  0,
                         32,   0,    8,  0, 39, 0, 0,    0,    0xF9, 0x68, 0x02, 0x00}},
                   {54, {'F', 'A', 'T', '1', '6', ' ', ' ', ' '}},
                   {510, {0x55, 0xAA}}})},
      {8, 157945, 60, SectorWith({{0, {0xF8, 0xFF, 0xFF, 0xFF}}})},
      {23, 639951, 256, Bytes(512, 0)},
  };
  for (const SectorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", sector " << c.sector);
    // Filled with 0xEE so that a byte the builder leaves unwritten shows up, even where zero is
    // expected.
    Bytes out(512, 0xEE);
    BuildSystemSector(CapacityLayoutTable[c.type], c.sectorCount, c.sector, Sector(out.data(), 512));
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
