// The recovery download dialog of a formatter, driven as a person would,
// over the whole stack with the simulated chip's loader.
#include <afxwin.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "afx/ui_driver.h"
#include "tests/utilities/recovery_rig.h"
#include "usb/bus.h"

namespace recovery_test {
namespace {

using afx::test::UiDriver;
using machine::milliseconds;
using machine::OsVersion;
using machine::seconds;

// Control ids: kText is read for the status text, kBar for the progress position.
constexpr int kText = 1016, kBar = 1017;
const std::string kDetected =
    "The formatter utility has detected your device in Media Recovery mode.  Portions of firmware are being loaded "
    "onto the device.\n\nPlease wait...";
const std::string kPlace = "Please place your MP3 device into recovery mode to continue.";
const std::string kLoading =
    "Currently, the drivers are loading on your system. Please wait until the drivers have completed loading, and then "
    "restart the formatter.";
const std::string kFailed = "The utility was unable to download firmware to the device.";
const std::string kNoDriver = "The drivers did not load; unable to continue.";

// Opens the recovery dialog in its own process and drives it through UiDriver. A test calls
// prepare() and recoveryFile() before open(), since the dialog starts looking for the device as
// soon as it runs.
class RecoveryDialogTest : public RecoveryRig {
 protected:
  void SetUp() override {
    RecoveryRig::SetUp();
    // The 400 s exceeds the roughly 300 s that the longest test spends waiting for kNoDriver.
    driver_ = std::make_unique<UiDriver>(UiDriver::Options{seconds(400)});
  }
  void TearDown() override {
    // The driver goes before the machine it acts on is torn down.
    driver_.reset();
    RecoveryRig::TearDown();
  }
  // The 8210 list with its recovery file of `records` records of 8 words.
  void recoveryFile(std::size_t records) {
    // Number 5 counts from 1 and picks dcc_8210.s; the other four names get no file on disk.
    setFileList({"Kickoff_8210.s", "Vqmpsys_8210.s", "usbmsc.s", "resource_8210.bin", "dcc_8210.s"}, 5);
    // A record gives 6 + 24 = 30 bytes of image body and the end mark 6, so 1300 records make
    // 39006 bytes, which take 10 blocks of 4096; 300 records take 3 and 3 records take 1.
    writeFile("dcc_8210.s", MakeSRecordFile(records).text);
  }
  HWND open() {
    process = start("dialog");
    return ui().waitWindow("RQM Format");
  }
  // waitExit() closes the process handle, so call this once for each open().
  DWORD exitCode() { return waitExit(process); }

