/*
 * Drives the launcher's window as a user would and checks what it shows, what it asks the shell to
 * open and when its loading text changes. Each test puts in a disc, starts the launcher as a
 * process, finds its window by caption and then points, presses or clicks through a UiDriver.
 * Results come from three places: the controls' state, the shell's list of execute calls and the
 * recorded program starts. Times are read from the machine's clock and compared exactly. Tests
 * with one window use open() and the fixture's driver, while those that need a new machine per row
 * keep a local driver.
 */
#include <gtest/gtest.h>

#include <memory>

#include "forms/form_driver.h"
#include <shellapi.h>

#include "shell/shell32.h"
#include "tests/launcher/cd_machine.h"

namespace launcher_test {
namespace {

using afx::test::UiDriver;
using afx::test::UiError;
using forms::test::view;

constexpr const char* kCaption = "Tamrick 4-IN-1 RQM Player Disc";
constexpr const char* kHint = "If the manual did not load, you need to download Acrobat Reader.";
// The run of spaces after "Click" is part of the caption that the tests compare, so it must not be
// collapsed.
constexpr const char* kReaderText =
    "Displaying the manual requires Adobe Acrobat Reader.  Click         for a free download on the web.";
constexpr const char* kUtilityText =
    "If necessary, install this program to format the music player or to update the player firmware.";
constexpr const char* kDownloadPage = "http://www.adobe.com/products/acrobat/readstep2.html";

class LauncherTest : public CdMachineTest {
 protected:
  static Cd disc(bool manual, bool utilities, bool setup, std::string folder = "") {
    return Cd{manual, utilities, setup, std::move(folder)};
  }
  // The driver goes before the machine it works on. Tests that keep a local driver leave driver_
  // null, and reset() then does nothing.
  void TearDown() override {
    driver_.reset();
    CdMachineTest::TearDown();
  }
  // The disc goes in first, since insertCd sets the path that startLauncher runs. The default Cd
  // has the manual and the setup program, with the launcher in the root.
  HWND open(const Cd& cd = {}) {
    insertCd(cd);
    process_ = startLauncher();
    driver_ = std::make_unique<UiDriver>();
    return ui().waitWindow(kCaption);
  }
  // The loading text and whether it shows.
  std::pair<std::string, bool> loading() {
    auto v = view(ui(), "LoadingLabel");
    return {v.caption, v.visible};
  }
  // Valid only after open(), which creates the driver.
  UiDriver& ui() { return *driver_; }
  std::unique_ptr<UiDriver> driver_;
  HANDLE process_ = nullptr;
};

// The expected text has no line for LoadingLabel, ExplanationText or herelabel, so one that shows
// before the user has pointed at or pressed anything fails the comparison.
TEST_F(LauncherTest, TheWindowAsAPersonSeesItOnTheCd) {
  HWND form = open();
  EXPECT_EQ(forms::test::renderForm(form),
            "form \"Tamrick 4-IN-1 RQM Player Disc\"\n"
            "  Image1 at 0,0 image background\n"
            "  Label1 at 600,1560 \"RQM-120, RQM-220, RQM-320\" &H00FFFFFF&\n"
            "  BlueButton(1) at 600,2400 image button 1\n"
            "  BlueButton(2) at 600,3120 image button 2\n"
            "  BlueButton(3) at 600,4320 image button 3\n"
            "  OptionLabel(1) at 720,2520 \"View the manual \" &H00FFFFFF&\n"
            "  OptionLabel(2) at 720,3240 \"Install the Update Utility \" &H00FFFFFF&\n"
            "  OptionLabel(3) at 720,4440 \"Close\" &H00FFFFFF&\n");
  // A fixed dialog: no minimize or maximize in its system menu.
  EXPECT_EQ(ui().systemMenu(), (std::vector<std::string>{"&Move", "-", "&Close\tAlt+F4"}));
  EXPECT_NE(afx::test::renderWindow(form).find("window \"Tamrick 4-IN-1 RQM Player Disc\""), std::string::npos);
  ui().closeBox();
  EXPECT_EQ(exitCode(process_), 0u);
  EXPECT_FALSE(IsWindow(form));
  EXPECT_TRUE(shell::shellExecutes().empty());
}

TEST_F(LauncherTest, ACdWithoutTheUpdateUtilityOffersTwoChoices) {
  HWND form = open(disc(true, false, false));
  std::string shown = forms::test::renderForm(form);
  // "(2)" matches both BlueButton(2) and OptionLabel(2), so one search covers the pair. Close
  // keeps its number 3 and its place at 4440 instead of moving up.
  EXPECT_EQ(shown.find("(2)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("OptionLabel(3) at 720,4440 \"Close\""), std::string::npos) << shown;
  EXPECT_THROW(forms::test::press(ui(), "OptionLabel", 2), UiError);
  EXPECT_THROW(forms::test::press(ui(), "BlueButton", 2), UiError);
  ui().closeBox();
  EXPECT_EQ(exitCode(process_), 0u);
}

// Pointing at a choice, through its button or its label: the explanation
// beside it, the "here" link for the manual only, the choice highlighted.
TEST_F(LauncherTest, PointingAtAChoiceExplainsIt) {
  struct Case {
    const char* control;
    int index;
    const char* explanation;
    int top;
    bool here;
  };
  // The rows share one window, so each also checks that the state left by the row before is
  // undone. The expected top is that of the matching BlueButton: 2400, 3120 or 4320.
  const Case cases[] = {
      {"OptionLabel", 1, kReaderText, 2400, true}, {"BlueButton", 2, kUtilityText, 3120, false},
      {"OptionLabel", 3, "", 4320, false},         {"BlueButton", 1, kReaderText, 2400, true},
      {"BlueButton", 3, "", 4320, false},  // from the first to the third: the link goes
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control) + "(" + std::to_string(c.index) + ")");
    forms::test::pointAt(ui(), c.control, c.index);
    auto explanation = view(ui(), "ExplanationText");
    EXPECT_EQ(explanation.caption, c.explanation);
    EXPECT_EQ(explanation.top, c.top);
    // The text control stays visible for Close too; only its caption is empty.
    EXPECT_TRUE(explanation.visible);
    EXPECT_EQ(view(ui(), "herelabel").visible, c.here);
    // Just the label pointed at has the highlight colour, even when the pointer is on its button;
    // the other two must be back to white.
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(view(ui(), "OptionLabel", i).foreColor, i == c.index ? 0x00FFC0C0u : 0x00FFFFFFu) << i;
  }
  // The last row points at option 3, so Close is the highlighted line here.
  std::string shown = forms::test::renderForm(ui().current());
  EXPECT_NE(shown.find("OptionLabel(3) at 720,4440 \"Close\" &H00FFC0C0&"), std::string::npos) << shown;
  EXPECT_TRUE(shell::shellExecutes().empty());
  // The label holds its "Loading..." caption from the start but stays hidden, because pointing
  // alone loads nothing.
  EXPECT_TRUE(loading() == std::make_pair(std::string("Loading..."), false));
}

