/*
 * Runs the sample dialog program as a process on the simulated machine and works it from outside
 * through UiDriver, as a user would. A test starts the program, waits for its window, acts on
 * controls and message boxes, then closes the dialog and collects the exit code. Times are read
 * from the machine clock, so durations are compared exactly. The driver acts on one window at a
 * time, and tests with two windows switch it with use().
 */
#include <afxwin.h>

#include <gtest/gtest.h>

#include "afx/ui_driver.h"
#include "tests/afx/sample_program.h"
#include "tests/support/machine_fixture.h"

namespace {

using afx::test::UiDriver;
using afx::test::UiError;
using namespace sample;

class AfxDialogTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    registerPrograms();
  }
  // Starts sample.exe and waits for its dialog.
  HANDLE start(const char* commandLine = "\"C:\\RQM\\sample.exe\" E:") {
    PROCESS_INFORMATION pi{};
    std::string cmd = commandLine;
    EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  // Waits up to 10 seconds and then closes the handle, so a handle from start() can be passed here
  // once. The preset 99 keeps a failed query from looking like exit code 0.
  DWORD exitCode(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
  }
};

// Follows one run from Start to the closing box. The worker makes five steps of 200 ms and raises
// the bar by 20 in each, which gives the 1000 ms and the five positions expected below.
TEST_F(AfxDialogTest, WorkerUpdatesControlsThroughTheDialogsThreadAndEndsWithAMessageBox) {
  UiDriver ui;
  HANDLE process = start();
  HWND dlg = ui.waitWindow("RQM Sample");
  EXPECT_EQ(ui.items(kDrive), (std::vector<std::string>{"E:", "F:"}));
  EXPECT_EQ(ui.text(kDrive), "E:");
  ui.pick(kDrive, "F:");
  ui.type(kLabel, "TAMRICK");
  ui.check(kQuick, false);
  machine::Time started = m().now();
  ui.click(kStart);
  EXPECT_FALSE(ui.enabled(kStart));
  EXPECT_FALSE(ui.enabled(IDOK));
  // The bar shows 20 after the first 200 ms, so the checks that follow run while the worker is
  // still busy.
  ui.waitUntil([&] { return ui.position(kPhaseBar) == 20; }, "the first step");
  EXPECT_TRUE(ui.waitCursor());
  try {
    ui.click(kStart);
    ADD_FAILURE() << "a disabled button took a click";
  } catch (const UiError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot click control 1012 \"Start\" in \"RQM Sample\": it is disabled"),
              std::string::npos)
        << e.what();
  }
  auto box = ui.waitMessageBox();
  EXPECT_EQ(m().now() - started, machine::milliseconds(1000));
  EXPECT_EQ(box.owner, dlg);
  EXPECT_EQ(box.text, "Format of the player complete.");
  EXPECT_EQ(box.caption, "RQM Sample");
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(box.buttons(), static_cast<UINT>(MB_OK));
  EXPECT_EQ(ui.positions(kPhaseBar), (std::vector<int>{20, 40, 60, 80, 100}));
  EXPECT_EQ(ui.text(kPhase), "Step 5 of 5");
  ui.answer(box, IDOK);
  // The wait cursor lasts until Work() returns, which is after m_worker is cleared and Close is
  // enabled. Pressing Enter before that could bring up the refusal box instead of ending the
  // dialog.
  ui.waitUntil([&] { return ui.enabled(kStart) && !ui.waitCursor(); }, "Start to come back");
  ui.pressEnter();
  EXPECT_EQ(exitCode(process), 0u);
  EXPECT_FALSE(IsWindow(dlg));
}

