// What the updater does when an update cannot go on: each row shows its
// message, and afterwards the device is closed, the volume free, the
// display at rest and Start back as the row says.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/upgrade_worker_fixture.h"
#include "usb/bus.h"
#include "win32/user.h"
#include "win32/volumes.h"

namespace e2e::upgrade {
namespace {

using afx::test::UiDriver;

class UpdateFailure;

struct FailureCase {
  const char* name;
  bool quick;
  const char* armAtPhase;  // nothing: armed before Start
  void (*arm)(UpdateFailure&);
  const char* message;
  bool startAfter;         // Start is enabled again
  bool playerStays;        // the device and its drive are still there
  std::size_t settingsTouches;
};

class UpdateFailure : public UpgradeWorkerTest, public testing::WithParamInterface<FailureCase> {
 public:
  // Silences every command packet from the next one on.
  void silence() { player->faults().silence = sim::FaultTrigger{player->firmware().counters().packets + 1, 0}; }
  void replaceFile(const char* name, const std::string& contents) {
    std::ofstream(installFolder() / name, std::ios::binary | std::ios::trunc) << contents;
  }
  void removeFile(const char* name) { std::filesystem::remove(installFolder() / name); }
  void configureReservedArea(std::uint32_t kilobytes) { writeConfig(kilobytes); }
  void failEveryCreateFile() { m().faults().arm("CreateFileA", machine::FaultPlan{0, 1}); }

  std::shared_ptr<sim::Player> player;
  std::shared_ptr<void> heldFile;
};

TEST_P(UpdateFailure, ShowsItsMessageAndLeavesDeviceVolumeAndDisplayFree) {
  const FailureCase& c = GetParam();
  player = plugOlderPlayer();
  UiDriver ui;
  HWND dialog = startDialog(ui);
  ASSERT_TRUE(ui.enabled(kStart));
  if (!c.quick) {
    ui.check(kQuick, false);
    ui.answerNext(IDOK);  // the full update's warning
  }
  if (!c.armAtPhase) c.arm(*this);
  ui.click(kStart);
  if (c.armAtPhase) {
    ui.waitText(kPhaseText, c.armAtPhase, kUpdateLimit);
    c.arm(*this);
  }

  const auto box = ui.waitMessageBox(kUpdateLimit);
  EXPECT_EQ(box.text, c.message);
  EXPECT_EQ(box.caption, kTitle);
  EXPECT_EQ(box.owner, dialog);
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(box.buttons(), static_cast<UINT>(MB_OK));
  ui.answer(box, IDOK);
  waitForWorkerEnd(ui);
  ui.waitUntil([&] { return ui.text(kPhaseText).empty() && ui.position(kOverallBar) == 0; }, "the display at rest");
  EXPECT_EQ(ui.position(kPhaseBar), 0);
  EXPECT_EQ(ui.enabled(kStart), c.startAfter);
  EXPECT_TRUE(win32::user::openMessageBoxes().empty());
  EXPECT_EQ(settingsFileTouches(), c.settingsTouches);

  m().faults().disarm("CreateFileA");
  heldFile.reset();
  if (c.playerStays) {
    player->faults().silence = {};
    EXPECT_TRUE(deviceReleased(0));
    EXPECT_TRUE(volumeFree(kPlayerDrive));
  }
  EXPECT_EQ(closeDialog(ui), 0u);
}

constexpr const char* kNoCommunication = "No communication with the device,\na transfer may be in progress.";
constexpr const char* kFormatFailed = "Format failed";

const FailureCase kFailures[] = {
    {"VolumeInUse", true, nullptr, [](UpdateFailure& t) { t.heldFile = win32::volumes::holdFileOn(kPlayerDrive); },
     "The media is busy, close all windows that use the media\nor wait for the transfer to complete.", true, true, 0},
    {"PlayerGone", true, nullptr, [](UpdateFailure&) { usb::Bus::of(machine::Machine::current()).unplug(0); },
     kNoCommunication, false, false, 0},
    {"FirmwareFileMissing", true, nullptr,
     [](UpdateFailure& t) { t.removeFile("usbmsc.s"); }, "Could not find DSP files.",
     true, true, 0},
    {"FirmwareFileEmpty", true, nullptr, [](UpdateFailure& t) { t.replaceFile("Vqmpsys_8210.s", ""); },
     "Could not allocate memory", true, true, 0},
    {"PowerStatusUnanswered", true, nullptr, [](UpdateFailure& t) { t.silence(); }, kNoCommunication, true, true, 0},
    {"BatteryLow", true, nullptr, [](UpdateFailure& t) { t.player->firmware().config().powerStatus = 1; },
     "Battery is low, replace it before formatting.", true, true, 0},
    {"BlockScanUnanswered", true, "Scanning blocks", [](UpdateFailure& t) { t.silence(); }, kFormatFailed, true, true,
     0},
    {"ProgrammingUnanswered", true, "Copying boot files", [](UpdateFailure& t) { t.silence(); },
     "Quick download failed, uncheck the quick download option.", true, true, 0},
    {"ReservedAreaTooSmall", true, nullptr, [](UpdateFailure& t) { t.configureReservedArea(16); },
     "Insufficient reserved area for the firmware. Please contact the vendor", true, true, 0},
    {"SystemAreaProgrammingUnanswered", false, "Copying boot files", [](UpdateFailure& t) { t.silence(); },
     "Quick download failed, uncheck the quick download option.", true, true, 0},
    {"LogicalFormatUnanswered", false, "Creating FAT", [](UpdateFailure& t) { t.silence(); }, kFormatFailed, true,
     true, 0},
    // The update is written; without the player there is no telling what
    // it took, and the run says so rather than stopping at "Closing Device".
    {"PlayerDoesNotReopen", true, "Closing Device",
     [](UpdateFailure& t) { t.failEveryCreateFile(); }, kNoCommunication, true,
     true, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, UpdateFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A chip model whose list names no file: there is nothing to program, and
// the player's firmware must not be erased for it.
TEST_F(UpgradeWorkerTest, AnEmptyFirmwareListIsRefusedBeforeTheDeviceIsTouched) {
  auto player = plugOlderPlayer();
  files.files.clear();
  writeConfig(kReservedKilobytes);
  UiDriver ui;
  startDialog(ui);
  // No file names a version the start can read from the player.
  const auto atStart = ui.waitMessageBox();
  EXPECT_EQ(atStart.text, kNoCommunication);
  ui.answer(atStart, IDOK);
  HWND dialog = atStart.owner;
  ui.use(dialog).settle();
  ASSERT_TRUE(ui.enabled(kStart));
  const auto before = player->firmware().counters();
  ui.click(kStart);
  // Nothing read on either side counts as the same versions; keep the quick update.
  EXPECT_EQ(ui.answerNext(IDNO).text.substr(0, 47), "Your current and upgrade versions are the same.");
  const auto box = ui.waitMessageBox(kUpdateLimit);
  EXPECT_EQ(box.text, "Could not find DSP files.");
  EXPECT_EQ(box.owner, dialog);
  ui.answer(box, IDOK);
  waitForWorkerEnd(ui);
  ui.waitUntil([&] { return ui.text(kPhaseText).empty() && ui.position(kOverallBar) == 0; }, "the display at rest");
  EXPECT_EQ(player->firmware().counters().blocksErased, before.blocksErased);
  EXPECT_EQ(player->firmware().counters().pagesProgrammed, before.pagesProgrammed);
  EXPECT_TRUE(deviceReleased(0));
  EXPECT_EQ(closeDialog(ui), 0u);
}

}  // namespace
}  // namespace e2e::upgrade
