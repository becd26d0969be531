// The player drive's menu in Explorer on each Windows: which of the shell's
// items the extension takes over, at the same places with the same texts,
// their help texts, and the menus of other drives left alone.
#include <afx/ui_driver.h>

#include "tests/plugins/shell_ext_fixture.h"

namespace plugins_test {
namespace {

// Runs each test once per Windows version, with the real sequence of Explorer calls in place of
// the direct calls to the handler. The parameter reaches the base constructor because the machine
// is built for one system.
class DriveMenuOnEachWindows : public ShellExtMachine, public ::testing::WithParamInterface<OsVersion> {
 protected:
  DriveMenuOnEachWindows() : ShellExtMachine(GetParam()) {}
  void TearDown() override {
    // Explorer works on the machine, so it has to go before the base class takes the machine down.
    explorer_.reset();
    ShellExtMachine::TearDown();
  }
  shell::Explorer& explorer() {
    // Made on first use, which in these tests comes after the drive has been attached.
    if (!explorer_) explorer_ = std::make_unique<shell::Explorer>(m());
    return *explorer_;
  }
  static std::vector<std::string> textsOf(const std::vector<shell::Explorer::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.text);
    return out;
  }
  std::unique_ptr<shell::Explorer> explorer_;
};

// Separators appear as empty texts and count as positions, which puts Format at index 4 and Eject
// at 5.
const std::vector<std::string> kShellRemovableMenu = {"Open", "Explore", "Find...", "", "Format...", "Eject",
                                                      "",     "Properties"};
constexpr int kFormatAt = 4;
constexpr int kEjectAt = 5;

// Format is taken over on each system, Eject only on Windows 95, 98 and NT 4, where the handler's
// result is therefore 2 instead of 1. The texts must equal the shell's own menu, so a replaced
// item can be told only by its origin and id.
TEST_P(DriveMenuOnEachWindows, ThePlayersDriveGetsTheExtensionsItemsInTheShellsPlaces) {
  attachPlayerDrive('E');
  const auto items = explorer().openDriveMenu('E');
  EXPECT_EQ(textsOf(items), kShellRemovableMenu);
  ASSERT_EQ(items.size(), kShellRemovableMenu.size());
  EXPECT_TRUE(items[kFormatAt].fromHandler);
  EXPECT_EQ(items[kEjectAt].fromHandler, Os4x(GetParam()));
  // The first replaced item gets offset 0, whichever it is.
  EXPECT_EQ(items[kFormatAt].id, shell::kFirstHandlerCommand);
  if (Os4x(GetParam())) {
    EXPECT_EQ(items[kEjectAt].id, shell::kFirstHandlerCommand + 1);
  }
  // Indexes 3 and 6 are the separators and are left out.
  for (int i : {0, 1, 2, 7}) EXPECT_FALSE(items[i].fromHandler) << items[i].text;
  EXPECT_EQ(explorer().handlerResults(), std::vector<HRESULT>{Os4x(GetParam()) ? 2 : 1});

  EXPECT_EQ(explorer().helpText(kFormatAt), "Formats the selected drive.");
  // An item still owned by the shell has no help text from the handler, so the empty string
  // confirms that Eject was not taken.
  EXPECT_EQ(explorer().helpText(kEjectAt), Os4x(GetParam()) ? "Makes sure the drive can be safely removed." : "");
  EXPECT_EQ(explorer().helpText(0), "");
  EXPECT_TRUE(trace().contains("Vqmp drive invoked"));
}

TEST_P(DriveMenuOnEachWindows, OtherDrivesKeepTheShellsMenu) {
  attachPlayerDrive('E');
  auto other = target();
  // Padded with spaces to 16 characters, the fixed width of the product field in SCSI inquiry
  // data.
  other->product = "Other disk      ";
  attach(other, 'F');
  for (char letter : {'F', 'C'}) {
    const auto items = explorer().openDriveMenu(letter);
    for (const auto& i : items) EXPECT_FALSE(i.fromHandler) << letter << ": " << i.text;
    // One result of 0 means that the handler was asked and changed nothing, which differs from its
    // not being called.
    EXPECT_EQ(explorer().handlerResults(), std::vector<HRESULT>{0}) << letter;
  }
  EXPECT_EQ(textsOf(explorer().openDriveMenu('F')), kShellRemovableMenu);
  EXPECT_FALSE(trace().contains("Vqmp drive invoked"));
}

// The state is tested free, busy and free again, so the last round shows that a busy answer is not
// remembered.
TEST_P(DriveMenuOnEachWindows, EjectSaysWhetherTheMediaCanBeRemoved) {
  if (!Os4x(GetParam())) GTEST_SKIP() << "the shell keeps its own Eject here";
  attachPlayerDrive('E');
  afx::test::UiDriver ui;
  const struct {
    bool busy;
    const char* text;
    UINT icon;
  } cases[] = {
      {false, "It is safe to eject the media.", MB_ICONINFORMATION},
      {true, "The media is busy, close all windows that use the media\nor wait for the transfer to complete.",
       MB_ICONEXCLAMATION},
      {false, "It is safe to eject the media.", MB_ICONINFORMATION},
  };
  for (const auto& c : cases) {
    // The held file is released at the end of the round, when this pointer goes out of scope.
    std::shared_ptr<void> file = c.busy ? win32::volumes::holdFileOn('E') : nullptr;
    explorer().openDriveMenu('E');
    explorer().click(kEjectAt);
    // The command is still running while its message box is open. The box must be answered before
    // waitCommand, which would otherwise wait for a command that cannot finish.
    const auto box = ui.waitMessageBox();
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.caption, "RQM Media Eject");
    EXPECT_EQ(box.icon(), c.icon);
    EXPECT_EQ(box.buttons(), static_cast<UINT>(MB_OK));
    EXPECT_EQ(box.owner, explorer().window());
    ui.answer(box, IDOK);
    EXPECT_EQ(explorer().waitCommand(), S_OK);
  }
  // Never ejected: the drive is still there, its volume free.
  char root[] = "E:\\";
  EXPECT_EQ(GetDriveTypeA(root), static_cast<UINT>(DRIVE_REMOVABLE));
}

