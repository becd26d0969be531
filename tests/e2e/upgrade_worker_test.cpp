// VqMp3Upgrade's update end to end on Windows 98: the dialog, VqMp3, the
// player's drivers and the simulated player, on the machine's clock.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim/inspect_versions.h"
#include "tests/e2e/fat_check.h"
#include "tests/e2e/upgrade_worker_fixture.h"
#include "tools/fwgen/factory_flash.h"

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
constexpr const char* kNotBootMedia =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";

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

TEST_F(UpgradeWorkerTest, QuickUpdateProgramsTheFilesIntoTheReservedArea) {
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

}  // namespace
}  // namespace e2e::upgrade
