// The updater's dialog over the whole stack: what it shows of a player fresh
// from the factory, its boxes, the error messages, the close rule during an
// update, and the start-up paths of a player in recovery mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/e2e/updater_fixture.h"
#include "tools/rig/player_rig.h"
#include "utilities/upgrade/resources.h"
#include "utilities/upgrade/upgrade_dlg.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

constexpr const char* kNoCommunication = "No communication with the device,\na transfer may be in progress.";
constexpr const char* kNotConnected =
    "A search of USB devices indicates that the\n\n            Tamrick RQM Player\n\nis not connected to the system.  "
    "Please ensure that the device\nis powered on, and properly connected to a USB port.";
constexpr const char* kFullUpdateWarning =
    "A full update is required to update the device.\n\nPerforming a full update will erase all files on the boot "
    "media.\nBack up any files that you would like to keep.";
constexpr const char* kWaitForOperation = "Wait for the operation to complete.";

// The player file one release behind the install folder's.
fwgen::FirmwareSet OlderPlayerFile(std::uint32_t chip) {
  // File numbers count from 1, hence the index less one. The first two parts of the version are
  // what the main dialog shows, here "  2.015" against the offered "  2.017". The last two are the
  // build shown in the details, here 2081 and 256, so "2081.256".
  fwgen::FirmwareSet set = fwgen::makeFirmwareSet(chip);
  set.files[set.playerFileNumber - 1].version = {2, 15, 0x0821, 0x0100};
  return set;
}

// Pads the first number with spaces and the second with zeros, each to three places: 2 and 15 give
// "  2.015". Longer numbers are not cut, and the longest, "65535.65535", still fits the buffer.
std::string Pair(std::uint16_t a, std::uint16_t b) {
  char text[16];
  std::snprintf(text, sizeof text, "%3d.%3.3d", a, b);
  return text;
}

// For the updater's plain messages only: OK button, exclamation icon, the program's title. A
// question with other buttons has to be checked by hand.
void ExpectUpdaterBox(const afx::test::MessageBoxSeen& box, const std::string& text, HWND owner) {
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.caption, kUpdateTitle);
  EXPECT_EQ(box.buttons(), static_cast<UINT>(MB_OK));
  EXPECT_EQ(box.icon(), static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_EQ(box.owner, owner);
}

