// A device that leaves the bus and comes back as another device (a chip
// whose firmware restarts in another mode): the bus removes it as for an
// unplug and plugs it in again, with its new ids, at the time it named.
#include <gtest/gtest.h>

#include "tests/usb/usb_fixture.h"

namespace {

using testing_support::EchoDevice;
using testing_support::UsbBusTest;

constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// Its ids after the first return are another product's.
class ReturningDevice : public EchoDevice {
 public:
  std::vector<std::string> hardwareIds() const override {
    if (reconnects == 0) return {"USB\\VID_0E8B&PID_8210"};
    return {"USB\\VID_0C5D&PID_E701"};
  }
};

class UsbReconnectTest : public UsbBusTest, public ::testing::WithParamInterface<machine::OsVersion> {
 protected:
  UsbReconnectTest() : UsbBusTest(machine::Machine::Options{.os = GetParam()}) {}

  void SetUp() override {
    UsbBusTest::SetUp();
    returning = std::make_shared<ReturningDevice>();
    ASSERT_NE(bus().plug(1, returning), nullptr);
    pdo = bus().pdo(1);
    configure();
  }

  std::shared_ptr<ReturningDevice> returning;
};

TEST_P(UsbReconnectTest, ComesBackWithItsNewIdsAtTheTimeItNamed) {
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  auto pending = submit(read);  // NAK'd: nothing to echo
  const machine::Time due = m().now() + machine::seconds(5);
  returning->askToReconnect(due);

  m().sleep(due - 1 - m().now());
  EXPECT_EQ(returning->reconnects, 0);
  EXPECT_FALSE(pending->completed);
  EXPECT_EQ(nt::pnp::identityOf(bus().node(1)).deviceId, u"USB\\VID_0E8B&PID_8210");

  m().sleep(machine::milliseconds(1));
  // Removed as unplugged: what was pending failed, the device was told.
  EXPECT_TRUE(pending->completed);
  EXPECT_EQ(pending->status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // And back on the same port with its new identity, at that very time.
  EXPECT_EQ(returning->reconnects, 1);
  EXPECT_EQ(returning->reconnectedAt, due);
  ASSERT_TRUE(bus().plugged(1));
  EXPECT_TRUE(returning->isPlugged());
  EXPECT_EQ(nt::pnp::identityOf(bus().node(1)).deviceId, u"USB\\VID_0C5D&PID_E701");
  EXPECT_EQ(bus().configuration(1), 0);
}

TEST_P(UsbReconnectTest, PulledOutBeforeItsTimeItStaysOut) {
  const machine::Time due = m().now() + machine::seconds(5);
  returning->askToReconnect(due);
  m().sleep(machine::seconds(1));
  bus().unplug(1);
  m().sleep(machine::seconds(10));
  EXPECT_FALSE(bus().plugged(1));
  EXPECT_FALSE(returning->isPlugged());
  EXPECT_EQ(returning->reconnects, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, UsbReconnectTest,
                         ::testing::Values(machine::OsVersion::Win98, machine::OsVersion::WinXP),
                         [](const auto& info) { return std::string(machine::osName(info.param)); });

}  // namespace