// Each choice: what opens, and what the loading text says nine seconds
// after the press.
TEST_F(LauncherTest, EachChoiceOpensItsItemAndTheLoadingTextFollows) {
  struct Case {
    const char* control;
    int index;
    std::string cdFolder;
    const char* file;
    const char* program;
    const char* startedLine;
    bool hintAfterwards;
  };
  // The rows with "Disc 1" show that the paths follow the launcher's own folder and not the root
  // of the drive. The PDF is started through its association, so the reader's name comes first on
  // the command line; setup.exe is started by itself.
  const Case cases[] = {
      {"OptionLabel", 1, "", "D:\\user manual\\Tamrick RQM.PDF", "acrord32.exe",
       "\"acrord32.exe\" \"D:\\user manual\\Tamrick RQM.PDF\"", true},
      {"BlueButton", 2, "", "D:\\utilities\\setup.exe", "setup.exe", "\"D:\\utilities\\setup.exe\"", false},
      {"BlueButton", 1, "Disc 1", "D:\\Disc 1\\user manual\\Tamrick RQM.PDF", "acrord32.exe",
       "\"acrord32.exe\" \"D:\\Disc 1\\user manual\\Tamrick RQM.PDF\"", true},
      {"OptionLabel", 2, "Disc 1", "D:\\Disc 1\\utilities\\setup.exe", "setup.exe",
       "\"D:\\Disc 1\\utilities\\setup.exe\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each row needs a new machine with empty call and start lists. The first TearDown ends the
    // one that the test framework set up. The local driver below is destroyed at the end of each
    // round, before the next TearDown.
    TearDown();
    SetUp();
    UiDriver ui;
    insertCd(disc(true, true, true, c.cdFolder));
    HANDLE process = startLauncher();
    HWND form = ui.waitWindow(kCaption);
    forms::test::pointAt(ui, c.control, c.index);
    forms::test::press(ui, c.control, c.index);
    // Taken between press and release, because the nine seconds count from the press.
    machine::Time pressed = m().now();
    EXPECT_EQ(view(ui, "LoadingLabel").caption, "Loading...");
    EXPECT_TRUE(view(ui, "LoadingLabel").visible);
    forms::test::release(ui, c.control, c.index);
    ui.waitUntil([&] { return starts().size() == 1; }, "the item to open");
    auto calls = shell::shellExecutes();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hwnd, form);
    EXPECT_EQ(calls[0].verb, "open");
    EXPECT_EQ(calls[0].file, c.file);
    EXPECT_EQ(calls[0].parameters, "");
    EXPECT_EQ(calls[0].directory, "");
    EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);
    EXPECT_EQ(starts()[0].program, c.program);
    EXPECT_EQ(starts()[0].commandLine, c.startedLine);
    // Either outcome ends this wait: the manual's caption turns into the hint, while the label for
    // the utility is hidden. The 20 second limit leaves room beyond the expected 9.
    ui.waitUntil([&] { return view(ui, "LoadingLabel").caption != "Loading..." || !view(ui, "LoadingLabel").visible; },
                 "the loading text to change", machine::seconds(20));
    EXPECT_EQ(m().now() - pressed, machine::milliseconds(9000));
    auto after = view(ui, "LoadingLabel");
    EXPECT_EQ(after.visible, c.hintAfterwards);
    if (c.hintAfterwards) {
      EXPECT_EQ(after.caption, kHint);
    }
    // It stays so: the timer ran once.
    (void)m().sleep(machine::seconds(20));
    EXPECT_EQ(view(ui, "LoadingLabel").visible, c.hintAfterwards);
    ui.closeBox();
    EXPECT_EQ(exitCode(process), 0u);
    // Neither the long sleep nor closing the window may have opened the item again.
    EXPECT_EQ(shell::shellExecutes().size(), 1u);
  }
}

