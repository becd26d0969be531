// VqMp3Upgrade's update end to end on Windows 98: the dialog, VqMp3, the
// player's drivers and the simulated player, on the machine's clock.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "devlib/VqMp3.h"
#include "sim/inspect_versions.h"
#include "tests/e2e/fat_check.h"
#include "tests/e2e/upgrade_worker_fixture.h"
#include "tools/fwgen/factory_flash.h"
#include "tools/fwgen/image.h"

namespace e2e::upgrade {
namespace {

using afx::test::UiDriver;

const std::vector<std::string> kQuickPhases{"Initializing",   "Scanning blocks", "Copying boot files",
                                            "Erasing blocks", "Closing Device",  "Complete"};
// Phases 3 and 4 share their text.
const std::vector<std::string> kFullPhases{"Initializing",   "Scanning blocks", "Erasing blocks", "Copying boot files",
                                           "Erasing blocks", "Creating FAT",    "Closing Device", "Complete"};
constexpr const char* kOlderVersion = "  2.016";
constexpr const char* kFilesVersion = "  2.017";
constexpr const char* kNoCommunication = "No communication with the device,\na transfer may be in progress.";
constexpr const char* kNotBootMedia =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";

// A player laid out for another reserved area has no versions the library
// can read: the start says so.
// The box came before the dialog was shown: the dialog is its owner.
HWND AnswerTheVersionReadFailure(UiDriver& ui) {
  const auto box = ui.waitMessageBox();
  EXPECT_EQ(box.text, kNoCommunication);
  ui.answer(box, IDOK);
  ui.use(box.owner).settle();
  EXPECT_EQ(ui.text(kCurrentVersion), "No version available");
  return box.owner;
}

// fsck.fat's remark on the boot sector's label field, which the logical
// format leaves zero beside the extended boot signature.
std::string WithoutLabelRemark(std::string findings) {
  for (const char* remark : {"Label '' stored in boot sector is not valid.\n", "  Auto-removing label from boot sector.\n"})
    if (auto at = findings.find(remark); at != std::string::npos) findings.erase(at, std::string(remark).size());
  return findings;
}

// Every file of the set has its first reserved block with the file's
// version words, read the way the player's loader reads them.
void ExpectFirmwareOf(const fwgen::FirmwareSet& set, sim::Flash& flash) {
  const sim::ReservedAreaView view = sim::readReservedArea(flash);
  for (const auto& f : set.files) {
    auto stored = std::find_if(view.files.begin(), view.files.end(),
                               [&](const sim::StoredFirmware& s) { return s.tag == f.tag; });
    ASSERT_NE(stored, view.files.end()) << f.name;
    EXPECT_EQ(stored->version, f.version) << f.name;
  }
}

void ExpectOverallBarOnlyRose(UiDriver& ui) {
  const std::vector<int> overall = ui.positions(kOverallBar);
  EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end())) << testing::PrintToString(overall);
  ASSERT_FALSE(overall.empty());
  EXPECT_EQ(overall.back(), 100);
}

class QuickUpdate : public UpgradeWorkerTest, public testing::WithParamInterface<machine::OsVersion> {
 protected:
  QuickUpdate() : UpgradeWorkerTest(GetParam()) {}
};

// The volume is released the 9x way or the NT way.
TEST_P(QuickUpdate, ProgramsTheFilesIntoTheReservedArea) {
  auto player = plugOlderPlayer();
  UiDriver ui;
  startDialog(ui);
  EXPECT_EQ(ui.text(kCurrentVersion), kOlderVersion);
  EXPECT_EQ(ui.text(kUpgradeVersion), kFilesVersion);
  ASSERT_TRUE(ui.checked(kQuick));
  ASSERT_TRUE(ui.enabled(kStart));
  const auto before = player->firmware().counters();

  ui.click(kStart);
  EXPECT_FALSE(ui.enabled(IDOK));
  EXPECT_EQ(phasesUntil(ui, "Complete"), kQuickPhases);
  ui.waitUntil([&] { return ui.position(kOverallBar) == 100; }, "the overall bar at 100");
  waitForWorkerEnd(ui);
  EXPECT_TRUE(ui.enabled(kStart));
  ExpectOverallBarOnlyRose(ui);

  EXPECT_EQ(ui.text(kCurrentVersion), kFilesVersion);
  EXPECT_EQ(ui.text(kUpgradeVersion), kFilesVersion);
  ExpectFirmwareOf(files, player->flash());
  EXPECT_GT(player->firmware().counters().pagesProgrammed, before.pagesProgrammed);
  // Its attributes, then the file itself (the player's disk has no file
  // system on this machine, so both are refused).
  EXPECT_EQ(settingsFileTouches(), 2u);
  EXPECT_TRUE(deviceReleased(0));
  EXPECT_TRUE(volumeFree(kPlayerDrive));
  EXPECT_EQ(closeDialog(ui), 0u);
}