TEST_F(UpdaterTest, ShowsTheStoredAndTheOfferedVersionOfThePlayerFile) {
  const fwgen::FirmwareSet older = OlderPlayerFile(8210);
  plugFactoryPlayer(0, 'E', 8210, &older);
  UiDriver ui;
  HANDLE process = start();
  ui.waitWindow(kUpdateTitle);
  ui.settle();
  EXPECT_EQ(ui.text(kCurrentVersion), "  2.015");
  EXPECT_EQ(ui.text(kUpgradeVersion), "  2.017");
  EXPECT_TRUE(ui.enabled(kUpdateStart));
  EXPECT_TRUE(ui.checked(kQuickDownload));
  EXPECT_EQ(ui.text(kVersionGroup), "Version");
  EXPECT_EQ(ui.text(kCurrentLabel), "Current firmware version");
  EXPECT_EQ(ui.text(kUpgradeLabel), "Upgrade firmware version");
  EXPECT_EQ(ui.text(kShowDetails), "Show details");
  EXPECT_EQ(ui.text(kDownloadOptions), "Download options");
  EXPECT_EQ(ui.text(kQuickDownload), "Quick download");
  EXPECT_EQ(ui.text(kUpdateStart), "Start");
  EXPECT_EQ(ui.text(IDOK), "Close");
  EXPECT_EQ(ui.text(kUpdatePhaseText), "");
  EXPECT_TRUE(traced("Drives Found"));
  EXPECT_TRUE(traced("E:"));
  // A healthy player must bring up the dialog without a single message on the way.
  EXPECT_TRUE(win32::user::messageBoxes().empty());
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

struct DetailsCase {
  std::uint32_t chip;
  ULONG files;  // rows shown
};

class VersionDetails : public UpdaterTest, public testing::WithParamInterface<DetailsCase> {};

TEST_P(VersionDetails, ListsEachFileWithItsStoredAndItsOfferedBuild) {
  // One row for each file: the description and version on the current side, then the description
  // and version on the upgrade side. The control numbers follow no order, so they are listed.
  constexpr int kRows[5][4] = {
      {1024, 1019, 1028, 1029}, {1025, 1023, 1034, 1033}, {1026, 1022, 1035, 1032},
      {1027, 1021, 1036, 1031}, {1037, 1039, 1043, 1042},
  };
  const DetailsCase& c = GetParam();
  const fwgen::FirmwareSet stored = OlderPlayerFile(c.chip);
  const fwgen::FirmwareSet offered = fwgen::makeFirmwareSet(c.chip);
  // Stops the test if the set has another number of files, since the loop below takes c.files as
  // the limit for indexing it.
  ASSERT_EQ(offered.files.size(), c.files);
  plugFactoryPlayer(0, 'E', c.chip, &stored);
  UiDriver ui;
  HWND dialog = startDialog(ui);
  ui.click(kShowDetails);
  ui.waitWindow("Firmware Version Details");
  EXPECT_EQ(ui.text(1020), "Current version");
  EXPECT_EQ(ui.text(1030), "Upgrade version");
  for (ULONG row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    const int* ids = kRows[row];
    // The dialog has five rows whatever the chip. The 8200 has four files, so row 4 must have
    // empty descriptions and hidden version fields.
    if (row >= c.files) {
      EXPECT_EQ(ui.text(ids[0]), "");
      EXPECT_EQ(ui.text(ids[2]), "");
      EXPECT_FALSE(ui.visible(ids[1]));
      EXPECT_FALSE(ui.visible(ids[3]));
      continue;
    }
    const fwgen::FirmwareFile& file = offered.files[row];
    EXPECT_EQ(ui.text(ids[0]), file.description);
    EXPECT_EQ(ui.text(ids[2]), file.description);
    EXPECT_TRUE(ui.visible(ids[1]));
    EXPECT_TRUE(ui.visible(ids[3]));
    // The stored side comes from the older set and the offered side from the current one. Only the
    // player file differs between them, so a mix-up of the two sides shows in that row.
    EXPECT_EQ(ui.text(ids[1]), Pair(stored.files[row].version[2], stored.files[row].version[3]));
    EXPECT_EQ(ui.text(ids[3]), Pair(file.version[2], file.version[3]));
  }
  ui.click(IDOK);
  // The driver still points at the details window, so it is turned back to the main dialog before
  // the next click.
  ui.use(dialog).settle();
  EXPECT_EQ(ui.findWindow("Firmware Version Details"), nullptr);
  ui.click(IDOK);
}

INSTANTIATE_TEST_SUITE_P(Chips, VersionDetails, testing::Values(DetailsCase{8210, 5}, DetailsCase{8200, 4}));

TEST_F(UpdaterTest, TheSystemMenuOpensTheAboutBoxWithTheVersion) {
  plugFactoryPlayer(0, 'E');
  UiDriver ui;
  HWND dialog = startDialog(ui);
  const auto menu = ui.systemMenu();
  EXPECT_NE(std::find(menu.begin(), menu.end(), "About RQM Update"), menu.end());
  ui.systemCommand(0x10);
  ui.waitWindow("About RQM Update");
  EXPECT_EQ(ui.text(1016), "RQM Update Version 1.84.5.139");
  ui.click(IDOK);
  ui.use(dialog).click(IDOK);
}

TEST_F(UpdaterTest, UncheckingQuickDownloadWarnsEachTime) {
  plugFactoryPlayer(0, 'E');
  UiDriver ui;
  HWND dialog = startDialog(ui);
  // The second round shows that the warning is not remembered: unchecking brings it up again after
  // the box was checked in between.
  for (int round = 0; round < 2; ++round) {
    ui.check(kQuickDownload, false);
    const auto box = ui.waitMessageBox();
    ExpectUpdaterBox(box, kFullUpdateWarning, dialog);
    ui.answer(box, IDOK);
    EXPECT_FALSE(ui.checked(kQuickDownload));
    // Counted after the warning was answered, so an unchanged count means that checking the box
    // again shows no message.
    const std::size_t before = win32::user::messageBoxes().size();
    ui.check(kQuickDownload, true);
    ui.settle();
    EXPECT_EQ(win32::user::messageBoxes().size(), before);
  }
  ui.click(IDOK);
}

struct QuickDefaultCase {
  std::optional<DWORD> value;
  bool checked;
};

class QuickDefault : public UpdaterTest, public testing::WithParamInterface<QuickDefaultCase> {};

TEST_P(QuickDefault, TheConfigurationSetsTheBox) {
  // SetUp has already written the key with 1. It is replaced here before the start, so that the
  // dialog opens with the value under test.
  writeConfig(GetParam().value);
  plugFactoryPlayer(0, 'E');
  UiDriver ui;
  startDialog(ui);
  EXPECT_EQ(ui.checked(kQuickDownload), GetParam().checked);
  ui.click(IDOK);
}

// A missing value counts as checked, 0 clears the box, and 2 and 0xFFFFFFFF check it just as 1
// does.
INSTANTIATE_TEST_SUITE_P(Values, QuickDefault,
                         testing::Values(QuickDefaultCase{std::nullopt, true}, QuickDefaultCase{0, false},
                                         QuickDefaultCase{2, true}, QuickDefaultCase{0xFFFFFFFF, true}));

TEST_F(UpdaterTest, WithoutAPlayerTheDialogSaysSoAndOffersNoStart) {
  UiDriver ui;
  HANDLE process = start();
  // The boxes appear before the dialog is ready and have to be answered for it to open. They are
  // kept and compared later, when the handle of their owner is known.
  const auto notConnected = ui.answerNext(IDOK);
  const auto noCommunication = ui.answerNext(IDOK);
  HWND dialog = ui.waitWindow(kUpdateTitle);
  ui.settle();
  // Shown while the dialog was being set up, owned by it.
  ExpectUpdaterBox(notConnected, kNotConnected, dialog);
  ExpectUpdaterBox(noCommunication, kNoCommunication, dialog);
  EXPECT_FALSE(ui.enabled(kUpdateStart));
  EXPECT_EQ(ui.text(kCurrentVersion), "No version available");
  // The offered version comes from the install folder, so it is shown even with no player to read.
  EXPECT_EQ(ui.text(kUpgradeVersion), "  2.017");
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

TEST_F(UpdaterTest, TwoPlayersAreRefused) {
  plugFactoryPlayer(0, 'E');
  plugFactoryPlayer(1, 'F');
  UiDriver ui;
  HANDLE process = start();
  const auto box = ui.answerNext(IDOK);
  HWND dialog = ui.waitWindow(kUpdateTitle);
  ui.settle();
  ExpectUpdaterBox(box, "This application works with only one device", dialog);
  EXPECT_FALSE(ui.enabled(kUpdateStart));
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

// Equal versions with the box checked: the same-version question; No keeps
// the quick update. While it runs, neither Esc nor the close box ends the dialog.
TEST_F(UpdaterTest, ClosingDuringAnUpdateIsRefusedAndTheUpdateGoesOn) {
  // The value must be 2 here, not just nonzero: the default of 1 checks the box as well, but the
  // test relies on No leading to a quick update.
  writeConfig(2);  // checked, and a quick update it is
  plugFactoryPlayer(0, 'E');
  UiDriver ui;
  HWND dialog = startDialog(ui);
  ui.click(kUpdateStart);
  // Not a case for ExpectUpdaterBox: this one has Yes and No and no icon.
  const auto question = ui.waitMessageBox();
  EXPECT_EQ(question.text,
            "Your current and upgrade versions are the same.\n\nWould you like to perform a full update to ensure the "
            "settings.dat file is deleted?");
  EXPECT_EQ(question.buttons(), static_cast<UINT>(MB_YESNO));
  EXPECT_EQ(question.icon(), 0u);
  ui.answer(question, IDNO);
  EXPECT_TRUE(ui.checked(kQuickDownload));
  // The Close button is disabled during the update, but Esc and the close box do not go through
  // it, so both are tried below.
  EXPECT_FALSE(ui.enabled(IDOK));

  std::vector<std::string> shown;
  // Notes each new phase text and returns the current one, so it can serve as the polled
  // condition. Empty texts and repeats are skipped. A phase is noted only when a poll happens to
  // see it.
  auto note = [&] {
    const std::string text = ui.text(kUpdatePhaseText);
    if (!text.empty() && (shown.empty() || shown.back() != text)) shown.push_back(text);
    return text;
  };
  // Esc must come during the update, so the test waits until the first phase is on the screen.
  ui.waitUntil([&] { return !note().empty(); }, "the first phase");
  ui.pressEsc();
  ExpectUpdaterBox(ui.answerNext(IDOK), kWaitForOperation, dialog);
  ui.closeBox();
  ExpectUpdaterBox(ui.answerNext(IDOK), kWaitForOperation, dialog);
  EXPECT_EQ(ui.findWindow(kUpdateTitle), dialog);

  ui.waitUntil([&] { return note() == "Complete"; }, "\"Complete\"", machine::seconds(3600));
  // The phases tell which update ran: a quick one copies the boot files and never creates a FAT.
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Copying boot files"), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "Creating FAT"), shown.end());
  // The text "Complete" does not mean that the buttons are enabled yet, so they are waited for
  // separately.
  ui.waitUntil([&] { return ui.enabled(IDOK) && ui.enabled(kUpdateStart); }, "the buttons back");
  EXPECT_TRUE(ui.enabled(kQuickDownload));
  EXPECT_TRUE(ui.enabled(kShowDetails));
  ui.click(IDOK);
  ui.waitGone(dialog);
}

struct UnreadableFileCase {
  bool empty;  // else missing
  const char* text;
};

class UnreadablePlayerFile : public UpdaterTest, public testing::WithParamInterface<UnreadableFileCase> {};

// A file that cannot be read whole offers no version at all.
TEST_P(UnreadablePlayerFile, ShowsItsErrorAndNoOfferedVersion) {
  // The file of the 8210, which is also the chip of the player plugged in below. It is spoiled
  // before the start, so the program never sees it whole.
  const auto file = drive / "Program Files" / "Tamrick" / "RQM Player" / "Vqmpsys_8210.s";
  if (GetParam().empty)
    std::filesystem::resize_file(file, 0);
  else
    std::filesystem::remove(file);
  plugFactoryPlayer(0, 'E');
  UiDriver ui;
  HANDLE process = start();
  const auto box = ui.answerNext(IDOK);
  HWND dialog = ui.waitWindow(kUpdateTitle);
  ui.settle();
  ExpectUpdaterBox(box, GetParam().text, dialog);
  // The player's flash is written from a set built in memory, so the stored version is still read
  // correctly without the file.
  EXPECT_EQ(ui.text(kCurrentVersion), "  2.017");
  EXPECT_EQ(ui.text(kUpgradeVersion), "No version available");
  ui.click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);
}

// A missing file and an empty one give different messages: the first is not found, the second is
// found but reported as a memory failure.
INSTANTIATE_TEST_SUITE_P(Ways, UnreadablePlayerFile,
                         testing::Values(UnreadableFileCase{false, "Could not find DSP files."},
                                         UnreadableFileCase{true, "Could not allocate memory"}));

TEST_F(UpdaterTest, NoMemoryForTheDriveNamesEndsTheProgram) {
  plugFactoryPlayer(0, 'E');
  // Makes the third VirtualAlloc from here on fail: with 10 calls so far, the 13th. The player is
  // plugged in first so that its calls are already counted. A new allocation in the start-up
  // before the drive names would move the failure to another place.
  m().faults().arm("VirtualAlloc", {m().faults().calls("VirtualAlloc") + 3});
  UiDriver ui;
  HANDLE process = start();
  // No owner, because the program gives up before its dialog exists.
  ExpectUpdaterBox(ui.answerNext(IDOK), "Could not allocate memory", nullptr);
  EXPECT_EQ(exitCode(process), 0u);
  EXPECT_EQ(ui.findWindow(kUpdateTitle), nullptr);
}

// ShowError's table, from a dialog of the updater's own class and resources.
constexpr UINT kShowErrorProbe = WM_APP + 50;

class ErrorProbeDlg : public CUpgradeDlg {
 public:
  ErrorProbeDlg() : CUpgradeDlg(nullptr) {}

 protected:
  // Calls CDialog's version and passes over CUpgradeDlg's, so the updater's own set-up does not
  // run and cannot add boxes of its own. The window still has the updater's template and title.
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    return TRUE;
  }
  afx_msg LRESULT OnProbe(WPARAM code, LPARAM) {
    // The code travels as a WPARAM, which is unsigned. Going through INT_PTR on both sides keeps
    // the sign, so -1 arrives as -1 on 32-bit and 64-bit builds alike.
    ShowError(static_cast<int>(static_cast<INT_PTR>(code)));
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ErrorProbeDlg, CUpgradeDlg)
ON_MESSAGE(kShowErrorProbe, OnProbe)
END_MESSAGE_MAP()

class ErrorProbeApp : public CWinApp {
 public:
  // The main window pointer refers to a local dialog, so it is cleared before that goes out of
  // scope. Returning FALSE skips the message loop, and the program ends when the dialog closes.
  BOOL InitInstance() override {
    ErrorProbeDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
  }
};

TEST_F(UpdaterTest, EachErrorCodeShowsItsMessage) {
  // Codes -1 to -14 have a text. The neighbours -15, 0 and 1 have none and still bring up a box,
  // with an empty text.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Could not find DSP files."},
      {-2, "Could not allocate memory"},
      {-3, kNoCommunication},
      {-4, "The media is busy, close all windows that use the media\nor wait for the transfer to complete."},
      {-5, "Battery is low, replace it before formatting."},
      {-6, "Quick download failed, uncheck the quick download option."},
      {-7, "Format failed"},
      {-8, "The media is too damaged to be formatted."},
      {-9, "Formatting requires administrator rights."},
      {-10, "This application works with only one device"},
      {-11, kNotConnected},
      {-12, kWaitForOperation},
      {-13, kFullUpdateWarning},
      {-14, "Insufficient reserved area for the firmware. Please contact the vendor"},
      {-15, ""},
      {0, ""},
      {1, ""},
  };
  // Registered with the updater's own resources, since the dialog needs its template from there.
  afx::registerApplication<ErrorProbeApp>("upgradeprobe.exe", UpgradeProgramResources());
  PROCESS_INFORMATION pi{};
  char command[] = "upgradeprobe.exe";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  UiDriver ui;
  HWND dialog = ui.waitWindow(kUpdateTitle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Posted and not sent: SendMessage would return only after the box is closed, and it is this
    // thread that has to answer it.
    PostMessageA(dialog, kShowErrorProbe, static_cast<WPARAM>(static_cast<INT_PTR>(c.code)), 0);
    ExpectUpdaterBox(ui.answerNext(IDOK), c.text, dialog);
  }
  ui.click(IDOK);
  EXPECT_EQ(exitCode(pi.hProcess), 0u);
}

// A player waiting in recovery mode: the recovery dialog brings it back,
// and the updater asks to be started again, also where the player is back.
class RecoveryStart : public UpdaterTest, public testing::WithParamInterface<machine::OsVersion> {
 protected:
  // GetParam is static, so it can be used here although the parameter base is constructed after
  // UpdaterTest.
  RecoveryStart() : UpdaterTest(GetParam()) {}
};

TEST_P(RecoveryStart, ASuccessfulDownloadAsksForAFreshStart) {
  // Set up by hand, as plugFactoryPlayer makes a player in its default mode with a filled flash.
  // This one returns to player mode 20 simulated seconds after it accepts the image.
  sim::PlayerConfig config;
  config.mode = sim::PlayerMode::Recovery;
  config.recoveryToPlayerDelay = 20 * sim::kSecond;
  config.flash.mediaType = 7;
  auto player = rig::PlugPlayer(m(), config, 0, 'E');
  ASSERT_NE(player, nullptr);
  UiDriver ui;
  HANDLE process = start();
  // The recovery dialog has the same title as the update dialog, so its handle is kept to show
  // later that this very window is gone.
  HWND recovery = ui.waitWindow(kUpdateTitle);
  const auto box = ui.waitMessageBox(machine::seconds(400));
  EXPECT_FALSE(IsWindow(recovery));
  // The recovery dialog has closed and no other window follows it, so the message has no owner.
  ExpectUpdaterBox(box, "Please start the firmware update utility again to perform a firmware update.", nullptr);
  EXPECT_EQ(ui.findWindow(kUpdateTitle), box.hwnd);  // the box alone: no update dialog
  ui.answer(box, IDOK);
  EXPECT_EQ(exitCode(process), 0u);
  // One accepted image: the player was recovered by a single download, not by repeated tries.
  EXPECT_EQ(player->recoveryLoader().accepted(), 1u);
  EXPECT_EQ(ui.findWindow(kUpdateTitle), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Systems, RecoveryStart, testing::Values(machine::OsVersion::Win98, machine::OsVersion::Win2000));

}  // namespace
}  // namespace e2e