// Each press starts the loading wait afresh, and the last choice decides
// what follows it.
TEST_F(LauncherTest, ASecondChoiceRestartsTheLoadingWait) {
  open();
  machine::Time start = m().now();
  forms::test::click(ui(), "OptionLabel", 1);
  (void)m().sleep(machine::seconds(5));
  forms::test::click(ui(), "OptionLabel", 2);
  ui().waitUntil([&] { return !view(ui(), "LoadingLabel").visible; }, "the loading text to go", machine::seconds(20));
  // 5 seconds before the second click plus a full 9 after it make 14. Had the first wait run on,
  // the text would have changed at 9.
  EXPECT_EQ(m().now() - start, machine::milliseconds(14000));
  // The utility was chosen last, so the label is hidden with its caption unchanged; the manual's
  // hint must not appear.
  EXPECT_EQ(view(ui(), "LoadingLabel").caption, "Loading...");
  EXPECT_EQ(starts().size(), 2u);
  ui().closeBox();
  EXPECT_EQ(exitCode(process_), 0u);
}

// Close shows the loading text on the press as the other choices do, but the program ends only on
// the release.
TEST_F(LauncherTest, PressingCloseShowsLoadingAndReleasingItEndsTheProgram) {
  HWND form = open();
  forms::test::pointAt(ui(), "OptionLabel", 3);
  forms::test::press(ui(), "OptionLabel", 3);
  EXPECT_TRUE(loading() == std::make_pair(std::string("Loading..."), true));
  forms::test::release(ui(), "OptionLabel", 3);
  EXPECT_EQ(exitCode(process_), 0u);
  EXPECT_FALSE(IsWindow(form));
  EXPECT_TRUE(shell::shellExecutes().empty());
}

