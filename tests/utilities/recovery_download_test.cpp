// The recovery download object over the whole stack: VqMp3, VqMp3Rec, the
// bus and the simulated chip's loader, with the file list and the S-record
// file read from the machine's registry and install folder.
#include <gtest/gtest.h>

#include <optional>

#include "sim/recovery_loader.h"
#include "tests/utilities/recovery_rig.h"
#include "utilities/common/recovery_downloader.h"

namespace recovery_test {
namespace {

using machine::milliseconds;
using machine::OsVersion;

class RecoveryDownloadTest : public RecoveryRig {};

TEST_F(RecoveryDownloadTest, BlocksGoOutWholeWithTheirPauses) {
  struct Case {
    ULONG size;
    std::vector<std::size_t> blocks;
    std::vector<machine::Time> gaps;  // from the end of each write to the start of the next
    machine::Time firstAfter;         // from the start of the writing to the first write
  };
  const Case cases[] = {
      {8192, {4096, 4096}, {milliseconds(750)}, 0},
      {4097, {4096, 1}, {milliseconds(750)}, 0},
      {12289, {4096, 4096, 4096, 1}, {milliseconds(250), milliseconds(250), milliseconds(750)}, 0},
      {4096, {4096}, {}, milliseconds(500)},
      {1, {1}, {}, milliseconds(500)},
  };
  prepare(OsVersion::Win2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes");
    device->writes.clear();
    EXPECT_EQ(run("blocks " + std::to_string(c.size) + " 15") & kSucceeded, kSucceeded);
    ASSERT_EQ(device->writes.size(), c.blocks.size());
    EXPECT_EQ(device->writes[0].start - BlocksStarted(), c.firstAfter);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(device->writes[i].bytes, c.blocks[i]) << "block " << i;
      if (i > 0) {
        EXPECT_EQ(device->writes[i].start - device->writes[i - 1].end, c.gaps[i - 1]) << "block " << i;
      }
    }
  }
}

TEST_F(RecoveryDownloadTest, EachBlockRaisesTheProgressByAnEqualShareOfWhatIsLeft) {
  struct Case {
    ULONG size;
    LONG start;
    LONG end;
  };
  // 10 blocks from 15 add 8 each; what the division leaves stays below 100.
  const Case cases[] = {{40960, 15, 95}, {36865, 15, 95}, {8192, 15, 99}, {4096, 15, 100}, {4096, 100, 100}};
  prepare(OsVersion::Win2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.start);
    const DWORD code = run("blocks " + std::to_string(c.size) + " " + std::to_string(c.start));
    EXPECT_EQ(code & kSucceeded, kSucceeded);
    EXPECT_EQ(percentOf(code), static_cast<DWORD>(c.end));
  }
}

TEST_F(RecoveryDownloadTest, TheRecoveryFileOfTheListIsPackedAndTheChipTakesIt) {
  prepare(OsVersion::Win2000);
  const SRecordFile file = MakeSRecordFile(1300);  // 10 blocks
  setFileList({"Kickoff_8210.s", "Vqmpsys_8210.s", "usbmsc.s", "resource_8210.bin", "dcc_8210.s"}, 5);
  writeFile("dcc_8210.s", file.text);
  writeFile("usbmsc.s", MakeSRecordFile(2).text);
  const DWORD code = run("download");
  EXPECT_EQ(code & kSucceeded, kSucceeded);
  EXPECT_EQ(percentOf(code), 100u);
  EXPECT_EQ(player->recoveryLoader().lastVerdict(), sim::RecoveryVerdict::Accepted);
  EXPECT_EQ(player->recoveryLoader().body(), file.body);
  ASSERT_EQ(device->writes.size(), 10u);
  EXPECT_EQ(device->writes.back().bytes, PackedLength(file) - 9 * 4096);
}

