// The logical format against the simulated player: the volume the player's
// own mapping reads back, the verify-and-retire retry, the refusals, and
// fsck.fat and mtools on the disk image of a formatted player.
#include "devlib/logical_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "devlib/block_status.h"
#include "devlib/capacity_layout.h"
#include "sim/inspect.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace vqmp3;
using namespace media_test;
using Bytes = std::vector<BYTE>;

// Holds the two steps that each test strings together: scan fills the rig's block table, and
// format works from it. With no scan the format answers PROGRAM_MEDIA_NO_ANSWER, so a test that
// expects a volume scans the same Rig first. The 512 KB set up here is the reserved area that
// format subtracts from the volume unless a test changes it.
class LogicalFormatTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetReservedKilobytes(512);
  }

  PROGRAM_MEDIA_STATUS scan(Rig& rig, ULONG type) {
    ULONG types[2] = {type, MEDIA_TYPE_UNKNOWN};
    return BuildBlockStatus(rig.media(), types, 0, &files, nullptr);
  }
  // With fromConfiguration at 1 the reserved area is the configured number of kilobytes; with 0 it
  // is the system blocks that the scan counted. Row 0 selects types[0], the one entry with a real
  // media type.
  PROGRAM_MEDIA_STATUS format(Rig& rig, ULONG type, UCHAR row = 0, int fromConfiguration = 1) {
    ULONG types[2] = {type, MEDIA_TYPE_UNKNOWN};
    return QuickFormatVqmp(rig.media(), types, row, fromConfiguration, nullptr);
  }

  _BinaryFilesInformation files = BuiltInFiles();
};

// Builds a new map from the flash at each call, so the answer reflects what is on the pages now
// and not what the format kept in memory. A sector whose logical block was never written still
// reads as Ok, filled with 0xFF.
Bytes LogicalSector(sim::Flash& flash, DWORD sector) {
  sim::LogicalMap map(flash);
  Bytes out(512);
  sim::SimTime time = 0;
  EXPECT_EQ(map.readSector(sector, std::span<std::uint8_t, 512>(out.data(), 512), time), sim::LogicalMap::Result::Ok)
      << "sector " << sector;
  return out;
}

// Takes the expected bytes from BuildSystemSector itself. Comparing with it therefore proves that
// the right sector landed in the right place with the right volume size; fsck.fat and mtools judge
// the contents further down.
Bytes Built(DWORD type, DWORD count, DWORD sector) {
  Bytes out(512);
  BuildSystemSector(CapacityLayoutTable[type], count, sector, Sector(out.data(), 512));
  return out;
}

TEST_F(LogicalFormatTest, ErasedEightMegabytePlayer) {
  Rig rig(PlayerOf(3));
  ASSERT_EQ(scan(rig, 3), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(format(rig, 3), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.status(0), BLOCK_CIS);
  // The system area is sectors 0 to 63. At 16 sectors a block that makes four logical blocks,
  // which go into the first free blocks after the CIS.
  for (DWORD b = 1; b <= 4; ++b) EXPECT_EQ(rig.status(b), BLOCK_LOGICAL) << b;
  EXPECT_EQ(rig.status(5), BLOCK_FREE);
  // 512 KB reserved: 64 blocks of 16 pages.
  const DWORD count = 15975 - 1024;
  for (DWORD s : {0u, 25u, 26u, 29u, 30u, 63u}) EXPECT_EQ(LogicalSector(rig.flash(), s), Built(3, count, s)) << s;
  EXPECT_EQ(LogicalSector(rig.flash(), 64), Bytes(512, 0xFF)) << "nothing past the last sector written";
  EXPECT_EQ(rig.host.phases, (std::vector<PhaseCall>{{PHASE_BLOCK_ERASE, 0.0},
                                                     {PHASE_BLOCK_ERASE, 100.0},
                                                     {PHASE_LOGICAL_FORMAT, 0.0},
                                                     {PHASE_LOGICAL_FORMAT, 100.0},
                                                     {PHASE_LOGICAL_FORMAT, 100.0}}));
  EXPECT_EQ(rig.host.formatStatus, 1);
  // One lock is counted over the scan and the format together, and a depth of zero shows that it
  // was given back.
  EXPECT_EQ(rig.host.lockDepth, 0);
  EXPECT_EQ(rig.host.locks, 1);
  // The CIS page: the record twice, no logical block.
  sim::RawPage raw;
  rig.flash().peekPage(0, raw);
  Bytes cis(512);
  BuildCisData(std::span<BYTE, 512>(cis.data(), 512));
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 512), cis);
  EXPECT_EQ(raw[512 + 6], 0);
  EXPECT_EQ(raw[512 + 7], 0);
}