// The reader's download page opens from the "here" link and from the
// explanation while it speaks of the reader; not from the other texts.
TEST_F(LauncherTest, TheReaderDownloadLink) {
  struct Case {
    int pointedAt;
    const char* clicked;
    bool opens;
  };
  const Case cases[] = {
      {1, "herelabel", true},
      {1, "ExplanationText", true},
      {2, "ExplanationText", false},
      {3, "ExplanationText", false},
  };
  open();
  // The rows share one machine, so calls and starts add up: opened is 1, 2, 2, 2 after the four
  // rows. A row that should open nothing must leave the count at 2.
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clicked) + " after option " + std::to_string(c.pointedAt));
    forms::test::pointAt(ui(), "OptionLabel", c.pointedAt);
    forms::test::click(ui(), c.clicked);
    if (c.opens) {
      ++opened;
      // The browser runs as a program of its own, so its recorded start is waited for before the
      // command line is read.
      ui().waitUntil([&] { return starts().size() == opened; }, "the browser");
      EXPECT_EQ(starts().back().commandLine, std::string("\"iexplore.exe\" \"") + kDownloadPage + "\"");
    }
    auto calls = shell::shellExecutes();
    ASSERT_EQ(calls.size(), opened);
    if (c.opens) {
      EXPECT_EQ(calls.back().file, kDownloadPage);
      EXPECT_EQ(calls.back().verb, "open");
      EXPECT_EQ(calls.back().show, SW_SHOWNORMAL);
    }
    // The link is not a choice: nothing loads.
    EXPECT_FALSE(view(ui(), "LoadingLabel").visible);
  }
  EXPECT_THROW(forms::test::click(ui(), "herelabel"), UiError);  // hidden after option 3
  ui().closeBox();
  EXPECT_EQ(exitCode(process_), 0u);
}

// An item that does not open is told at once, not after the loading wait.
TEST_F(LauncherTest, AChoiceThatDoesNotOpenIsToldAtOnce) {
  struct Case {
    int index;
    Cd cd;
    bool readerInstalled;
    const char* text;
    INT_PTR result;
  };
  // The discs produce three different errors. Without an association the PDF exists but nothing
  // opens it. Without the manual its folder is missing too, since insertCd creates both together,
  // hence path not found. In the last row the utilities folder exists but is empty, hence file not
  // found.
  const Case cases[] = {
      {1, disc(true, true, true), false, kHint, SE_ERR_NOASSOC},
      {1, disc(false, true, true), true, kHint, SE_ERR_PNF},
      {2, disc(true, true, false), true, "The update utility could not be started.", SE_ERR_FNF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TearDown();
    SetUp();
    // This must follow SetUp, which associates .pdf with the reader again.
    if (!c.readerInstalled) shell::associate(".pdf", "");
    UiDriver ui;
    insertCd(c.cd);
    HANDLE process = startLauncher();
    ui.waitWindow(kCaption);
    machine::Time before = m().now();
    forms::test::click(ui, "OptionLabel", c.index);
    // No machine time may pass during the click, which shows that the message does not wait for a
    // timer.
    EXPECT_EQ(m().now(), before);
    auto calls = shell::shellExecutes();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, c.result);
    EXPECT_EQ(view(ui, "LoadingLabel").caption, c.text);
    EXPECT_TRUE(view(ui, "LoadingLabel").visible);
    // And it stays: no timer hides it.
    (void)m().sleep(machine::seconds(20));
    EXPECT_EQ(view(ui, "LoadingLabel").caption, c.text);
    // The shell call was made and counted above, yet no program ran.
    EXPECT_TRUE(starts().empty());
    ui.closeBox();
    EXPECT_EQ(exitCode(process), 0u);
  }
}

}  // namespace
}  // namespace launcher_test