  std::unique_ptr<UiDriver> driver_;
  UiDriver& ui() { return *driver_; }
  HANDLE process = nullptr;
};

TEST_F(RecoveryDialogTest, OnWindows2000ItWaitsForThePlayerAndClosesItselfWhenItIsBack) {
  prepare(OsVersion::Win2000);
  recoveryFile(1300);  // 10 blocks
  HWND dlg = open();
  EXPECT_EQ(ui().text(kText), kDetected);
  EXPECT_FALSE(ui().visible(IDCANCEL));
  ui().waitText(kText, kLoading);
  const machine::Time loaded = m().now();
  ui().waitUntil([&] { return ui().position(kBar) == 100; }, "the bar at 100");
  std::vector<int> seen = ui().positions(kBar);
  // std::unique drops only neighbouring repeats, so a bar that moved back would still show in the
  // list.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  // From the 15 of the packed image, 8 for each of 10 blocks, then 100.
  EXPECT_EQ(seen, (std::vector<int>{15, 23, 31, 39, 47, 55, 63, 71, 79, 87, 100}));
  EXPECT_FALSE(ui().visible(IDCANCEL));
  ui().waitGone(dlg);
  // The player leaves 20 s after the image and the next probe finds it.
  EXPECT_GE(m().now() - loaded, seconds(20));
  // The two seconds above the player's 20 s delay leave room for the probe interval.
  EXPECT_LT(m().now() - loaded, seconds(22));
  // Equality also shows that the dialog's own result adds no bits: it closed by itself, not
  // through IDCANCEL.
  EXPECT_EQ(exitCode(), kDownloadDone | kDriverUp);
}

TEST_F(RecoveryDialogTest, OnWindows98ItClosesItselfOnceTheImageIsWritten) {
  prepare(OsVersion::Win98);
  recoveryFile(3);
  HWND dlg = open();
  ui().waitGone(dlg);
  EXPECT_EQ(exitCode(), kDownloadDone);
  EXPECT_EQ(device->writes.size(), 1u);
}

TEST_F(RecoveryDialogTest, ThePlayerNeverBackEndsIn300ProbesWithTheNoDriverText) {
  sim::PlayerConfig config = RecoveryPlayer();
  // An hour is far beyond the 300 s of probing, so the player cannot return during the test.
  config.recoveryToPlayerDelay = 3600 * sim::kSecond;
  prepare(OsVersion::WinXP, config);
  recoveryFile(3);
  open();
  ui().waitText(kText, kLoading);
  const machine::Time loaded = m().now();
  ui().waitText(kText, kNoDriver);
  EXPECT_GE(m().now() - loaded, seconds(300));
  EXPECT_LT(m().now() - loaded, seconds(301));
  ui().waitUntil([&] { return ui().visible(IDCANCEL) && ui().enabled(IDCANCEL); }, "the Cancel button");
  ui().click(IDCANCEL);
  // The image did go out, so kDownloadDone is set even though the user had to cancel; kDriverUp
  // stays clear.
  EXPECT_EQ(exitCode(), static_cast<DWORD>(IDCANCEL) | kDownloadDone);
}

TEST_F(RecoveryDialogTest, AFailedBlockLeavesTheFailedTextUntilTheUserCloses) {
  sim::PlayerConfig config = RecoveryPlayer();
  config.faults.stall.nth = 2;  // the second block
  prepare(OsVersion::Win2000, config);
  recoveryFile(300);  // 3 blocks
  HWND dlg = open();
  ui().waitText(kText, kFailed);
  ui().waitUntil([&] { return ui().visible(IDCANCEL) && ui().enabled(IDCANCEL); }, "the Cancel button");
  // Only the first block is recorded: the stalled one does not count as a write, and the third is
  // never sent.
  EXPECT_EQ(device->writes.size(), 1u);
  m().sleep(seconds(5));
  EXPECT_TRUE(IsWindow(dlg));
  // The timer's poll has taken the worker's end: closing does not wait for it again.
  const machine::Time clicked = m().now();
  ui().click(IDCANCEL);
  ui().waitGone(dlg);
  EXPECT_LT(m().now() - clicked, milliseconds(100));
  EXPECT_EQ(exitCode(), static_cast<DWORD>(IDCANCEL));
}

TEST_F(RecoveryDialogTest, CancelWhileWaitingForTheDeviceEndsWithinASecond) {
  // The last argument keeps the device off the bus, so the dialog stays at kPlace.
  prepare(OsVersion::Win2000, RecoveryPlayer(), false);
  recoveryFile(3);
  HWND dlg = open();
  ui().waitText(kText, kPlace);
  EXPECT_TRUE(ui().visible(IDCANCEL));
  EXPECT_TRUE(ui().enabled(IDCANCEL));
  m().sleep(milliseconds(3500));
  const machine::Time clicked = m().now();
  ui().click(IDCANCEL);
  ui().waitGone(dlg);
  EXPECT_LE(m().now() - clicked, seconds(1));
  EXPECT_EQ(exitCode(), static_cast<DWORD>(IDCANCEL));
  EXPECT_TRUE(device->writes.empty());
}

TEST_F(RecoveryDialogTest, APlayerPluggedInLaterHidesCancelAndIsDownloaded) {
  prepare(OsVersion::Win98, RecoveryPlayer(), false);
  recoveryFile(3);
  HWND dlg = open();
  ui().waitText(kText, kPlace);
  plug();
  ui().waitText(kText, kDetected, seconds(3));
  EXPECT_FALSE(ui().visible(IDCANCEL));
  ui().waitGone(dlg);
  EXPECT_EQ(exitCode(), kDownloadDone);
}

TEST_F(RecoveryDialogTest, ADeviceAnsweringAnotherStatusIsAskedOncePerSecond) {
  // A chip under the recovery driver whose interface tells player mode.
  sim::PlayerConfig config;
  // The config does not come from RecoveryPlayer(), so its mode keeps the default; only the ids
  // match the recovery driver.
  config.vendorId = 0x0E8B;
  config.productId = 0x8210;
  prepare(OsVersion::Win2000, config, false);
  recoveryFile(3);
  HWND dlg = open();
  ui().waitText(kText, kPlace);
  plug();
  m().sleep(seconds(1));
  // Nothing is armed here: the fault counter serves to count the requests the dialog's polling
  // causes. The second slept before it keeps the traffic of plugging in out of the count.
  const std::uint32_t before = m().faults().calls("IoAllocateIrp");
  m().sleep(seconds(1));
  const std::uint32_t oneSecond = m().faults().calls("IoAllocateIrp") - before;
  m().sleep(seconds(9));
  const std::uint32_t tenSeconds = m().faults().calls("IoAllocateIrp") - before;
  // Without this a dialog that never asked would pass, as 0 is within 11 times 0.
  EXPECT_GT(oneSecond, 0u);
  // Both counts start from the same base, so this one spans 1 + 9 = 10 s. The eleventh share
  // allows for a poll on the edge: 4 requests in the first second would permit 44.
  EXPECT_LE(tenSeconds, 11 * oneSecond);
  EXPECT_EQ(ui().text(kText), kPlace);
  EXPECT_TRUE(ui().visible(IDCANCEL));
  ui().pressEsc();
  ui().waitGone(dlg);
  EXPECT_EQ(exitCode(), static_cast<DWORD>(IDCANCEL));
}

TEST_F(RecoveryDialogTest, NoWayOfClosingInterruptsTheDownload) {
  prepare(OsVersion::Win98);
  // The pauses alone come to 8 x 250 ms + 750 ms = 2.75 s, which leaves time to try three ways of
  // closing.
  recoveryFile(1300);  // 10 blocks, about 3 s
  HWND dlg = open();
  // The bar starts at 15, so a higher value means the worker is in the middle of the image.
  ui().waitUntil([&] { return ui().position(kBar) > 15; }, "the first block written");
  struct Way {
    const char* name;
    void (UiDriver::*press)();
  };
  for (Way way : {Way{"Esc", &UiDriver::pressEsc}, Way{"Enter", &UiDriver::pressEnter},
                  Way{"close box", &UiDriver::closeBox}}) {
    (ui().*way.press)();
    // Lets the key or click be handled first; otherwise the checks could pass before the dialog
    // had reacted.
    ui().settle();
    EXPECT_TRUE(IsWindow(dlg)) << way.name;
    EXPECT_EQ(ui().text(kText), kDetected) << way.name;
  }
  ui().waitGone(dlg);
  // No IDCANCEL in the code: the earlier attempts to close were dropped, not kept for the end of
  // the download.
  EXPECT_EQ(exitCode(), kDownloadDone);
  EXPECT_EQ(device->writes.size(), 10u);
}

}  // namespace
}  // namespace recovery_test