// Block 2 fails its read-back, so logical block 1 moves on to block 3 and the later ones shift
// with it: logical 0 to 3 end in blocks 1, 3, 4 and 5. The volume must still read back whole.
TEST_F(LogicalFormatTest, APageThatReadsBackDifferentRetiresItsBlock) {
  Rig rig(PlayerOf(3));
  ASSERT_EQ(scan(rig, 3), PROGRAM_MEDIA_SUCCESS);
  (void)rig.flash().mismatchBlock(2);  // would hold logical block 1
  ASSERT_EQ(format(rig, 3), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.status(2), BLOCK_BAD);
  for (DWORD b : {1u, 3u, 4u, 5u}) EXPECT_EQ(rig.status(b), BLOCK_LOGICAL) << b;
  // The fault has to go before the map is built, so that the pages are judged by what they hold
  // and not by the simulated read error.
  rig.flash().clearFaults();
  sim::LogicalMap map(rig.flash());
  EXPECT_EQ(map.physicalOf(1), 3u);
  EXPECT_EQ(map.physicalOf(3), 5u);
  const sim::FlashInspector inspect(rig.flash());
  // Block 2 is pages 32 to 47. Its first, a middle and its last page must be invalidated, or a
  // later mapping could find two blocks claiming logical block 1.
  for (DWORD page : {32u, 40u, 47u}) EXPECT_EQ(inspect.page(page).form, sim::PageForm::Invalidated) << page;
  for (DWORD s : {0u, 16u, 25u, 31u, 63u}) EXPECT_EQ(LogicalSector(rig.flash(), s), Built(3, 15975 - 1024, s)) << s;
}

// The defaults describe a format that would succeed; a case changes only what causes its refusal.
// The result has no default, so every case must name one.
struct RefusalCase {
  const char* name;
  UCHAR row = 0;
  ULONG formatType = 3;  // the media type the format is handed
  bool scanFirst = true;
  long long reservedKilobytes = 512;
  bool deviceVersionAnswers = true;
  bool formatStatusAnswers = true;
  PROGRAM_MEDIA_STATUS result;
  bool volumeWritten = false;
};

TEST_F(LogicalFormatTest, Refusals) {
  const RefusalCase cases[] = {
      {.name = "media row outside the table", .row = 1, .result = PROGRAM_MEDIA_WRONG_MEDIA},
      {.name = "no known geometry", .formatType = 36, .result = PROGRAM_MEDIA_WRONG_MEDIA},
      {.name = "no scan", .scanFirst = false, .result = PROGRAM_MEDIA_NO_ANSWER},
      {.name = "scan of another media type", .formatType = 4, .result = PROGRAM_MEDIA_WRONG_MEDIA},
      {.name = "device version not read", .deviceVersionAnswers = false, .result = PROGRAM_MEDIA_NO_ANSWER},
      {.name = "reserved area leaves no volume", .reservedKilobytes = 8000, .result = PROGRAM_MEDIA_ERASE_FAILED},
      {.name = "reserved area larger than the flash",
       .reservedKilobytes = 0xFFFFFFFF,
       .result = PROGRAM_MEDIA_ERASE_FAILED},
      {.name = "format status refused",
       .formatStatusAnswers = false,
       .result = PROGRAM_MEDIA_ERASE_FAILED,
       .volumeWritten = true},
  };
  // The size limit shows in the 8,000 KB case: that is 16,000 sectors, more than the 15,975 of
  // this player, so no sector is left for a volume.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetReservedKilobytes(c.reservedKilobytes);
    Rig rig(PlayerOf(3));
    if (c.scanFirst) {
      ASSERT_EQ(scan(rig, 3), PROGRAM_MEDIA_SUCCESS);
    }
    // Switched off only after the scan, so that the refusal comes from the format's own question
    // to the player.
    rig.host.deviceVersionAnswers = c.deviceVersionAnswers;
    rig.host.formatStatusAnswers = c.formatStatusAnswers;
    // Counted after the scan, so that the comparison covers the format alone.
    const auto before = rig.flash().counters();
    EXPECT_EQ(format(rig, c.formatType, c.row), c.result);
    EXPECT_EQ(rig.host.lockDepth, 0);
    const auto after = rig.flash().counters();
    // The format status is set last. A refusal there reports failure although the volume is
    // already complete, which is why this case checks for the volume and not for an untouched
    // flash.
    if (c.volumeWritten) {
      EXPECT_EQ(LogicalSector(rig.flash(), 0), Built(3, 15975 - 1024, 0));
    } else {
      EXPECT_EQ(after.erases, before.erases) << "nothing erased";
      EXPECT_EQ(after.programs, before.programs) << "nothing written";
    }
  }
}

