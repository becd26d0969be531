/*
 * Checks which notifications the pages of a property sheet receive, and in what order. The sheet
 * program runs as a process and its pages write to sheetLog(), which the tests compare as a whole
 * after the process has ended. The switch pageOneLets, shared with the pages, makes them refuse to
 * be left or cancelled.
 */
#include <afxdlgs.h>

#include <gtest/gtest.h>

#include "afx/ui_driver.h"
#include "tests/afx/sample_program.h"
#include "tests/support/machine_fixture.h"

namespace {

using afx::test::UiDriver;
using namespace sample;

class AfxSheetTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    registerPrograms();
    // The log and the switch are globals that outlive a test, so both are set back before each
    // one.
    sheetLog().clear();
    pageOneLets = true;
  }
  HANDLE run(const char* commandLine) {
    PROCESS_INFORMATION pi{};
    std::string cmd = commandLine;
    EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  void finish(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
  }
  using Log = std::vector<std::string>;
};

TEST_F(AfxSheetTest, PagesHearTheirNotificationsInOrder) {
  UiDriver ui;
  HANDLE process = run("sheet.exe");
  ui.waitWindow("RQM Sheet");
  EXPECT_EQ(ui.text(IDOK), "Start");
  EXPECT_EQ(ui.text(IDCANCEL), "Cancel");
  EXPECT_THROW(ui.text(ID_APPLY_NOW), afx::test::UiError);  // PSH_NOAPPLYNOW
  EXPECT_EQ(ui.text(2000), "first");
  ui.clickTab(AFX_IDC_TAB_CONTROL, 1);
  EXPECT_EQ(ui.tabSelection(AFX_IDC_TAB_CONTROL), 1);
  EXPECT_TRUE(ui.visible(kPageCheck));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(GetParent(GetDlgItem(ui.current(), AFX_IDC_TAB_CONTROL)), 0)));
  // Page 1 refuses to be left: the tab stays.
  pageOneLets = false;
  // The refused click still logs "1 killactive", because the page writes its line before it
  // answers. No "0 setactive" follows, as page 0 never becomes active again.
  ui.clickTab(AFX_IDC_TAB_CONTROL, 0);
  EXPECT_EQ(ui.tabSelection(AFX_IDC_TAB_CONTROL), 1);
  ui.pressEsc();  // refused by PSN_QUERYCANCEL
  EXPECT_TRUE(IsWindow(ui.current()));
  pageOneLets = true;
  // pageOneLets must be true again here, since OK also asks the active page through
  // OnKillActive(). Both pages then get "apply", and the result 1 is IDOK.
  ui.pressEnter();
  finish(process);
  EXPECT_EQ(sheetLog(), (Log{"0 setactive", "0 killactive", "1 setactive", "1 killactive", "1 querycancel",
                              "1 killactive", "0 apply", "1 apply", "result 1"}));
}

TEST_F(AfxSheetTest, CancelResetsEveryCreatedPage) {
  UiDriver ui;
  HANDLE process = run("sheet.exe");
  ui.waitWindow("RQM Sheet");
  ui.closeBox();
  finish(process);
  // Page 1 was never shown and so never created, which is why it gets no "reset". The result 2 is
  // IDCANCEL.
  EXPECT_EQ(sheetLog(), (Log{"0 setactive", "0 querycancel", "0 reset", "result 2"}));
}

TEST_F(AfxSheetTest, OwnerDrawnTabIsGreyWithATooltipAndRefusesClicks) {
  UiDriver ui;
  HANDLE process = run("sheet.exe grey");
  ui.waitWindow("RQM Sheet");
  ui.settle();
  auto drawn = ui.tabDrawing(AFX_IDC_TAB_CONTROL, 1);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].text, "Media Recovery");
  EXPECT_EQ(drawn[0].color, GetSysColor(COLOR_GRAYTEXT));
  EXPECT_EQ(ui.tabDrawing(AFX_IDC_TAB_CONTROL, 0).at(0).color, GetSysColor(COLOR_BTNTEXT));
  EXPECT_EQ(ui.tabTooltip(AFX_IDC_TAB_CONTROL, 1), "Media Recovery performs full format on media.");
  EXPECT_EQ(ui.tabTooltip(AFX_IDC_TAB_CONTROL, 0), "");
  // OnSelChanging() turns the click down before the sheet asks the active page, so the log below
  // holds no "killactive".
  ui.clickTab(AFX_IDC_TAB_CONTROL, 1);
  EXPECT_EQ(ui.tabSelection(AFX_IDC_TAB_CONTROL), 0);
  EXPECT_NE(ui.render().find("Media Format* | Media Recovery (grey)"), std::string::npos) << ui.render();
  ui.pressEsc();
  finish(process);
  EXPECT_EQ(sheetLog(), (Log{"0 setactive", "0 querycancel", "0 reset", "result 2"}));
}

}  // namespace