// VqUsbMscFormat is not on this machine: the start fails, and says so.
TEST_P(DriveMenuOnEachWindows, FormatOnMeAndTheNtFamilyNamesTheMassStorageFormatter) {
  if (NineX(GetParam())) GTEST_SKIP() << "VqMp3Format runs there (whole-stack tests)";
  attachPlayerDrive('E');
  explorer().openDriveMenu('E');
  explorer().click(kFormatAt);
  // The low word is Win32 error 2, file not found, the same number that the trace line reports.
  EXPECT_EQ(explorer().waitCommand(), static_cast<HRESULT>(0x80070002));
  EXPECT_TRUE(trace().contains(
      "Could not start \"C:\\Program Files\\Tamrick\\vqusbmscformat.exe\" E:, error 2"));
}

TEST_P(DriveMenuOnEachWindows, TheMenuDoneTheServerIsUnloaded) {
  attachPlayerDrive('E');
  explorer().openDriveMenu('E');
  // The server must be seen loaded while the menu is open; otherwise the empty list after closing
  // would prove nothing.
  EXPECT_EQ(explorer().loadedServers(), std::vector<std::string>{kServerPath});
  explorer().closeMenu();
  EXPECT_TRUE(explorer().loadedServers().empty());
  EXPECT_TRUE(trace().contains("In DLLCanUnloadNow"));
}

// The generator puts the system's name into the test name, so a failure shows which Windows it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Windows, DriveMenuOnEachWindows,
                         ::testing::Values(OsVersion::Win95, OsVersion::Win98, OsVersion::WinMe, OsVersion::Nt4,
                                           OsVersion::Win2000, OsVersion::WinXP),
                         [](const auto& info) { return std::string(OsName(info.param)); });

}  // namespace
}  // namespace plugins_test