// The scan accepts these types, so the refusal is the format's own, and the erase counter shows
// that it comes before the flash is touched.
TEST_F(LogicalFormatTest, SmallMediaTypesAreRefusedBeforeAnyErase) {
  for (ULONG type : {0u, 1u, 2u}) {
    Rig rig(PlayerOf(type));
    ASSERT_EQ(scan(rig, type), PROGRAM_MEDIA_SUCCESS);
    const auto before = rig.flash().counters();
    EXPECT_EQ(format(rig, type), PROGRAM_MEDIA_WRONG_MEDIA) << type;
    EXPECT_EQ(rig.flash().counters().erases, before.erases);
  }
}

TEST_F(LogicalFormatTest, LogicalBlocksStayInZoneZero) {
  // Every block of zone 0 after the CIS but four is bad: the system area
  // (sectors 0 to 127 of a 64 MB player, four blocks) just fits.
  std::vector<std::uint32_t> bad;
  for (std::uint32_t b = 5; b < 1024; ++b) bad.push_back(b);
  {
    Rig rig(PlayerOf(7, bad));
    ASSERT_EQ(scan(rig, 7), PROGRAM_MEDIA_SUCCESS);
    // Blocks 1 to 4 are the only good ones left after the CIS, and all four are used.
    ASSERT_EQ(format(rig, 7), PROGRAM_MEDIA_SUCCESS);
  }
  bad.insert(bad.begin(), 4);
  Rig rig(PlayerOf(7, bad));
  ASSERT_EQ(scan(rig, 7), PROGRAM_MEDIA_SUCCESS);
  // With block 4 bad as well, three blocks remain for four logical ones. The format must fail and
  // not borrow from zone 1, whose blocks are all free.
  EXPECT_EQ(format(rig, 7), PROGRAM_MEDIA_ERASE_FAILED);
  for (DWORD b = 1024; b < 2048; ++b) ASSERT_EQ(rig.status(b), BLOCK_FREE) << b;
}

