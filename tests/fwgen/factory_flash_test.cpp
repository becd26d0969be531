// The factory's flash against the system's own full update of the same
// firmware, and against the system's and the player's readings of it.
#include "tools/fwgen/factory_flash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "devlib/block_scan.h"
#include "devlib/firmware_program.h"
#include "devlib/system_area.h"
#include "sim/inspect.h"
#include "sim/inspect_versions.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"
#include "utilities/common/config.h"

namespace {

using namespace media_test;

// One chip's firmware on one type of flash. Both flashes of a run get the same bad blocks, so the
// two ways of writing have to step around the same gaps.
struct FactoryCase {
  std::uint32_t chip;
  DWORD mediaType;
  std::vector<std::uint32_t> bad;  // block 0 moves the CIS; one in the boot area, one at the top
};

class FactoryFlashTest : public testing_support::MachineTest, public testing::WithParamInterface<FactoryCase> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The system's code takes the reserved size from the configuration, the factory as an
    // argument. Both must get kReserved, or the two layouts would differ.
    SetReservedKilobytes(kReserved);
    SetDefaultBinaryFilesInfo(GetParam().chip, &files);
    // Keeps the order of the set, because the checks below match files by index alone.
    for (const fwgen::FirmwareFile& f : set.files) {
      images.contents.push_back(f.contents);
      images.prefixes.push_back(f.prefix);
    }
    // Comes after the loop so that it covers every file's contents and prefix.
    images.bind();
  }

  static constexpr std::uint32_t kReserved = 512;
  const fwgen::FirmwareSet set = fwgen::makeFirmwareSet(GetParam().chip);
  _BinaryFilesInformation files{};
  ImageFiles images;
};

// Writes one flash with the factory's code and a twin with the system's full update, then compares
// them page by page. After that the factory's flash is read back twice, through the player's view
// and through the system's.
TEST_P(FactoryFlashTest, AsTheFullUpdateLeavesIt) {
  const ULONG types[1] = {GetParam().mediaType};
  Rig factory(PlayerOf(GetParam().mediaType, GetParam().bad));
  fwgen::FactoryLayout layout;
  std::string error;
  ASSERT_TRUE(fwgen::writeFactoryFlash(factory.flash(), set, kReserved, layout, error)) << error;
  // Every row marks block 0 bad and leaves block 1 good, so the CIS lands in block 1. A row
  // without a bad block 0 would need another value here.
  EXPECT_EQ(layout.cisBlock, 1u);

  Rig updated(PlayerOf(GetParam().mediaType, GetParam().bad));
  // The block scan runs before the format, the order the updater's phases show, and both use the
  // same file table.
  ASSERT_EQ(vqmp3::BuildBlockStatus(updated.media(), types, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(vqmp3::FatFormatEx(updated.media(), types, 0, 1, images.images.data(), images.sizes.data(),
                               images.prefixPointers.data(), images.prefixSizes.data(), &files, nullptr),
            PROGRAM_MEDIA_SUCCESS);
  // Every page after the CIS (the full update writes no CIS; the logical format does).
  const std::uint32_t pages = factory.flash().geometry().pagesPerBlock;
  sim::RawPage a, b;
  std::uint32_t differing = 0;
  // Starts at the block after the CIS: with the CIS in block 1 and, say, 32 pages to a block, the
  // first page compared is 64.
  for (std::uint32_t page = (layout.cisBlock + 1) * pages; page < factory.flash().pageCount(); ++page) {
    factory.flash().peekPage(page, a);
    updated.flash().peekPage(page, b);
    // The count goes up for each differing page, but only the first five are reported: 12
    // differences give five messages and a final count of 12.
    if (a != b && differing++ < 5) ADD_FAILURE() << "page " << page << " of block " << page / pages;
  }
  EXPECT_EQ(differing, 0u);

  // The player sees the CIS with its card information, and the files with their versions.
  factory.flash().peekPage(layout.cisBlock * pages, a);
  EXPECT_TRUE(std::equal(sim::kCisBytes.begin(), sim::kCisBytes.end(), a.begin()));
  // The page holds the CIS bytes twice, at its start and again from byte 256.
  EXPECT_TRUE(std::equal(sim::kCisBytes.begin(), sim::kCisBytes.end(), a.begin() + 256));
  // The whole list is compared, so a second block taken for a CIS would fail as well.
  EXPECT_EQ(sim::FlashInspector(factory.flash()).blocksByKind()[sim::BlockKind::Cis],
            std::vector<std::uint32_t>{layout.cisBlock});
  const sim::ReservedAreaView area = sim::readReservedArea(factory.flash());
  EXPECT_EQ(area.firstBlock, layout.firstReservedBlock);
  EXPECT_EQ(area.systemBlocks, layout.reservedBlocks);
  // Has to stop the test on a mismatch, since the loop indexes area.files by the set's count.
  ASSERT_EQ(area.files.size(), set.files.size());
  for (std::size_t k = 0; k < set.files.size(); ++k) {
    EXPECT_EQ(area.files[k].tag, set.files[k].tag) << k;
    EXPECT_EQ(area.files[k].firstBlock, layout.firstBlockOf[k]) << k;
    EXPECT_EQ(area.files[k].version, set.files[k].version) << k;
  }

  // The system reads the same versions, and finds the reserved area it expects.
  _BinaryFilesInformation read = files;
  // Reads into a copy of the table, which brings the file entries along and receives the versions
  // found.
  ASSERT_EQ(vqmp3::GetFirmwareVersion(factory.media(), types, 0, &read), PROGRAM_MEDIA_SUCCESS);
  for (std::size_t k = 0; k < set.files.size(); ++k) {
    SCOPED_TRACE(k);
    // The four version words are split over two fields: for {2, 17, 0, 0}, deviceVersionB must
    // hold 2 and 17, and deviceVersionA 0 and 0.
    EXPECT_EQ(read.deviceVersionB[k][0], set.files[k].version[0]);
    EXPECT_EQ(read.deviceVersionB[k][1], set.files[k].version[1]);
    EXPECT_EQ(read.deviceVersionA[k][0], set.files[k].version[2]);
    EXPECT_EQ(read.deviceVersionA[k][1], set.files[k].version[3]);
  }
}

INSTANTIATE_TEST_SUITE_P(Players, FactoryFlashTest,
                         testing::Values(FactoryCase{8210, 5, {0, 3, 2046}}, FactoryCase{8200, 5, {0, 2, 2047}},
                                         FactoryCase{8210, 3, {0, 4, 1020}}),
                         [](const testing::TestParamInfo<FactoryCase>& info) {
                           // Gives names like "8210_type5". The bad blocks are not part of it, so
                           // two rows with the same chip and type would clash, and test names must
                           // be unique.
                           return std::to_string(info.param.chip) + "_type" + std::to_string(info.param.mediaType);
                         });

// Needs no machine, as the reserved size is passed in. The 16 kilobytes come to a single block on
// this flash, and the refusal must also give its reason in `error`.
TEST(FactoryFlash, RefusesAFlashWithoutRoom) {
  sim::FlashConfig config;
  config.mediaType = 5;
  sim::Flash flash(config);
  fwgen::FactoryLayout layout;
  std::string error;
  EXPECT_FALSE(fwgen::writeFactoryFlash(flash, fwgen::makeFirmwareSet(8210), 16, layout, error))
      << "one reserved block cannot hold five files and one left over";
  EXPECT_FALSE(error.empty());
}

}  // namespace
