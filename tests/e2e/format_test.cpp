// VqMp3Format end to end on Windows 98: the dialog, VqMp3, the player's
// drivers and the simulated player, on the machine's clock.
#include <windows.h>

#include <gtest/gtest.h>
#include <shell/notifications.h>
#include <shlobj.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "devlib/VqMp3.h"
#include "tests/e2e/fat_check.h"
#include "tests/e2e/formatter_fixture.h"
#include "usb/bus.h"
#include "win32/volumes.h"

namespace e2e {
namespace {

using afx::test::UiDriver;

const std::vector<std::string> kQuickPhases{"Initializing", "Scanning blocks", "Erasing blocks",
                                            "Creating FAT", "Closing Device",  "Complete"};
// The full format erases a second time after the FAT is created. phasesUntilComplete drops only
// immediate repeats, so "Erasing blocks" is expected twice.
const std::vector<std::string> kFullPhases{"Initializing", "Scanning blocks", "Erasing blocks", "Creating FAT",
                                           "Erasing blocks", "Closing Device", "Complete"};

// The quick format of the formatters without their dialog, by the first
// player the library finds.
void FormatWithoutDialog() {
  ASSERT_EQ(VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER), 1);
  ULONG types[2] = {36, 36}, errors[2] = {0, 0};
  ASSERT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
  _BinaryFilesInformation files{};
  ASSERT_EQ(VqMp3BuildBlockStatus(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(VqMp3QuickFormatVqmp(types, 0, 1, &files, nullptr), PROGRAM_MEDIA_SUCCESS);
  VqMp3FreeMemoryDevice(0);
  VqMp3CloseDriver();
}

struct FormatCase {
  // Ends the test's name, so gtest needs it unique and without spaces; it also goes into the
  // image's file name.
  const char* name;
  bool quick;
  const char* typedLabel;  // nothing typed: the label read from the drive stays
  // A reference, so it must name a vector that outlives the test run, like the two constants
  // above; a temporary list would be gone by then.
  const std::vector<std::string>& phases;
};

class FormatRun : public FormatterTest, public testing::WithParamInterface<FormatCase> {};

// Two players: F: (unit 0, formatted before with a label) is chosen, E:
// (unit 1) must not be touched.
TEST_P(FormatRun, FormatsTheChosenPlayerAndOnlyIt) {
  const FormatCase& c = GetParam();
  // Plugged in alone, so that FormatWithoutDialog, which opens unit 0, reaches this player. The
  // second one joins after that, on the lower port.
  auto chosen = plug(1, 'F');
  FormatWithoutDialog();
  ASSERT_TRUE(SetVolumeLabelA("F:\\", "OLDLABEL"));
  auto other = plug(0, 'E');
  // A copy of the counters, taken after plugging in, so flash work done up to then does not count
  // as the formatter's.
  const auto otherBefore = other->firmware().counters();

  UiDriver ui;
  HANDLE process = start("F:");
  HWND dialog = ui.waitWindow(kTitle);
  ui.settle();
  std::vector<std::string> drives = ui.items(kDrive);
  // The order of the drive list is not part of the check.
  std::sort(drives.begin(), drives.end());
  EXPECT_EQ(drives, (std::vector<std::string>{"E:", "F:"}));
  EXPECT_EQ(ui.text(kDrive), "F:");
  EXPECT_EQ(ui.text(kCapacity), "64 MB");
  EXPECT_EQ(ui.text(kFileSystem), "FAT12");
  EXPECT_EQ(ui.text(kLabel), "OLDLABEL");
  EXPECT_TRUE(ui.checked(kQuick));
  ASSERT_TRUE(ui.enabled(kStart));
  if (!c.quick) ui.check(kQuick, false);
  if (c.typedLabel) ui.type(kLabel, c.typedLabel);

  ui.click(kStart);
  EXPECT_FALSE(ui.enabled(IDOK));
  // The callback runs inside the wait, just as a phase comes up, so the two lock probes meet the
  // format while it is still going on.
  const auto phases = phasesUntilComplete(ui, [&](const std::string& phase) {
    if (phase != "Scanning blocks") return;
    EXPECT_FALSE(volumeFree('F')) << "the chosen drive is locked while its flash is formatted";
    EXPECT_TRUE(volumeFree('E'));
  });
  EXPECT_EQ(phases, c.phases);
  // The text "Complete" does not vouch for the rest of the display: bar and buttons are waited for
  // separately, and the checks of device and volume come after both.
  ui.waitUntil([&] { return ui.position(kOverallBar) == 100; }, "the overall bar at 100");
  ui.waitUntil([&] { return ui.enabled(IDOK) && ui.enabled(kStart); }, "the end of the format", kFormatLimit);

  const std::vector<int> overall = ui.positions(kOverallBar);
  // Equal neighbours pass, a step back fails: 0, 40, 40, 100 is fine, 0, 40, 30, 100 is not.
  EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end())) << testing::PrintToString(overall);
  EXPECT_EQ(overall.back(), 100);
  EXPECT_TRUE(volumeFree('F'));
  EXPECT_TRUE(deviceReleased(0));
  EXPECT_EQ(label('F'), c.typedLabel ? c.typedLabel : "OLDLABEL");