INSTANTIATE_TEST_SUITE_P(Systems, QuickUpdate, testing::Values(machine::OsVersion::Win98, machine::OsVersion::Win2000),
                         [](const auto& info) { return info.param == machine::OsVersion::Win98 ? "Win98" : "Win2000"; });

struct FullCase {
  const char* name;
  std::uint32_t laidOutFor;  // the player's reserved area, in kilobytes
  bool uncheck;              // the person unchecks "Quick download"; else the question turns it full
};

class FullUpdate : public UpgradeWorkerTest, public testing::WithParamInterface<FullCase> {};

// The system area laid out again for the configured reserved area, the files
// in it, and a fresh logical volume on the rest.
TEST_P(FullUpdate, RebuildsTheSystemAreaAndWritesAFreshVolume) {
  const FullCase& c = GetParam();
  auto player = plugOlderPlayer(c.laidOutFor);
  UiDriver ui;
  HWND dialog = startDialog(ui);
  if (c.laidOutFor != kReservedKilobytes) dialog = AnswerTheVersionReadFailure(ui);
  ASSERT_TRUE(ui.enabled(kStart));
  if (c.uncheck) {
    ui.check(kQuick, false);
    const auto warning = ui.waitMessageBox();
    EXPECT_EQ(warning.text.substr(0, 41), "A full update is required to update the d");
    ui.answer(warning, IDOK);
  }

  ui.click(kStart);
  if (!c.uncheck) {
    const auto question = ui.waitMessageBox(kUpdateLimit);
    EXPECT_EQ(question.text, kNotBootMedia);
    EXPECT_EQ(question.caption, kTitle);
    EXPECT_EQ(question.owner, dialog);
    EXPECT_EQ(question.buttons(), static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(question.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
    ui.answer(question, IDYES);
  }
  // The question comes while "Scanning blocks" is still shown.
  const std::vector<std::string> expected(kFullPhases.begin() + (c.uncheck ? 0 : 1), kFullPhases.end());
  EXPECT_EQ(phasesUntil(ui, "Complete"), expected);
  ui.waitUntil([&] { return ui.position(kOverallBar) == 100; }, "the overall bar at 100");
  waitForWorkerEnd(ui);
  // Also across the switch from six phases to eight after the question.
  ExpectOverallBarOnlyRose(ui);

  EXPECT_EQ(ui.text(kCurrentVersion), kFilesVersion);
  EXPECT_EQ(ui.text(kUpgradeVersion), kFilesVersion);
  ExpectFirmwareOf(files, player->flash());
  const sim::ReservedAreaView view = sim::readReservedArea(player->flash());
  EXPECT_EQ(view.systemBlocks, fwgen::reservedBlocksFor(player->flash(), kReservedKilobytes));
  EXPECT_EQ(settingsFileTouches(), 2u);
  EXPECT_TRUE(deviceReleased(0));
  EXPECT_TRUE(volumeFree(kPlayerDrive));
  EXPECT_EQ(closeDialog(ui), 0u);

  if (const std::string missing = MissingFatTools(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string image = testing::TempDir() + "vqmp3upgrade_" + c.name + "_" + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(WritePartitionImage(player->flash(), image), "");
  const ToolRun fsck = RunTool("fsck.fat -n " + image);
  EXPECT_EQ(WithoutLabelRemark(FsckFindings(fsck.output)), "") << fsck.output;
  EXPECT_NE(fsck.output.find(": 0 files, 0/"), std::string::npos) << fsck.output;
  std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, FullUpdate,
                         testing::Values(FullCase{"QuickUnchecked", kReservedKilobytes, true},
                                         FullCase{"YesToTheBootMediaQuestion", 256, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No to the question: nothing has been written, so the run ends without
// "Complete" and the player keeps its settings file.
TEST_F(UpgradeWorkerTest, NoToTheBootMediaQuestionWritesNothingAndCompletesNothing) {
  auto player = plugOlderPlayer(256);
  UiDriver ui;
  startDialog(ui);
  AnswerTheVersionReadFailure(ui);
  const auto before = player->firmware().counters();
  ui.click(kStart);
  const auto question = ui.waitMessageBox(kUpdateLimit);
  EXPECT_EQ(question.text, kNotBootMedia);
  ui.answer(question, IDNO);
  std::vector<std::string> texts;
  ui.waitUntil(
      [&] {
        texts.push_back(ui.text(kPhaseText));
        return ui.enabled(IDOK) && texts.back().empty() && ui.position(kOverallBar) == 0;
      },
      "the worker's end with the display at rest", kUpdateLimit);
  EXPECT_TRUE(ui.enabled(kStart));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Complete"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Closing Device"), 0);
  EXPECT_EQ(player->firmware().counters().pagesProgrammed, before.pagesProgrammed);
  EXPECT_EQ(player->firmware().counters().blocksErased, before.blocksErased);
  EXPECT_EQ(settingsFileTouches(), 0u);
  EXPECT_TRUE(deviceReleased(0));
  EXPECT_EQ(closeDialog(ui), 0u);
}

struct VersionCase {
  const char* name;
  fwgen::VersionWords stored;   // the player file's words on the player
  fwgen::VersionWords offered;  // and in its file
  std::uint32_t playerFileNumber;
  const char* current;
  const char* upgrade;
};

class VersionFields : public UpgradeWorkerTest, public testing::WithParamInterface<VersionCase> {};

// The fields show the player file's first pair; after an update the
// current one shows what the player now holds.
TEST_P(VersionFields, ShowThePlayerFilesPairBeforeAndAfterAnUpdate) {
  const VersionCase& c = GetParam();
  fwgen::FirmwareFile& player = files.files[files.playerFileNumber - 1];
  player.program.version = c.offered;
  player.version = c.offered;
  const std::string text = fwgen::sRecordImage(player.program);
  player.contents.assign(text.begin(), text.end());
  std::string error;
  ASSERT_TRUE(fwgen::writeFirmwareFiles(files, installFolder(), error)) << error;
  fwgen::FirmwareSet stored = files;
  stored.files[stored.playerFileNumber - 1].version = c.stored;
  files.playerFileNumber = c.playerFileNumber;
  writeConfig(kReservedKilobytes);
  plugFactoryPlayer(stored);

  UiDriver ui;
  startDialog(ui);
  EXPECT_EQ(ui.text(kCurrentVersion), c.current);
  EXPECT_EQ(ui.text(kUpgradeVersion), c.upgrade);
  ui.click(kStart);
  phasesUntil(ui, "Complete");
  waitForWorkerEnd(ui);
  EXPECT_EQ(ui.text(kCurrentVersion), c.upgrade);
  EXPECT_EQ(ui.text(kUpgradeVersion), c.upgrade);
  EXPECT_EQ(closeDialog(ui), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionFields,
    testing::Values(VersionCase{"LeadingBlanks", {1, 5, 0, 0}, {1, 6, 0, 0}, 2, "  1.005", "  1.006"},
                    VersionCase{"TwoDigitMajor", {12, 345, 0, 0}, {2, 17, 0, 0}, 2, " 12.345", "  2.017"},
                    VersionCase{"WordAbove999", {1000, 0, 0, 0}, {2, 17, 0, 0}, 2, "Invalid version", "  2.017"},
                    // A number the configuration got wrong names no entry.
                    VersionCase{"PlayerNumberPastTheList", {2, 16, 0, 0}, {2, 17, 0, 0}, 13, "No version available",
                                "No version available"},
                    VersionCase{"PlayerNumberZero", {2, 16, 0, 0}, {2, 17, 0, 0}, 0, "No version available",
                                "No version available"}),
    [](const auto& info) { return std::string(info.param.name); });

// The player's disk keeps medium removal prevented after the update: the
// worker asks for half a minute, then completes all the same.
TEST_F(UpgradeWorkerTest, APlayerThatKeepsRemovalPreventedIsWaitedForThirtySeconds) {
  plugOlderPlayer();
  UiDriver ui;
  startDialog(ui);
  ui.click(kStart);
  phasesUntil(ui, "Closing Device");
  const machine::Time closing = m().now();
  ASSERT_EQ(VqMp3OpenDriverNoBlock(0, DEVICE_STATUS_PLAYER), 1);
  _USER_DATA record{};
  ASSERT_TRUE(VqMp3GetStatus(&record));
  record.removalAllowed = 0;
  ASSERT_TRUE(VqMp3SetStatus(&record));
  VqMp3CloseDriver();
  ui.waitText(kPhaseText, "Complete", kUpdateLimit);
  EXPECT_GE(m().now() - closing, machine::seconds(30));
  EXPECT_LE(m().now() - closing, machine::seconds(33));
  waitForWorkerEnd(ui);
  EXPECT_EQ(ui.text(kCurrentVersion), kFilesVersion);
  EXPECT_EQ(closeDialog(ui), 0u);
}

}  // namespace
}  // namespace e2e::upgrade
