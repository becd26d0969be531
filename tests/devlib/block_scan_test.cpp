// The block scan over small flash fixtures of the simulated player, and the
// reserved area's size rules.
#include "devlib/block_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "devlib/block_status.h"
#include "devlib/reserved_area.h"
#include "sim/inspect.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace vqmp3;
using namespace media_test;

// Runs the block scan on simulated flash with known marks and checks the recorded statuses, the
// CIS block, the system block count and the start of the reserved area. A test sets the reserved
// size, builds a player, marks blocks on its flash, scans, and reads the results from the rig's
// state. Counters on the flash and the player's channel show what a scan erased, wrote or asked
// for. Later tests take the firmware scan, which also looks at tags, and the arithmetic from sizes
// to blocks.
class BlockScanTest : public testing_support::MachineTest {};

constexpr DWORD kType = 3;  // 8 MB: 1,024 blocks of 16 pages (8 KB)
constexpr DWORD kBlocks = 1024;

// A fixture and what the scan must make of it; the defaults describe an erased flash with 512 KB
// reserved. Designated initialisers must follow the order of declaration, so a new field's place
// matters. A block missing from statuses goes unchecked.
struct ScanCase {
  const char* name;
  long long reservedKilobytes = 512;
  std::vector<std::uint32_t> factoryBad = {};
  std::function<void(sim::Flash&)> prepare = [](sim::Flash&) {};
  bool scans = true;
  DWORD cis = 0;
  std::map<DWORD, BYTE> statuses = {};
  DWORD systemBlocks = 0;
  DWORD firstReserved = kBlocks - 64;
  std::vector<DWORD> invalidated = {};  // blocks left all zero
};