  // Compared as a whole below, so a missing, additional or reordered notification fails the test.
  const std::vector<std::pair<LONG, std::string>> expected{
      {SHCNE_MEDIAREMOVED, "F:\\"},
      {SHCNE_MEDIAINSERTED | SHCNE_UPDATEDIR | SHCNE_FREESPACE, "F:\\"},
      {SHCNE_ASSOCCHANGED, "F:\\"}};
  std::vector<std::pair<LONG, std::string>> notified;
  for (const auto& n : shell::changeNotifications(m())) {
    EXPECT_EQ(n.flags, static_cast<UINT>(SHCNF_PATHA | SHCNF_FLUSH));
    notified.emplace_back(n.eventId, n.item1);
  }
  EXPECT_EQ(notified, expected);
  // Erases and programmed pages are what would change E:; reads are not compared.
  EXPECT_EQ(other->firmware().counters().blocksErased, otherBefore.blocksErased);
  EXPECT_EQ(other->firmware().counters().pagesProgrammed, otherBefore.pagesProgrammed);

  ui.use(dialog).click(IDOK);
  EXPECT_EQ(exitCode(process), 0u);

  // The checks above have run by now; a host without the tools skips just the outside reading of
  // the image.
  if (const std::string missing = MissingFatTools(); !missing.empty()) GTEST_SKIP() << missing;
  // Case name and process id keep test processes that run side by side from sharing an image.
  const std::string image = testing::TempDir() + "vqmp3format_" + c.name + "_" + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(WritePartitionImage(chosen->flash(), image), "");
  // With -n fsck.fat checks without writing, so mdir below reads the image as the format left it.
  const ToolRun fsck = RunTool("fsck.fat -n " + image);
  EXPECT_EQ(FsckFindings(fsck.output), "") << fsck.output;
  // The label's entry is the only one, and takes no cluster.
  EXPECT_NE(fsck.output.find(": 1 files, 0/"), std::string::npos) << fsck.output;
  const ToolRun mdir = RunTool("mdir -i " + image + " ::");
  EXPECT_EQ(mdir.code, 0) << mdir.output;
  EXPECT_NE(mdir.output.find(std::string("Volume in drive : is ") + (c.typedLabel ? c.typedLabel : "OLDLABEL")),
            std::string::npos)
      << mdir.output;
  EXPECT_NE(mdir.output.find("No files"), std::string::npos) << mdir.output;
  std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatRun,
                         testing::Values(FormatCase{"Quick", true, nullptr, kQuickPhases},
                                         FormatCase{"Full", false, "NEWLABEL", kFullPhases}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
