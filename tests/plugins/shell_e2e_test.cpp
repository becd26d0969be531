// The extension over the whole stack on Windows 98: two players plugged
// in, Explorer's menu of a player's drive, Format starting VqMp3Format for
// that drive, Eject on the player's own volume.
#include "shell/explorer.h"
#include "shell/shell32.h"
#include "tests/e2e/formatter_fixture.h"
#include "tests/plugins/shell_ext_fixture.h"
#include "tools/rig/player_rig.h"

namespace plugins_test {
namespace {

using afx::test::UiDriver;

class ShellOnTheWholeStack : public e2e::FormatterTest {
 protected:
  void SetUp() override {
    FormatterTest::SetUp();
    shell::registerShell32();
    RegisterVqmpHook();
    RegisterAsSetupDoes();
    SetInstallFolder(kInstallFolder);
    plug(0, 'E');
    plug(1, 'F');
    explorer_ = std::make_unique<shell::Explorer>(m());
  }
  void TearDown() override {
    explorer_.reset();
    FormatterTest::TearDown();
  }
  std::unique_ptr<shell::Explorer> explorer_;
};

constexpr int kFormatAt = 4;
constexpr int kEjectAt = 5;

TEST_F(ShellOnTheWholeStack, FormatOnThePlayersDriveStartsTheFormatterForIt) {
  for (char letter : {'E', 'F'}) {
    const auto items = explorer_->openDriveMenu(letter);
    ASSERT_GT(items.size(), static_cast<std::size_t>(kEjectAt));
    EXPECT_EQ(items[kFormatAt].text, shell::kFormatText);
    EXPECT_TRUE(items[kFormatAt].fromHandler);
    EXPECT_EQ(items[kEjectAt].text, shell::kEjectText);
    EXPECT_TRUE(items[kEjectAt].fromHandler);

    UiDriver ui;
    explorer_->click(kFormatAt);
    EXPECT_EQ(explorer_->waitCommand(), S_OK);
    HWND formatter = ui.waitWindow(e2e::kTitle);
    ui.settle();
    EXPECT_EQ(ui.text(e2e::kDrive), std::string(1, letter) + ":") << ui.render();
    ui.closeBox();
    ui.waitGone(formatter);
  }
  // The path holds a blank: only the quoted command line starts the program.
  EXPECT_FALSE(m().trace().contains("Could not start"));
}

TEST_F(ShellOnTheWholeStack, TheSystemDrivesMenuIsTheShells) {
  const auto items = explorer_->openDriveMenu('C');
  for (const auto& i : items) EXPECT_FALSE(i.fromHandler) << i.text;
  EXPECT_EQ(explorer_->handlerResults(), std::vector<HRESULT>{0});
}

TEST_F(ShellOnTheWholeStack, EjectTellsAFreeVolumeFromAnOpenOne) {
  UiDriver ui;
  for (bool busy : {false, true, false}) {
    std::shared_ptr<void> file = busy ? win32::volumes::holdFileOn('E') : nullptr;
    explorer_->openDriveMenu('E');
    explorer_->click(kEjectAt);
    const auto box = ui.waitMessageBox();
    EXPECT_EQ(box.icon(), busy ? static_cast<UINT>(MB_ICONEXCLAMATION) : static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_EQ(box.text.rfind(busy ? "The media is busy" : "It is safe to eject the media.", 0), 0u) << box.text;
    EXPECT_EQ(box.caption, "RQM Media Eject");
    ui.answer(box, IDOK);
    EXPECT_EQ(explorer_->waitCommand(), S_OK);
    // The test gives the volume back each time, and never ejects.
    EXPECT_EQ(volumeFree('E'), !busy);
  }
  EXPECT_EQ(rig::PlayerDriveLetter(m(), 0), 'E');
}

}  // namespace
}  // namespace plugins_test