TEST_F(RecoveryDownloadTest, NothingIsSentWhenTheImageCannotBeHad) {
  const SRecordFile good = MakeSRecordFile(4);
  std::string badSum = good.text;
  badSum[badSum.find("S1", badSum.find("S1") + 1) + 20] ^= 1;  // a data digit of the second record
  std::string cutOff = good.text.substr(0, good.text.rfind("S1") + 30);
  // Fits its 260-byte buffer, but not with the file name behind it.
  const std::string longFolder = std::string(kInstallFolder) + "\\" + std::string(220, 'x');
  struct Case {
    const char* what;
    std::string folder;  // "Install Folder"; empty: missing
    std::vector<std::string> names;
    DWORD recoveryNumber;
    std::optional<std::string> contents;  // of "dcc_8210.s"; none: no file
    DWORD percent;         // progress left behind
  };
  const std::vector<std::string> five = {"a.s", "b.s", "c.s", "d.s", "dcc_8210.s"};
  const std::vector<Case> cases = {
      {"one bad checksum", kInstallFolder, five, 5, badSum, 5},
      {"a record cut off by the end of the file", kInstallFolder, five, 5, cutOff, 5},
      {"no Install Folder, though the file is in the root", "", five, 5, good.text, 0},
      {"an install folder too long for a path", longFolder, five, 5, good.text, 0},
      {"recovery file number 0", kInstallFolder, five, 0, good.text, 0},
      {"recovery file number past the count", kInstallFolder, five, 6, good.text, 0},
      {"recovery file number past the 12 the list holds", kInstallFolder,
       std::vector<std::string>(13, "dcc_8210.s"), 13, good.text, 0},
      {"no recovery file", kInstallFolder, five, 5, std::nullopt, 0},
      {"an empty recovery file", kInstallFolder, five, 5, "", 0},
  };
  prepare(OsVersion::Win2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setInstallFolder(c.folder);
    setFileList(c.names, c.recoveryNumber);
    std::error_code ignored;
    std::filesystem::remove(root / "Program Files" / "Tamrick" / "RQM" / "dcc_8210.s", ignored);
    if (c.contents) writeFile("dcc_8210.s", *c.contents);
    writeFile("C:\\dcc_8210.s", good.text);
    const DWORD code = run("download");
    EXPECT_EQ(code & kSucceeded, 0u);
    EXPECT_EQ(percentOf(code), c.percent);
    EXPECT_TRUE(device->writes.empty());
  }
}

TEST_F(RecoveryDownloadTest, AChipIdThatIsNoChipModelNamesNoImage) {
  prepare(OsVersion::Win2000);
  setFileList({"a.s", "b.s", "c.s", "d.s", "dcc_8210.s"}, 5);
  writeFile("dcc_8210.s", MakeSRecordFile(3).text);
  writeFile("dcc.s", MakeSRecordFile(3).text);  // what any other id would name: the 8200 list's recovery file
  const DWORD irps = run("irps");
  ASSERT_EQ(irps >> 24, 1u) << "the chip-id query is one request";
  // The query fails: VqMp3 answers its substitute 0x0E8B8210.
  machine::FaultPlan fail;
  fail.failNth = ((irps >> 16) & 0xFF) + 1;  // counted from the arming
  m().faults().arm("IoAllocateIrp", fail);
  const DWORD code = run("download");
  m().faults().disarm("IoAllocateIrp");
  EXPECT_EQ(code & kSucceeded, 0u);
  EXPECT_EQ(percentOf(code), 0u);
  EXPECT_TRUE(device->writes.empty());
  // The same download with the query answered goes through.
  EXPECT_EQ(run("download") & kSucceeded, kSucceeded);
}

TEST_F(RecoveryDownloadTest, TheEightyTwoHundredListNamesItsOwnRecoveryFile) {
  prepare(OsVersion::Win98, RecoveryPlayer(8200));
  const SRecordFile file = MakeSRecordFile(3);
  // No "\8200" subkey: the built-in list, recovery file 3 "dcc.s".
  writeFile("dcc.s", file.text);
  EXPECT_EQ(run("download") & kSucceeded, kSucceeded);
  EXPECT_EQ(player->recoveryLoader().body(), file.body);
}

}  // namespace
}  // namespace recovery_test