// Esc and the close box arrive at OnCancel(), Enter at OnOK(), and both ask refuseWhileBusy()
// first. Each refusal is a modal box that has to be answered before the next key is tried.
TEST_F(AfxDialogTest, EveryWayOfClosingIsRefusedWhileTheWorkerRuns) {
  UiDriver ui;
  HANDLE process = start();
  ui.waitWindow("RQM Sample");
  ui.click(kStart);
  struct Way {
    const char* name;
    void (UiDriver::*press)();
  };
  for (Way way : {Way{"Esc", &UiDriver::pressEsc}, Way{"Enter", &UiDriver::pressEnter},
                  Way{"close box", &UiDriver::closeBox}}) {
    (ui.*way.press)();
    auto box = ui.answerNext(IDOK);
    EXPECT_EQ(box.text, "Wait for the operation to complete.") << way.name;
  }
  ui.answerNext(IDOK);  // the worker's own box
  // Work() clears m_worker before it enables Close, so once the button is back the close box is no
  // longer refused.
  ui.waitUntil([&] { return ui.enabled(IDOK); }, "Close to come back");
  ui.closeBox();
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(AfxDialogTest, TimerTicksOnTheMachineClock) {
  UiDriver ui;
  HANDLE process = start();
  ui.waitWindow("RQM Sample");
  machine::Time opened = m().now();
  // The dialog's timer runs every 100 ms and counts up by one, so the tenth tick comes at 1000 ms.
  ui.waitText(kTicks, "10");
  EXPECT_EQ(m().now() - opened, machine::milliseconds(1000));
  ui.pressEsc();
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(AfxDialogTest, AboutBoxRunsNestedWhileTheMainDialogWaitsDisabled) {
  UiDriver ui;
  HANDLE process = start();
  HWND dlg = ui.waitWindow("RQM Sample");
  EXPECT_EQ(ui.systemMenu().back(), "About RQM Sample");
  ui.systemCommand(kAboutCommand);
  HWND about = ui.waitWindow("About RQM Sample");
  EXPECT_EQ(GetParent(about), dlg);
  EXPECT_EQ(GetLastActivePopup(dlg), about);
  EXPECT_NE(afx::test::renderWindow(dlg).find("window \"RQM Sample\" disabled"), std::string::npos);
  ui.use(dlg);
  // The modal About box has disabled its owner, so a click on the main dialog's button has to
  // fail.
  EXPECT_THROW(ui.click(IDOK), UiError);
  // The main dialog's timer goes on under the nested loop.
  ui.waitText(kTicks, "5");
  ui.use(about).click(IDOK);
  ui.waitGone(about);
  ui.use(dlg);
  EXPECT_TRUE(IsWindowEnabled(dlg));
  EXPECT_EQ(GetForegroundWindow(), dlg);
  ui.closeBox();
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(AfxDialogTest, DataExchangeLimitsTheLabelAndReadsTheControls) {
  UiDriver ui;
  HANDLE process = start();
  ui.waitWindow("RQM Sample");
  EXPECT_TRUE(ui.checked(kQuick));
  // The text has 14 characters and DDV_MaxChars allows 11, so typing stops after "TAMRICK PLA".
  ui.type(kLabel, "TAMRICK PLAYER");
  EXPECT_EQ(ui.text(kLabel), "TAMRICK PLA");
  try {
    ui.pick(kDrive, "Z:");
    ADD_FAILURE() << "picked a missing item";
  } catch (const UiError& e) {
    EXPECT_NE(std::string(e.what()).find("has no item \"Z:\" (items: E:, F:)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("[1004] combo \"E:\" of \"E:\" \"F:\""), std::string::npos) << e.what();
  }
  ui.pressEsc();
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(AfxDialogTest, SecondInstanceRestoresTheFirstAndHandsOverItsDrive) {
  UiDriver ui;
  HANDLE first = start();
  HWND dlg = ui.waitWindow("RQM Sample");
  ShowWindow(dlg, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(dlg));
  // The second instance delivers its drive with SendMessageA, which returns after the first has
  // handled it. The new selection is therefore in place by the time the exit code is read.
  EXPECT_EQ(exitCode(start("\"C:\\RQM\\sample.exe\" F:")), 0u);
  EXPECT_FALSE(IsIconic(dlg));
  EXPECT_EQ(GetForegroundWindow(), dlg);
  EXPECT_EQ(ui.text(kDrive), "F:");
  EXPECT_TRUE(m().trace().contains("Changing drive"));
  // With the About box up the hand-off goes to it, and the drive stays.
  ui.systemCommand(kAboutCommand);
  HWND about = ui.waitWindow("About RQM Sample");
  // The hand-off goes to the last active popup, here the About box, which has no handler for
  // WM_APP. The combo box therefore keeps F: although E: was sent.
  EXPECT_EQ(exitCode(start("\"C:\\RQM\\sample.exe\" E:")), 0u);
  EXPECT_EQ(GetForegroundWindow(), about);
  ui.use(dlg);
  EXPECT_EQ(ui.text(kDrive), "F:");
  ui.use(about).pressEnter();
  ui.waitGone(about);
  ui.use(dlg).pressEsc();
  EXPECT_EQ(exitCode(first), 0u);
  EXPECT_TRUE(win32::user::messageBoxes().empty());
}

TEST_F(AfxDialogTest, WithTheMutexHeldAndNoWindowTheRefusalHasNoOwner) {
  UiDriver ui;
  // The name must match the one CSampleApp creates, and the handle must stay open until the
  // program has looked. It then finds the mutex but no window, and shows its box with no main
  // window to own it.
  HANDLE held = CreateMutexA(nullptr, FALSE, "SampleAppTAMRRQMu");
  HANDLE process = start();
  auto box = ui.answerNext(IDOK);
  EXPECT_EQ(box.owner, nullptr);
  EXPECT_EQ(box.text, "Only one formatter or upgrader can be running at one time.");
  EXPECT_EQ(box.caption, "RQM Sample");
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(exitCode(process), 0u);
  CloseHandle(held);
}

}  // namespace
