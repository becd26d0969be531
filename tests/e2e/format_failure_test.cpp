// What the formatter does when a format cannot go on: each row shows its
// message, and afterwards the device and the volume are free again, the
// display is back at rest and the label is not written. Also the close
// rule while a format runs.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/e2e/formatter_fixture.h"
#include "usb/bus.h"
#include "win32/volumes.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

class FormatFailure;

struct FailureCase {
  const char* name;
  const char* armAtPhase;  // nothing: armed before Start
  void (*arm)(FormatFailure&);
  const char* message;
  bool startAfter;    // Start is enabled again
  bool playerStays;   // the device and its drive are still there
};

class FormatFailure : public FormatterTest, public testing::WithParamInterface<FailureCase> {
 public:
  // Silences every command packet from the next one on.
  void silence() { player->faults().silence = sim::FaultTrigger{player->firmware().counters().packets + 1, 0}; }
  // Fails the n-th CreateFileA from now: the worker's first is VWIN32's,
  // the second the blocking open of the device, the third the reopen.
  void failCreateFile(std::uint32_t nth) {
    m().faults().arm("CreateFileA", machine::FaultPlan{nth});
  }

  void unplug() { usb::Bus::of(m()).unplug(0); }

  std::shared_ptr<sim::Player> player;
  std::shared_ptr<void> heldFile;
};

TEST_P(FormatFailure, ShowsItsMessageAndLeavesDeviceAndVolumeFree) {
  const FailureCase& c = GetParam();
  player = plug(0, 'F');
  UiDriver ui;
  HWND dialog = startDialog(ui, "F:");
  ASSERT_TRUE(ui.enabled(kStart));
  ui.type(kLabel, "NEWLABEL");
  if (!c.armAtPhase) c.arm(*this);
  ui.click(kStart);
  if (c.armAtPhase) {
    ui.waitText(kPhaseText, c.armAtPhase, kFormatLimit);
    c.arm(*this);
  }

  const auto box = ui.waitMessageBox(kFormatLimit);
  EXPECT_EQ(box.text, c.message);
  EXPECT_EQ(box.caption, kTitle);
  EXPECT_EQ(box.owner, dialog);
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(box.buttons(), static_cast<UINT>(MB_OK));
  ui.answer(box, IDOK);
  ui.waitUntil([&] { return ui.enabled(IDOK) && ui.enabled(kDrive) && ui.enabled(kLabel); }, "the worker to end",
               kFormatLimit);
  ui.waitUntil([&] { return ui.text(kPhaseText).empty() && ui.position(kOverallBar) == 0; },
               "the display at rest");
  EXPECT_EQ(ui.enabled(kStart), c.startAfter);
  EXPECT_TRUE(win32::user::openMessageBoxes().empty());

  m().faults().disarm("CreateFileA");
  heldFile.reset();
  if (c.playerStays) {
    player->faults().silence = {};
    EXPECT_TRUE(deviceReleased(0));
    EXPECT_TRUE(volumeFree('F'));
    EXPECT_NE(label('F'), "NEWLABEL");
  }
  ui.click(IDOK);
  ui.waitGone(dialog);
}

const FailureCase kFailures[] = {
    {"VolumeInUse", nullptr, [](FormatFailure& t) { t.heldFile = win32::volumes::holdFileOn('F'); },
     "The media is busy, close all windows that use the media\nor wait for the transfer to complete.", true, true},
    {"VolumeAndDeviceGone", nullptr, [](FormatFailure& t) { t.unplug(); }, kNoCommunication,
     false, false},
    {"BlockingOpenRefused", nullptr, [](FormatFailure& t) { t.failCreateFile(2); }, kNoCommunication, true, true},
    {"PowerStatusUnanswered", nullptr, [](FormatFailure& t) { t.silence(); }, kNoCommunication, true, true},
    {"BatteryLow", nullptr, [](FormatFailure& t) { t.player->firmware().config().powerStatus = 1; },
     "Battery is low, replace it before formatting.", true, true},
    {"BlockScanUnanswered", "Scanning blocks", [](FormatFailure& t) { t.silence(); }, "Format failed", true, true},
    {"LogicalFormatUnanswered", "Creating FAT", [](FormatFailure& t) { t.silence(); }, "Format failed", true, true},
    {"ReopenRefused", nullptr, [](FormatFailure& t) { t.failCreateFile(3); }, kNoCommunication, true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, FormatFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way of closing is refused while the format runs.
TEST_F(FormatterTest, ClosingDuringAFormatIsRefusedAndTheDialogStays) {
  plug(0, 'F');
  UiDriver ui;
  HANDLE process = start("F:");
  HWND dialog = ui.waitWindow(kTitle);
  ui.click(kStart);
  ui.waitText(kPhaseText, "Scanning blocks", kFormatLimit);
  const struct {
    const char* way;
    void (*act)(UiDriver&);
  } attempts[] = {
      {"close box", [](UiDriver& u) { u.closeBox(); }},
      {"Esc", [](UiDriver& u) { u.pressEsc(); }},
      {"Enter", [](UiDriver& u) { u.pressEnter(); }},
      {"Alt+F4", [](UiDriver& u) { u.key(VK_F4, {VK_MENU}); }},
  };
  for (const auto& a : attempts) {
    a.act(ui);
    const auto box = ui.waitMessageBox();
    EXPECT_EQ(box.text, kWaitForOperation) << a.way;
    EXPECT_EQ(box.owner, dialog) << a.way;
    ui.answer(box, IDOK);
    EXPECT_TRUE(IsWindow(dialog)) << a.way;
  }
  ui.use(dialog);
  ui.waitText(kPhaseText, "Complete", kFormatLimit);
  ui.waitUntil([&] { return ui.enabled(IDOK); }, "the end of the format", kFormatLimit);
  ui.closeBox();
  EXPECT_EQ(exitCode(process), 0u);
}

}  // namespace
}  // namespace e2e
