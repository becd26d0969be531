/*
 * Checks the two ways of reading meaning from a flash: decodePage and FlashInspector, which sort
 * pages and blocks by form and kind, and LogicalMap, which presents the blocks as a disk of
 * 512-byte sectors. The helpers lay out blocks with the page builders, and a map or inspector
 * constructed afterwards works from what it finds on the flash. Sectors come from pattern(), whose
 * bytes depend on the seed, so a sector read back tells which page it came from.
 */
#include <gtest/gtest.h>

#include "test_host.h"

#include "sim/inspect.h"

namespace sim {
namespace {

using Sector = std::array<std::uint8_t, 512>;

Sector pattern(std::uint8_t seed)
{
    Sector s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(seed + i * 3);
    return s;
}

// Writes a whole block of data pages for logical block n (within its zone).
void writeLogicalBlock(Flash& flash, std::uint32_t physical, std::uint16_t n, std::uint8_t seed)
{
    const std::uint32_t pages = flash.geometry().pagesPerBlock;
    RawPage raw;
    for (std::uint32_t p = 0; p < pages; ++p) {
        // Page p gets pattern(seed + p), so sector 3 of a block written with seed 40 must read
        // back as pattern(43).
        buildDataPage(pattern(static_cast<std::uint8_t>(seed + p)), n, raw);
        ASSERT_TRUE(flash.programPage(physical * pages + p, raw).ok);
    }
}

void writeCis(Flash& flash, std::uint32_t block)
{
    Sector data{};
    // The CIS bytes stand twice in the page, once in each 256-byte half with its own ECC. Only the
    // first page of the block is written.
    std::copy(kCisBytes.begin(), kCisBytes.end(), data.begin());
    std::copy(kCisBytes.begin(), kCisBytes.end(), data.begin() + 256);
    RawPage raw;
    buildDataPage(data, kNoLogicalBlock, raw);
    ASSERT_TRUE(flash.programPage(block * flash.geometry().pagesPerBlock, raw).ok);
}

TEST(Inspect, DecodesEveryPageForm)
{
    RawPage raw;
    raw.fill(0xFF);
    EXPECT_EQ(decodePage(raw).form, PageForm::Erased);

    buildDataPage(pattern(1), 999, raw);
    PageView data = decodePage(raw);
    EXPECT_EQ(data.form, PageForm::Data);
    EXPECT_EQ(data.logicalBlock, 999);
    EXPECT_TRUE(data.addressCopiesAgree);
    EXPECT_EQ(data.eccLow, EccOutcome::Clean);
    // Byte 300 lies in the second 256-byte half, so it is the high ECC that repairs it.
    raw[300] ^= 0x04;
    EXPECT_EQ(decodePage(raw).eccHigh, EccOutcome::CorrectedData);

    buildSystemPage(pattern(2), 1, 'P', raw);
    PageView system = decodePage(raw);
    EXPECT_EQ(system.form, PageForm::System);
    EXPECT_EQ(system.field, (std::array<std::uint8_t, 2>{'M', 'P'}));

    // The version is stored low byte first, so 0x1234 gives 0x34, 0x12.
    buildVersionPage(0x1234, raw);
    PageView version = decodePage(raw);
    EXPECT_EQ(version.form, PageForm::Version);
    EXPECT_EQ(version.field, (std::array<std::uint8_t, 2>{0x34, 0x12}));

    raw.fill(0);
    EXPECT_EQ(decodePage(raw).form, PageForm::Invalidated);
}

TEST(Inspect, ListsBlocksByKind)
{
    Flash flash(test::flashConfig(3, {0, 6}));
    writeCis(flash, 1);
    writeLogicalBlock(flash, 2, 0, 10);
    RawPage raw;
    buildSystemPage(pattern(0), 0, 0, raw);
    ASSERT_TRUE(flash.programPage(1023 * 16, raw).ok);

    auto kinds = FlashInspector(flash).blocksByKind();
    EXPECT_EQ(kinds[BlockKind::Bad], (std::vector<std::uint32_t>{0, 6}));  // bad before the CIS too
    EXPECT_EQ(kinds[BlockKind::Cis], (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(kinds[BlockKind::Logical], (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(kinds[BlockKind::System], (std::vector<std::uint32_t>{1023}));
    // Blocks 0, 1, 2, 6 and 1023 are in use, which leaves 1019.
    EXPECT_EQ(kinds[BlockKind::Free].size(), 1024u - 5);
}

TEST(LogicalMap, MapsZoneByZoneAndReadsThroughTheEcc)
{
    Flash flash(test::flashConfig(5));  // two zones
    writeCis(flash, 0);
    // Zone 1 starts at physical block 1024 and logical block 1000, so address 5 in block 1030
    // means logical 1005, while the same address in block 10 means logical 5.
    writeLogicalBlock(flash, 1030, 5, 40);  // zone 1: logical 1005
    writeLogicalBlock(flash, 10, 5, 50);    // zone 0: logical 5
    writeLogicalBlock(flash, 20, 5, 60);    // a later copy of logical 5 wins
    LogicalMap map(flash);
    EXPECT_EQ(map.physicalOf(1005), 1030u);
    EXPECT_EQ(map.physicalOf(5), 20u);
    EXPECT_FALSE(map.physicalOf(6));
    EXPECT_EQ(map.capacitySectors(), 2000u * 32);

    Sector out;
    SimTime time = 0;
    EXPECT_EQ(map.readSector(1005 * 32 + 3, out, time), LogicalMap::Result::Ok);
    EXPECT_EQ(out, pattern(43));
    EXPECT_GT(time, 0u);
    EXPECT_EQ(map.readSector(6 * 32, out, time), LogicalMap::Result::Ok);  // unmapped: erased
    EXPECT_EQ(out[0], 0xFF);

    // Logical 5 lies in block 20, so sector 5 * 32 + 1 is read from page 641. One flipped bit is
    // repaired and reported; the two on the next page are more than the ECC can repair.
    flash.flipOnRead(20 * 32 + 1, 1);
    EXPECT_EQ(map.readSector(5 * 32 + 1, out, time), LogicalMap::Result::Corrected);
    EXPECT_EQ(out, pattern(61));
    flash.flipOnRead(20 * 32 + 2, 2);
    EXPECT_EQ(map.readSector(5 * 32 + 2, out, time), LogicalMap::Result::Uncorrectable);
}

TEST(LogicalMap, WritesRewriteBlocksAndSkipFailedErases)
{
    Flash flash(test::flashConfig(3));
    writeCis(flash, 0);
    LogicalMap map(flash);
    SimTime time = 0;
    // A partial block: the rest of it stays erased data.
    const Sector a = pattern(1);
    // Sector 3 belongs to logical block 0, which has no physical block yet, so the write has to
    // pick one.
    ASSERT_EQ(map.writeSectors(3, a, time), LogicalMap::Result::Ok);
    const auto first = map.physicalOf(0);
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 0u);  // not the CIS
    Sector out;
    ASSERT_EQ(map.readSector(3, out, time), LogicalMap::Result::Ok);
    EXPECT_EQ(out, a);
    ASSERT_EQ(map.readSector(2, out, time), LogicalMap::Result::Ok);
    EXPECT_EQ(out[0], 0xFF);

    // The block does not erase any more: marked bad, data moves.
    flash.failErase(*first);
    const Sector b = pattern(2);
    ASSERT_EQ(map.writeSectors(4, b, time), LogicalMap::Result::Ok);
    EXPECT_NE(map.physicalOf(0), first);
    ASSERT_EQ(map.readSector(4, out, time), LogicalMap::Result::Ok);
    EXPECT_EQ(out, b);
    EXPECT_EQ(FlashInspector(flash).blocks()[*first].kind, BlockKind::Bad);

    // A fresh map finds the same.
    LogicalMap again(flash);
    EXPECT_EQ(again.physicalOf(0), map.physicalOf(0));
}

TEST(LogicalMap, SystemBlocksShrinkTheDisk)
{
    Flash flash(test::flashConfig(3));
    RawPage raw;
    for (std::uint32_t b = 1020; b < 1024; ++b) {
        buildSystemPage(pattern(0), 0, 0, raw);
        ASSERT_TRUE(flash.programPage(b * 16, raw).ok);
    }
    // Each of the four system blocks takes one logical block away: 996 * 16 = 15936 sectors.
    EXPECT_EQ(LogicalMap(flash).capacitySectors(), (1000u - 4) * 16);
}

} // namespace
} // namespace sim
