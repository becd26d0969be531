/*
 * Exercises the simulated NAND flash on its own, without a player around it: programming, erasing,
 * factory bad blocks, injected faults, sparse storage, timing and the image file. A test builds
 * its Flash from a configuration whose first argument is the media type; type 3 has 16 pages a
 * block, so block b starts at page b * 16. Faults are set first and then met through programPage,
 * eraseBlock and readPage, while peekPage shows the stored bytes. The FlashImage tests write to a
 * temporary file that is removed afterwards.
 */
#include <gtest/gtest.h>

#include "test_host.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/flash.h"

namespace sim {
namespace {

RawPage readRaw(Flash& flash, std::uint32_t page)
{
    RawPage raw;
    (void)flash.readPage(page, raw);
    return raw;
}

RawPage filled(std::uint8_t value)
{
    RawPage raw;
    raw.fill(value);
    return raw;
}

TEST(Flash, ProgrammingAndsAndEraseRestores)
{
    Flash flash(test::flashConfig(3));
    EXPECT_EQ(readRaw(flash, 5), filled(0xFF));

    ASSERT_TRUE(flash.programPage(5, filled(0xF0)).ok);
    // Bits only fall from 1 to 0 until the next erase: 0xF0 & 0x3C = 0x30.
    ASSERT_TRUE(flash.programPage(5, filled(0x3C)).ok);  // programmed over a written page
    EXPECT_EQ(readRaw(flash, 5), filled(0x30));
    EXPECT_EQ(flash.programCount(5), 2u);

    ASSERT_TRUE(flash.eraseBlock(0).ok);
    EXPECT_EQ(readRaw(flash, 5), filled(0xFF));
    EXPECT_EQ(flash.programCount(5), 0u);
    EXPECT_EQ(flash.eraseCount(0), 1u);
    // An erased page takes no storage, so the count falls back to 0.
    EXPECT_EQ(flash.storedPages(), 0u);
}

TEST(Flash, ShortProgramLeavesTheRestOfThePage)
{
    Flash flash(test::flashConfig(3));
    const std::vector<std::uint8_t> data(512, 0x00);
    // Only 512 of the 528 bytes are given; the redundant ones keep their erased 0xFF.
    ASSERT_TRUE(flash.programPage(0, data).ok);
    const RawPage raw = readRaw(flash, 0);
    EXPECT_EQ(raw[511], 0x00);
    EXPECT_EQ(raw[512], 0xFF);
}

TEST(Flash, FactoryBadBlockStaysBad)
{
    Flash flash(test::flashConfig(3, {4}));
    ASSERT_TRUE(flash.isFactoryBad(4));
    const std::uint32_t page = 4 * 16;
    EXPECT_EQ(readRaw(flash, page)[512 + 5], 0x00);
    // The erase reports success, yet the block status in redundant byte 5 stays 0x00, on the
    // second page too. An erase that cleared it would make the block look usable.
    ASSERT_TRUE(flash.eraseBlock(4).ok);
    EXPECT_EQ(readRaw(flash, page)[512 + 5], 0x00);
    EXPECT_EQ(readRaw(flash, page + 1)[512 + 5], 0x00);
    EXPECT_EQ(readRaw(flash, 3 * 16)[512 + 5], 0xFF);
}

TEST(Flash, RandomBadBlocksFollowTheSeed)
{
    auto bad = [](std::uint64_t seed) {
        return Flash(test::flashConfig(7, {}, seed, 10)).factoryBadBlocks();
    };
    EXPECT_EQ(bad(42).size(), 10u);
    EXPECT_EQ(bad(42), bad(42));
    EXPECT_NE(bad(42), bad(43));
}

TEST(FlashFaults, EraseFailsAfterWear)
{
    Flash flash(test::flashConfig(3));
    // Two erases still work and the third fails. The block is programmed before each erase, so its
    // contents show whether the erase took place.
    flash.failErase(2, 2);
    ASSERT_TRUE(flash.programPage(2 * 16, filled(0x00)).ok);
    EXPECT_TRUE(flash.eraseBlock(2).ok);
    ASSERT_TRUE(flash.programPage(2 * 16, filled(0x00)).ok);
    EXPECT_TRUE(flash.eraseBlock(2).ok);
    ASSERT_TRUE(flash.programPage(2 * 16, filled(0x00)).ok);
    EXPECT_FALSE(flash.eraseBlock(2).ok);
    EXPECT_EQ(readRaw(flash, 2 * 16), filled(0x00));  // a failed erase keeps the data
    EXPECT_EQ(flash.counters().eraseFailures, 1u);
}

TEST(FlashFaults, ProgramFailureLeavesPage)
{
    Flash flash(test::flashConfig(3));
    // One fault hits a single page, the other a whole block: page 3 * 16 + 7 = 55 lies in block 3.
    // Page 10 is in neither and still programs.
    flash.failProgram(9);
    flash.failProgramBlock(3);
    EXPECT_FALSE(flash.programPage(9, filled(0x00)).ok);
    EXPECT_FALSE(flash.programPage(3 * 16 + 7, filled(0x00)).ok);
    EXPECT_TRUE(flash.programPage(10, filled(0x00)).ok);
    EXPECT_EQ(readRaw(flash, 9), filled(0xFF));
    EXPECT_EQ(readRaw(flash, 3 * 16 + 7), filled(0xFF));
    EXPECT_EQ(flash.counters().programFailures, 2u);
}

TEST(FlashFaults, ReadFlipsHitTheEcc)
{
    Flash flash(test::flashConfig(3, {}, 9));
    std::array<std::uint8_t, 512> data{};
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    RawPage page;
    buildDataPage(data, 1, page);
    for (std::uint32_t p : {0u, 1u})
        ASSERT_TRUE(flash.programPage(p, page).ok);

    struct Case {
        std::uint32_t page;
        unsigned bits;
        EccOutcome expected;
    };
    // Page 0 gets one flipped bit and page 1 two, on separate pages so that the faults do not add
    // up. Only the first 256 bytes are checked, so the test relies on the flips landing there.
    for (const Case c : {Case{0, 1, EccOutcome::CorrectedData}, Case{1, 2, EccOutcome::Uncorrectable}}) {
        EXPECT_EQ(flash.flipOnRead(c.page, c.bits).size(), c.bits);
        RawPage raw = readRaw(flash, c.page);
        EXPECT_NE(raw, page);
        const RedundantArea area = redundantOf(raw);
        auto low = std::span<std::uint8_t, 256>(raw.data(), 256);
        EXPECT_EQ(correctEcc256(low, {area.eccLow[0], area.eccLow[1], area.eccLow[2]}), c.expected) << c.bits;
    }
    RawPage clean;
    flash.peekPage(0, clean);
    EXPECT_EQ(clean, page);  // faults change what is read, not what is stored
}

TEST(FlashFaults, MismatchBlockReadsBackDifferent)
{
    Flash flash(test::flashConfig(3));
    // The returned offset is the one byte that reads back inverted, 0x12 as 0xED, in a page
    // programmed in block 1. Page 0 belongs to block 0 and reads normally.
    const std::uint32_t offset = flash.mismatchBlock(1);
    ASSERT_TRUE(flash.programPage(16, filled(0x12)).ok);
    const RawPage raw = readRaw(flash, 16);
    for (std::uint32_t i = 0; i < raw.size(); ++i)
        EXPECT_EQ(raw[i], i == offset ? 0x12 ^ 0xFF : 0x12) << i;
    EXPECT_EQ(readRaw(flash, 0), filled(0xFF));
}

TEST(FlashFaults, RandomFlipsAndClear)
{
    Flash flash(test::flashConfig(3));
    // A million in a million makes a changed read certain, so the check does not depend on chance.
    flash.setRandomFlipsPerMillion(1'000'000);
    EXPECT_NE(readRaw(flash, 0), filled(0xFF));
    flash.clearFaults();
    EXPECT_EQ(readRaw(flash, 0), filled(0xFF));
}

TEST(Flash, LargeFlashWithFewBlocksIsSmall)
{
    Flash flash(test::flashConfig(35));
    ASSERT_EQ(flash.pageCount(), 32768u * 32);
    // Writes 96 of 1048576 pages, about 50 KB at 528 bytes each, where the whole flash would take
    // over 500 MB. The limit of 256 KB fails if memory follows the flash size instead of the pages
    // written.
    for (std::uint32_t block : {0u, 1000u, 32767u})
        for (std::uint32_t p = 0; p < 32; ++p)
            ASSERT_TRUE(flash.programPage(block * 32 + p, filled(0x00)).ok);
    EXPECT_EQ(flash.storedPages(), 96u);
    EXPECT_LT(flash.memoryBytes(), 256u * 1024);
}

TEST(Flash, TimingComesFromTheConfiguration)
{
    FlashConfig config = test::flashConfig(3);
    // Four different values, in the order page read, redundant read, program and erase, so that a
    // mixed-up pair shows.
    config.timing = {11, 7, 22, 33};
    Flash flash(config);
    RawPage raw;
    std::array<std::uint8_t, 16> redundant;
    EXPECT_EQ(flash.readPage(0, raw), 11u);
    EXPECT_EQ(flash.readRedundant(0, redundant), 7u);
    EXPECT_EQ(flash.programPage(0, raw).time, 22u);
    EXPECT_EQ(flash.eraseBlock(0).time, 33u);
}

class FlashImage : public ::testing::Test {
protected:
    std::string path = (std::filesystem::temp_directory_path() /
                        ("sim_flash_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img"))
                           .string();
    // Runs after the locals of the test body are gone, so an attached Flash has already saved its
    // image and cannot bring the file back. remove() accepts a file that does not exist.
    void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(FlashImage, RoundTripKeepsPagesWearAndBadBlocks)
{
    Flash original(test::flashConfig(19, {77}));
    ASSERT_TRUE(original.programPage(100, filled(0x5A)).ok);
    ASSERT_TRUE(original.programPage(100, filled(0x0F)).ok);
    ASSERT_TRUE(original.eraseBlock(8).ok);
    ASSERT_TRUE(original.saveImage(path));
    EXPECT_LT(std::filesystem::file_size(path), 4096u);

    // Starts as type 3 without bad blocks, so type 19 and bad block 77 can only come from the
    // image. Page 100 holds 0x5A & 0x0F = 0x0A.
    Flash copy(test::flashConfig(3));
    ASSERT_TRUE(copy.loadImage(path));
    EXPECT_EQ(copy.geometry().mediaType, 19u);
    EXPECT_EQ(readRaw(copy, 100), filled(0x0A));
    EXPECT_EQ(copy.programCount(100), 2u);
    EXPECT_EQ(copy.eraseCount(8), 1u);
    EXPECT_TRUE(copy.isFactoryBad(77));
}

TEST_F(FlashImage, MalformedFileChangesNothing)
{
    { std::ofstream(path, std::ios::binary) << "RQMFLSH1 but truncated"; }
    Flash flash(test::flashConfig(3));
    // Gives the flash a stored page, so a failed load that cleared the contents would be noticed.
    ASSERT_TRUE(flash.programPage(0, filled(0x00)).ok);
    EXPECT_FALSE(flash.loadImage(path));
    EXPECT_FALSE(flash.loadImage(path + ".missing"));
    EXPECT_EQ(flash.geometry().mediaType, 3u);
    EXPECT_EQ(flash.storedPages(), 1u);
}

TEST_F(FlashImage, AttachedFlashKeepsItsContentsBetweenRuns)
{
    {
        Flash flash(test::flashConfig(7));
        // No image exists at this point; attaching succeeds all the same.
        ASSERT_TRUE(flash.attachImage(path));
        ASSERT_TRUE(flash.programPage(3, filled(0x11)).ok);
    }  // saved on destruction
    Flash again(test::flashConfig(7));
    ASSERT_TRUE(again.attachImage(path));
    EXPECT_EQ(readRaw(again, 3), filled(0x11));
}

} // namespace
} // namespace sim