TEST_F(BlockScanTest, Fixtures) {
  std::vector<std::uint32_t> allBad(kBlocks);
  for (DWORD b = 0; b < kBlocks; ++b) allBad[b] = b;
  const ScanCase cases[] = {
      {.name = "erased flash", .statuses = {{0, BLOCK_CIS}, {1, BLOCK_FREE}, {kBlocks - 1, BLOCK_FREE}}},
      {.name = "block 0 marked bad",
       .prepare = [](sim::Flash& f) { MarkBlock(f, 0, 0xFF, 0xF0, 0xFF, 0xFF); },
       .cis = 1,
       .statuses = {{0, BLOCK_BAD}, {1, BLOCK_CIS}, {2, BLOCK_FREE}},
       .invalidated = {0}},
      {.name = "factory-bad blocks before the CIS",
       .factoryBad = {0, 1},
       .cis = 2,
       .statuses = {{0, BLOCK_BAD}, {1, BLOCK_BAD}, {2, BLOCK_CIS}},
       .invalidated = {0, 1}},
      {.name = "data status with three zero bits is still the CIS",
       .prepare = [](sim::Flash& f) { MarkBlock(f, 0, 0xF8, 0xFF, 0xFF, 0xFF); },
       .statuses = {{0, BLOCK_CIS}}},
      {.name = "data status with four zero bits is invalid",
       .prepare = [](sim::Flash& f) { MarkBlock(f, 0, 0xF0, 0xFF, 0xFF, 0xFF); },
       .cis = 1,
       .statuses = {{0, BLOCK_BAD}, {1, BLOCK_CIS}},
       .invalidated = {0}},
      {.name = "markers after the CIS",
       .prepare =
           [](sim::Flash& f) {
             MarkBlock(f, 5, 0, 0, 'V', 'Q');
             MarkBlock(f, 6, 0, 0, 'M', 9);  // a tag not in the list
             MarkBlock(f, 7, 0, 0, 'M', 2);
             MarkBlock(f, 8, 0xFF, 0, 'V', 'Q');  // the data status is not looked at
             MarkBlock(f, 9, 0, 0x0F, 'V', 'Q');  // nor a marker without block status 0
           },
       .statuses = {{5, BLOCK_SYSTEM}, {6, BLOCK_BAD}, {7, BLOCK_SYSTEM}, {8, BLOCK_SYSTEM}, {9, BLOCK_BAD}}},
      {.name = "reserved area with a bad block",
       .reservedKilobytes = 32,  // 4 blocks
       .prepare =
           [](sim::Flash& f) {
             // The area is filled from the top with good blocks: 1,023, then 1,021, 1,020 and
             // 1,019, because bad block 1,022 does not count towards the four.
             for (DWORD b : {1023u, 1021u, 1020u, 1019u}) MarkBlock(f, b, 0, 0, 'V', 'Q');
             MarkBlock(f, 1022, 0xFF, 0x00, 0xFF, 0xFF);
           },
       .statuses = {{1022, BLOCK_BAD}, {1019, BLOCK_SYSTEM}, {1018, BLOCK_FREE}},
       .systemBlocks = 4,
       .firstReserved = 1019},
      {.name = "system blocks below a free block are not counted",
       .prepare =
           [](sim::Flash& f) {
             // The count runs down from the last block and stops at the first free one, here
             // 1,022, so 1,021 is left out.
             MarkBlock(f, 1023, 0, 0, 'V', 'Q');
             MarkBlock(f, 1021, 0, 0, 'V', 'Q');
           },
       .systemBlocks = 1},
      {.name = "reserved size larger than the good blocks", .reservedKilobytes = 20000, .firstReserved = kBlocks - 1},
      {.name = "reserved size beyond 32 bits of bytes", .reservedKilobytes = 0xFFFFFFFF, .firstReserved = kBlocks - 1},
      {.name = "no reserved area configured", .reservedKilobytes = -1, .firstReserved = kBlocks - 1},
      {.name = "no block can be the CIS", .factoryBad = allBad, .scans = false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetReservedKilobytes(c.reservedKilobytes);
    Rig rig(PlayerOf(kType, c.factoryBad));
    c.prepare(rig.flash());
    const _BinaryFilesInformation files = BuiltInFiles();
    const auto before = rig.flash().counters();
    ASSERT_EQ(ScanBlockStatus(rig.media(), kType, 0, &files), c.scans);
    // With no block left for the CIS the scan must fail before it changes the flash, so even the
    // bad blocks stay as they were.
    if (!c.scans) {
      EXPECT_EQ(rig.flash().counters().erases, before.erases) << "nothing erased";
      EXPECT_EQ(rig.flash().counters().programs, before.programs) << "nothing written";
      EXPECT_FALSE(rig.state.scanned);
      continue;
    }
    EXPECT_EQ(rig.state.cisBlock, c.cis);
    for (const auto& [block, status] : c.statuses) EXPECT_EQ(int{rig.status(block)}, int{status}) << "block " << block;
    EXPECT_EQ(rig.state.systemBlockCount, c.systemBlocks);
    EXPECT_EQ(rig.state.firstReservedBlock, c.firstReserved);
    const sim::FlashInspector inspect(rig.flash());
    // Bad blocks found before the CIS end up invalidated in all of their 16 pages; for block 1
    // these are pages 16 to 31.
    for (DWORD block : c.invalidated)
      for (DWORD page = block * 16; page < block * 16 + 16; ++page)
        EXPECT_EQ(inspect.page(page).form, sim::PageForm::Invalidated) << "page " << page;
    // One erase for each invalidated block and no more. Bad blocks after the CIS, such as 6 and 9
    // in the marker case, are recorded but not erased.
    EXPECT_EQ(rig.flash().counters().erases, before.erases + c.invalidated.size()) << "only invalid blocks erased";
  }
}

TEST_F(BlockScanTest, RefusalsReadNothing) {
  const _BinaryFilesInformation good = BuiltInFiles();
  _BinaryFilesInformation tooMany = good;
  tooMany.fileCount = 13;
  ULONG types[2] = {kType, kType};
  for (UCHAR row : {UCHAR{1}, UCHAR{2}, UCHAR{255}}) {
    Rig rig(PlayerOf(kType));
    EXPECT_EQ(BuildBlockStatus(rig.media(), types, row, &good, nullptr), PROGRAM_MEDIA_NO_ANSWER) << int{row};
    EXPECT_EQ(rig.host.playerChannel().writes, 0u);
  }
  const _BinaryFilesInformation* const unusable[] = {&tooMany, nullptr};
  for (const _BinaryFilesInformation* files : unusable) {
    Rig rig(PlayerOf(kType));
    EXPECT_EQ(BuildBlockStatus(rig.media(), types, 0, files, nullptr), PROGRAM_MEDIA_NO_ANSWER);
    EXPECT_EQ(rig.host.playerChannel().writes, 0u);
  }
  // An unknown type returns success without sending a command, yet CheckScanned still refuses it,
  // so success here does not mean that statuses exist.
  Rig rig(PlayerOf(kType));
  ULONG unknown[1] = {MEDIA_TYPE_UNKNOWN};
  EXPECT_EQ(BuildBlockStatus(rig.media(), unknown, 0, &good, nullptr), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.host.playerChannel().writes, 0u);
  EXPECT_EQ(CheckScanned(rig.state, MEDIA_TYPE_UNKNOWN), PROGRAM_MEDIA_NO_ANSWER);
}

TEST_F(BlockScanTest, PhaseTwoOnlyWhenTheCallerSetPhaseOne) {
  const _BinaryFilesInformation files = BuiltInFiles();
  ULONG types[1] = {kType};
  for (ULONG phase : {PHASE_IDLE, PHASE_INITIALISING}) {
    SCOPED_TRACE(phase);
    Rig rig(PlayerOf(kType));
    rig.host.setCurrentPhase(phase);
    ASSERT_EQ(BuildBlockStatus(rig.media(), types, 0, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
    if (phase == PHASE_IDLE) {
      EXPECT_TRUE(rig.host.phases.empty());
      EXPECT_EQ(rig.host.percentage, 0.0);
    } else {
      EXPECT_EQ(rig.host.phases, (std::vector<PhaseCall>{{PHASE_BLOCK_SCAN, 0.0}, {PHASE_BLOCK_SCAN, 100.0}}));
      EXPECT_DOUBLE_EQ(rig.host.percentage, 100.0);
    }
    EXPECT_EQ(rig.host.locks, 0) << "the scan takes no lock";
    // 1,024 blocks at 256 a command make 4 writes; a page read would add to the count.
    EXPECT_EQ(rig.host.playerChannel().writes, kBlocks / 256) << "256 blocks a command, no page reads";
  }
}

TEST_F(BlockScanTest, FirmwareBlocksGetTheirFilesStatus) {
  SetReservedKilobytes(32);
  Rig rig(PlayerOf(kType));
  // Block 1020: the file tagged 0; 1021: 'P'; 1022: "VQ" with a tag not in the list.
  const std::pair<DWORD, BYTE> marked[] = {{1020, 0}, {1021, 'P'}, {1022, 0x77}};
  // The first page carries the marker of a system block and the second the tag that names its
  // file, so the two pages are marked separately.
  for (const auto& [block, tag] : marked) {
    MarkPage(rig.flash(), block * 16, 0, 0, 'V', 'Q');
    MarkPage(rig.flash(), block * 16 + 1, 0, 0, 'M', tag);
  }
  MarkBlock(rig.flash(), 1023, 0, 0, 'V', 'Q');  // page 1 without a marker
  const _BinaryFilesInformation files = BuiltInFiles();
  // Tag 0 yields its file's status, while 'P', the unlisted 0x77 and the missing second marker all
  // give BLOCK_SYSTEM. All four count as system blocks, which matches 32 KB reserved in blocks of
  // 8 KB.
  ASSERT_TRUE(ScanFirmwareBlocks(rig.media(), kType, 0, &files));
  EXPECT_EQ(rig.status(1020), StatusFromTag(0));
  EXPECT_EQ(rig.status(1021), BLOCK_SYSTEM);
  EXPECT_EQ(rig.status(1022), BLOCK_SYSTEM);
  EXPECT_EQ(rig.status(1023), BLOCK_SYSTEM);
  EXPECT_EQ(rig.state.systemBlockCount, 4u);
  EXPECT_TRUE(ReservedAreaMatches(rig.state));
}

TEST_F(BlockScanTest, ReservedBlocksAndFit) {
  // With 512-byte pages, 16 pages make 8 KB and 32 make 16 KB. Sizes round up: 1,000 KB / 16 KB =
  // 62.5 gives 63. A negative setting counts as no area, and the largest one must not overflow on
  // its way to bytes.
  struct {
    long long kilobytes;
    DWORD pages;
    DWORD blocks;
  } const sizes[] = {{1, 16, 1}, {0, 16, 0}, {-1, 16, 0}, {1000, 32, 63}, {512, 32, 32}, {0xFFFFFFFF, 32, 268435456}};
  for (const auto& s : sizes) {
    SetReservedKilobytes(s.kilobytes);
    EXPECT_EQ(ReadReservedBlocks(512, static_cast<WORD>(s.pages)), s.blocks) << s.kilobytes << " KB";
  }
  // Payload bytes round up to whole sectors, 1,000 to 2 x 512, and image bytes to whole blocks,
  // while BytesToBlocks rounds down: one byte short of three 16 KB blocks is 2.
  EXPECT_EQ(PayloadSectorBytes(1000), 1024u);
  EXPECT_EQ(ImageBlockBytes(4, 1000), 16384u);
  EXPECT_EQ(ImageBlockBytes(4, 0), 0u);
  EXPECT_EQ(BytesToBlocks(4, 16384 * 3 - 1), 2u);

  SetReservedKilobytes(32);  // R = 4 blocks of 8 KB
  Rig rig(PlayerOf(kType));
  const _BinaryFilesInformation files = BuiltInFiles();
  ASSERT_TRUE(ScanBlockStatus(rig.media(), kType, 0, &files));
  // The images must leave at least one reserved block over: 3 of the 4 blocks fit, 4 do not.
  EXPECT_TRUE(ImagesFit(rig.state, kType, 3 * 8192));
  EXPECT_FALSE(ImagesFit(rig.state, kType, 4 * 8192));
  SetReservedKilobytes(0);
  EXPECT_FALSE(ImagesFit(rig.state, kType, 0)) << "no reserved area: nothing fits";
  // ImagesFit follows the current setting, so the scanned state can be reused. Reserving 1,021 of
  // 1,024 blocks leaves 3 outside the area, which is too few; reserving 1,020 leaves 4, which is
  // enough.
  SetReservedKilobytes(8 * (kBlocks - 3));
  EXPECT_FALSE(ImagesFit(rig.state, kType, 0)) << "no room beside the boot area";
  SetReservedKilobytes(8 * (kBlocks - 4));
  EXPECT_TRUE(ImagesFit(rig.state, kType, 0));
}

TEST(BlockStatusTags, MapOneToOne) {
  EXPECT_EQ(StatusFromTag('P'), BLOCK_SYSTEM);
  EXPECT_EQ(TagFromStatus(BLOCK_SYSTEM), 'P');
  EXPECT_EQ(StatusFromTag(2), 6);
  EXPECT_EQ(TagFromStatus(6), 2);
}

}  // namespace
