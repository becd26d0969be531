// Recovery mode over the whole stack: the player shows up as the chip's
// loader under VqMp3Rec, takes the image that VqMp3 writes to it, and after
// the set time comes back as the player under its player-mode driver.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "devlib/VqMp3.h"
#include "drivers/install.h"
#include "sim/player.h"
#include "tests/sim/recovery_image.h"
#include "tests/support/machine_fixture.h"
#include "usb/bus.h"

namespace {

using machine::milliseconds;
using machine::OsVersion;
using machine::seconds;
using sim::test::Bytes;

// Each test runs once per Windows version, given to the machine as an option. SetUp leaves a
// player in recovery mode plugged into port 0.
class RecoveryStackTest : public testing_support::MachineTest, public testing::WithParamInterface<OsVersion> {
 protected:
  RecoveryStackTest() : MachineTest(machine::Machine::Options{0, GetParam(), false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    // The drivers are in place before the plug, so the device finds one as it appears.
    drivers::InstallPlayerDrivers(m());
    sim::PlayerConfig config;
    config.mode = sim::PlayerMode::Recovery;
    config.firmware.chipModel = 8210;
    config.recoveryToPlayerDelay = sim::kSecond * 20;
    player = std::make_shared<sim::Player>(config);
    ASSERT_NE(usb::Bus::of(m()).plug(0, player), nullptr);
  }
  void TearDown() override {
    // A test may end with the driver still open, so it is closed while the machine still exists.
    VqMp3CloseDriver();
    MachineTest::TearDown();
  }

  // The downloader's way: 4,096-byte blocks, 250 ms after each but the last,
  // 500 ms before the last.
  void download(const Bytes& image) {
    // A failed ASSERT here leaves only this helper, so the tests check the loader's verdict
    // themselves.
    ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_RECOVERY), 1);
    EXPECT_EQ(VqMp3GetChipId(0), 8210u);
    // VqMp3DDWrite takes a pointer to writable bytes, which the const image cannot give.
    Bytes copy = image;
    for (std::size_t at = 0; at < copy.size(); at += 4096) {
      const ULONG n = static_cast<ULONG>(std::min<std::size_t>(4096, copy.size() - at));
      const bool last = at + n == copy.size();
      if (last) m().sleep(milliseconds(500));
      ASSERT_EQ(VqMp3DDWrite(copy.data() + at, n), 1);
      // Noted before any further sleep, because the delay until the reconnect counts from the end
      // of this write.
      if (last) lastWriteDone = m().now();
      else m().sleep(milliseconds(250));
    }
    EXPECT_EQ(VqMp3CloseDriver(), 1);
  }

  std::shared_ptr<sim::Player> player;
  machine::Time lastWriteDone = 0;
};

TEST_P(RecoveryStackTest, AcceptedImageBringsThePlayerModeDriverAfterTheSetTime) {
  EXPECT_EQ(nt::pnp::driverOf(usb::Bus::of(m()).node(0)), "VqMp3Rec");
  EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 0);
  // 3,000 words make a body of 9,012 bytes with header and end marker, and an image of 9,021:
  // blocks of 4,096, 4,096 and 829.
  const Bytes body = sim::test::recoveryBody({{0x0100, 2, sim::test::sampleWords(3000, 5)}});
  download(sim::test::packRecoveryImage(body));
  ASSERT_EQ(player->recoveryLoader().lastVerdict(), sim::RecoveryVerdict::Accepted);
  EXPECT_EQ(player->recoveryLoader().body(), body);
  const machine::Time due = player->plannedReconnectTime();
  ASSERT_EQ(due, lastWriteDone + seconds(20));

  // Stops one millisecond short of the due time to show that the change does not come early; the
  // second after it leaves time for the reconnect and the driver.
  m().sleep(due - milliseconds(1) - m().now());
  EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 0);
  m().sleep(seconds(1));
  const char* expected = GetParam() == OsVersion::Win98 ? "Tunedrv" : "VqMscDrv";
  EXPECT_EQ(nt::pnp::driverOf(usb::Bus::of(m()).node(0)), expected);
  ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
  // In player mode the ID is made of the USB vendor and product numbers, not the chip model seen
  // in recovery.
  EXPECT_EQ(VqMp3GetChipId(0), 0x0C5DE701u);
  EXPECT_EQ(player->mode(), sim::PlayerMode::Player);
}

TEST_P(RecoveryStackTest, RefusedImageLeavesTheLoaderWaiting) {
  Bytes image = sim::test::packRecoveryImage(sim::test::recoveryBody({{0x0100, 2, sim::test::sampleWords(3000, 5)}}));
  // One flipped bit in the second block, well past the 9-byte header, so the header is intact but
  // the word sum no longer fits.
  image[5000] ^= 0x10;
  download(image);
  EXPECT_EQ(player->recoveryLoader().lastVerdict(), sim::RecoveryVerdict::BadSum);
  // Longer than the 20-second delay, so a reconnect that was planned by mistake would have
  // happened by now.
  m().sleep(seconds(30));
  EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(nt::pnp::driverOf(usb::Bus::of(m()).node(0)), "VqMp3Rec");
  ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_RECOVERY), 1);
}

// Names each run after its system instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Systems, RecoveryStackTest, testing::Values(OsVersion::Win98, OsVersion::WinXP),
                         [](const auto& info) { return std::string(machine::osName(info.param)); });

}  // namespace