// The 40 system blocks of 32 sectors take 1,280 sectors, and 63,965 - 1,280 = 62,685. Had the
// configured 512 KB been used, the volume would have 62,941 sectors and the comparisons below
// would fail.
TEST_F(LogicalFormatTest, SwitchClearTakesTheSystemBlocksOfTheScan) {
  Rig rig(PlayerOf(5));
  // 40 system blocks at the top of a 32 MB flash.
  for (DWORD b = 2048 - 40; b < 2048; ++b) MarkBlock(rig.flash(), b, 0, 0, 'V', 'Q');
  ASSERT_EQ(scan(rig, 5), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(rig.state.systemBlockCount, 40u);
  ASSERT_EQ(format(rig, 5, 0, 0), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(LogicalSector(rig.flash(), 0), Built(5, 62685, 0));
  EXPECT_EQ(LogicalSector(rig.flash(), 35), Built(5, 62685, 35));
}

// The disk the player shows, from its boot sector to the volume's end, as
// the player's own mapping reads it.
std::string WriteVolumeImage(sim::Flash& flash, DWORD type, const std::string& path) {
  const CapacityLayout& l = CapacityLayoutTable[type];
  sim::LogicalMap map(flash);
  Bytes mbr(512);
  sim::SimTime time = 0;
  (void)map.readSector(0, std::span<std::uint8_t, 512>(mbr.data(), 512), time);
  // The sector count of the first partition entry, little-endian at 446 + 12. The top byte is
  // widened to DWORD first, because shifting it as an int could reach the sign bit.
  const DWORD count = mbr[458] | mbr[459] << 8 | mbr[460] << 16 | DWORD{mbr[461]} << 24;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Bytes sector(512);
  // Starts at the boot sector and not at sector 0, since the tools expect a bare volume without a
  // partition table in front.
  for (DWORD s = l.bootSector; s < l.bootSector + count; ++s) {
    if (map.readSector(s, std::span<std::uint8_t, 512>(sector.data(), 512), time) != sim::LogicalMap::Result::Ok)
      return "unreadable sector " + std::to_string(s);
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
  return {};
}

// Runs a command; its output (both streams) and exit code.
std::pair<int, std::string> RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "cannot run"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose gives the wait status, which keeps the exit code in its second byte: exit code 1
  // arrives here as 256.
  return {::pclose(pipe), output};
}

// What fsck.fat says beyond its banner, its summary and the empty-label remark.
std::string Findings(const std::string& output) {
  // Matched as prefixes. The "/" entry covers the summary line, which opens with the absolute path
  // of the image.
  static const char* const allowed[] = {"fsck.fat ", "Label '' stored in boot sector is not valid.",
                                        "  Auto-removing label from boot sector.", "Leaving filesystem unchanged.",
                                        "/"};
  std::string findings;
  std::size_t at = 0;
  while (at < output.size()) {
    // A last line without a newline makes find return npos; the minimum cuts that to the length,
    // and at = end + 1 then ends the loop.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    bool known = false;
    for (const char* a : allowed) known = known || line.rfind(a, 0) == 0;
    if (!known) findings += line + "\n";
  }
  return findings;
}

class OutsideCheck : public LogicalFormatTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(OutsideCheck, FsckAndMtoolsAcceptTheEmptyVolume) {
  if (std::system("command -v fsck.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
  if (std::system("command -v mdir >/dev/null 2>&1") != 0) GTEST_SKIP() << "mdir (mtools) is not installed";
  const DWORD type = GetParam();
  Rig rig(PlayerOf(type));
  ASSERT_EQ(scan(rig, type), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(format(rig, type), PROGRAM_MEDIA_SUCCESS);
  // The type and the process id keep test processes that run at the same time from writing the
  // same image.
  const std::string image =
      ::testing::TempDir() + "vqmp3_volume_" + std::to_string(type) + "_" + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(WriteVolumeImage(rig.flash(), type, image), "");

  // fsck.fat reads a label where the boot sector keeps none; that remark
  // (exit code 1) is the only finding allowed.
  const auto [fsckCode, fsck] = RunTool("fsck.fat -n " + image);
  // 256 is exit code 1 as RunTool reports it, the code that goes with the label remark.
  EXPECT_TRUE(fsckCode == 0 || fsckCode == 256) << fsck;
  EXPECT_EQ(Findings(fsck), "") << fsck;
  EXPECT_NE(fsck.find(": 0 files, 0/"), std::string::npos) << fsck;
  const auto [mdirCode, mdir] = RunTool("mdir -i " + image + " ::");
  EXPECT_EQ(mdirCode, 0) << mdir;
  EXPECT_NE(mdir.find("has no label"), std::string::npos) << mdir;
  EXPECT_NE(mdir.find("No files"), std::string::npos) << mdir;
  std::remove(image.c_str());
}

// The size becomes part of the test name, so the types listed here must differ in sizeMegabytes:
// gtest wants unique names.
INSTANTIATE_TEST_SUITE_P(Players, OutsideCheck, ::testing::Values(4u, 7u, 11u), [](const auto& info) {
  return std::to_string(CapacityLayoutTable[info.param].sizeMegabytes) + "MB";
});

}  // namespace
