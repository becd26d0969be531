// Erasing zone 0 and the data area, and the full update's system-area
// layout, against the simulated player.
#include "devlib/system_area.h"

#include <gtest/gtest.h>

#include "devlib/block_scan.h"
#include "devlib/block_status.h"
#include "devlib/firmware_program.h"
#include "sim/inspect.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace vqmp3;
using namespace media_test;

class SystemAreaTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // On the type 3 flash, with blocks of 16 * 512 bytes = 8 KB, this reserves 64 blocks. Tests
    // that need another size set it before they scan.
    SetReservedKilobytes(512);
  }
  void scan(Rig& rig, ULONG type) {
    ULONG types[1] = {type};
    // ASSERT_EQ compiles only in a function returning void, so this helper has no result.
    ASSERT_EQ(BuildBlockStatus(rig.media(), types, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  }
  // Without images all four arrays are null, which suits a run with program 0.
  PROGRAM_MEDIA_STATUS formatEx(Rig& rig, ULONG type, int program, ImageFiles* images, UCHAR row = 0) {
    ULONG types[1] = {type};
    return FatFormatEx(rig.media(), types, row, program, images ? images->images.data() : nullptr,
                       images ? images->sizes.data() : nullptr, images ? images->prefixPointers.data() : nullptr,
                       images ? images->prefixSizes.data() : nullptr, &files, nullptr);
  }
  // A page of the block programmed since its last erase.
  static bool Written(const sim::Flash& f, DWORD block) { return f.programCount(block * f.geometry().pagesPerBlock); }

  _BinaryFilesInformation files = BuiltInFiles();
};

TEST_F(SystemAreaTest, PrepareSupportedForTheFlashOnly) {
  EXPECT_EQ(FatPrepareSupported(0), 1);
  EXPECT_EQ(FatPrepareSupported(1), 0);
  EXPECT_EQ(FatPrepareSupported(255), 0);
}

TEST_F(SystemAreaTest, DataAreaOfAOneZoneFlashIsEmpty) {
  Rig rig(PlayerOf(3));
  scan(rig, 3);
  ULONG types[1] = {3};
  // Taken after the scan, so only erases made by FatEraseDataArea can change it. All 1,024 blocks
  // of type 3 lie in zone 0, yet progress must still reach 100.
  const auto before = rig.flash().counters().erases;
  EXPECT_EQ(FatEraseDataArea(rig.media(), types, 0, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.flash().counters().erases, before);
  EXPECT_EQ(rig.host.percentage, 100.0);
  EXPECT_EQ(rig.host.phases, (std::vector<PhaseCall>{{PHASE_BLOCK_ERASE, 0.0}, {PHASE_BLOCK_ERASE, 100.0}}));
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(SystemAreaTest, DataAreaErasesTheFreeBlocksOutsideZoneZero) {
  Rig rig(PlayerOf(1));  // 512 blocks of 8 pages, zone 0 of 256
  // Page 0 of each block is programmed so that Written can tell later whether the block was
  // erased. Block 100 lies inside zone 0, the other two outside.
  for (DWORD b : {100u, 300u, 511u}) MarkBlock(rig.flash(), b, 0xFF, 0xFF, 0x10, 0x01);
  MarkBlock(rig.flash(), 400, 0xFF, 0x00, 0xFF, 0xFF);  // bad
  // One failed erase does not stop the run: it still returns success, marks block 310 bad and
  // leaves 311 free.
  rig.flash().failErase(310);
  scan(rig, 1);
  // Clearing after the scan limits the count below to messages from the erase.
  m().trace().clear();
  ULONG types[1] = {1};
  ASSERT_EQ(FatEraseDataArea(rig.media(), types, 0, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_TRUE(Written(rig.flash(), 100)) << "zone 0 untouched";
  EXPECT_FALSE(Written(rig.flash(), 300));
  EXPECT_FALSE(Written(rig.flash(), 511));
  EXPECT_TRUE(Written(rig.flash(), 400)) << "bad blocks are not erased";
  // Blocks 255 and 256 straddle the zone border. Block 256 is erased although nothing was
  // programmed in it.
  EXPECT_EQ(rig.flash().eraseCount(255), 0u);
  EXPECT_EQ(rig.flash().eraseCount(256), 1u);
  EXPECT_EQ(rig.status(310), BLOCK_BAD);
  EXPECT_EQ(rig.status(311), BLOCK_FREE);
  std::size_t lines = 0;
  for (const std::string& line : m().trace().lines())
    lines += line.find("Bad Block: erase failed") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(rig.host.percentage, 100.0);
}

TEST_F(SystemAreaTest, DataAreaRefusals) {
  Rig rig(PlayerOf(3));
  ULONG types[2] = {3, 3};
  // Row 1 is refused even though its type is valid for the flash.
  EXPECT_EQ(FatEraseDataArea(rig.media(), types, 1, nullptr), PROGRAM_MEDIA_WRONG_MEDIA);
  types[0] = 36;
  EXPECT_EQ(FatEraseDataArea(rig.media(), types, 0, nullptr), PROGRAM_MEDIA_WRONG_MEDIA);
  // The phase is announced before the type is refused, and no closing 100 follows.
  EXPECT_EQ(rig.host.phases.back(), (PhaseCall{PHASE_BLOCK_ERASE, 0.0}));
  types[0] = 3;
  EXPECT_EQ(FatEraseDataArea(rig.media(), types, 0, nullptr), PROGRAM_MEDIA_NO_ANSWER) << "no scan";
  // None of the three refusals sends the player a command.
  EXPECT_EQ(rig.host.playerChannel().writes, 0u);
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(SystemAreaTest, LayoutWithoutProgrammingMarksBootAndReservedAreas) {
  // Bad blocks right after the CIS: the boot area moves past them.
  Rig rig(PlayerOf(3, {1, 3}));
  scan(rig, 3);
  ASSERT_EQ(formatEx(rig, 3, 0, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.host.phases, (std::vector<PhaseCall>{{PHASE_SYSTEM_ERASE, 0.0},
                                                     {PHASE_SYSTEM_ERASE, 100.0},
                                                     {PHASE_SYSTEM_MARKERS, 0.0},
                                                     {PHASE_SYSTEM_MARKERS, 100.0}}));
  // The boot area takes three good blocks after the CIS in block 0: 1 and 3 are bad, so it gets 2,
  // 4 and 5.
  for (DWORD b : {2u, 4u, 5u}) EXPECT_EQ(rig.status(b), BLOCK_SYSTEM) << b;
  EXPECT_EQ(rig.status(6), BLOCK_FREE);
  const sim::FlashInspector inspect(rig.flash());
  // 960 and 1023 are the ends of the reserved area, the last 64 of 1,024 blocks. Page 0 carries VQ
  // and page 1 MP, as FormSystemPage writes them.
  for (DWORD b : {2u, 4u, 5u, 960u, 1023u}) {
    EXPECT_EQ(inspect.page(b * 16).field, (std::array<std::uint8_t, 2>{'V', 'Q'})) << b;
    EXPECT_EQ(inspect.page(b * 16 + 1).field, (std::array<std::uint8_t, 2>{'M', 'P'})) << b;
  }
  EXPECT_FALSE(Written(rig.flash(), 959));
  // The next scan finds the reserved area as configured.
  scan(rig, 3);
  EXPECT_EQ(rig.state.systemBlockCount, 64u);
  EXPECT_TRUE(ReservedAreaMatches(rig.state));
}

struct FormatRefusal {
  const char* name;
  // A negative value removes the setting.
  long long reservedKilobytes;
  int program;
  std::size_t imageBytes;  // S-record data per file
  UCHAR row;
  PROGRAM_MEDIA_STATUS result;
};

// With 8 KB blocks, 20,000 KB would take 2,500 of 1,024 blocks. 40 KB gives five blocks, just as
// many as there are files, and is refused too. For the boot manager, 30,000 data bytes exceed the
// three boot blocks, 24,576 bytes, although 400 KB are reserved.
TEST_F(SystemAreaTest, FullUpdateRefusalsLeaveTheFlashAlone) {
  // 8 KB blocks; 32 KB reserved = 4 blocks.
  const FormatRefusal cases[] = {
      {"no reserved area configured", -1, 0, 0, 0, PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
      {"reserved area larger than the good blocks", 20000, 0, 0, 0, PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
      {"images of exactly the reserved area", 40, 1, 1101, 0, PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
      {"a boot manager larger than the boot area", 400, 1, 30000, 0, PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
      {"memory-card row", 512, 0, 0, 1, PROGRAM_MEDIA_WRONG_MEDIA},
  };
  for (const FormatRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the scan, so that scan and format work with the same reserved size.
    SetReservedKilobytes(c.reservedKilobytes);
    Rig rig(PlayerOf(3));
    scan(rig, 3);
    ImageFiles images = BuiltInImages(c.imageBytes);
    // Counted after the scan, so the comparison covers the refused format alone.
    const auto before = rig.flash().counters();
    EXPECT_EQ(formatEx(rig, 3, c.program, &images, c.row), c.result);
    EXPECT_EQ(rig.flash().counters().erases, before.erases);
    EXPECT_EQ(rig.flash().counters().programs, before.programs);
    EXPECT_EQ(rig.host.lockDepth, 0);
  }
}

TEST_F(SystemAreaTest, CisAsTheLastBlock) {
  Rig rig(PlayerOf(3));
  scan(rig, 3);
  // Overrides the scan's result so that no block follows the CIS for a boot area. Progress must
  // then stay at 0, where the completed layout run above closes its erase phase with 100.
  rig.state.cisBlock = 1023;
  EraseSystemArea(rig.media(), files);
  EXPECT_EQ(rig.host.percentage, 0.0);
}

}  // namespace
