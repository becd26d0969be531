// The USB bus: descriptors and configuration, bulk transfers on the
// machine clock, NAK'd transfers, cancellation, stalls, faults and unplug.
#include <gtest/gtest.h>

#include "nt/kernel_checks.h"
#include "tests/usb/usb_fixture.h"

namespace {

using testing_support::EchoDevice;
using testing_support::UsbBusTest;

// The short-transfer flag lets a read that brings fewer bytes than its buffer end in success;
// without it the same read is an underrun. This is a set of transfer flags, not the endpoint
// address EchoDevice::kIn.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// The time the device model takes for a bulk transfer of this size, in ticks of 100 ns. For 100
// bytes it is 5000 + 10 * 100 = 6000 ticks, or 600 us.
machine::Time bulkTime(std::size_t bytes) { return EchoDevice::kBulkTime + EchoDevice::kPerByte * bytes; }

TEST_F(UsbBusTest, DeviceDescriptorCompletesAfterTheControlTransferAtDispatchLevel) {
  USB_DEVICE_DESCRIPTOR desc{};
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &desc,
                               nullptr, sizeof desc, nullptr);
  // Read before the submit, because the expected completion time is counted from the moment the
  // request goes out.
  machine::Time start = m().now();
  auto r = submit(urb);
  // The request must still be in flight when submit() returns; a bus that answered inside the call
  // would break the timing checked below.
  EXPECT_EQ(r->completed, false);
  wait(*r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(r->at, start + EchoDevice::kControlTime);
  EXPECT_EQ(r->irql, DISPATCH_LEVEL);
  // The bus writes back the count that was really moved. The device descriptor is 18 bytes long,
  // which is also the size of the buffer.
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
  EXPECT_EQ(desc.idVendor, EchoDevice::kVendor);
  EXPECT_EQ(desc.idProduct, EchoDevice::kProduct);
  EXPECT_EQ(desc.bcdDevice, 0x0100);
}

TEST_F(UsbBusTest, SelectConfigurationDescribesThePipesAndNullDeconfigures) {
  configure();
  EXPECT_EQ(bus().configuration(0), 1);
  EXPECT_EQ(device->configuration, 1);
  EXPECT_EQ(iface->Class, 0xFF);
  ASSERT_EQ(iface->NumberOfPipes, 2u);
  EXPECT_EQ(iface->Pipes[0].EndpointAddress, EchoDevice::kOut);
  EXPECT_EQ(iface->Pipes[1].EndpointAddress, EchoDevice::kIn);
  EXPECT_EQ(iface->Pipes[1].PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(iface->Pipes[1].MaximumPacketSize, 64);
  EXPECT_NE(pipe(EchoDevice::kOut), nullptr);
  EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);

  // Built with a null configuration descriptor, the select request takes the device back to
  // configuration 0.
  URB none{};
  UsbBuildSelectConfigurationRequest(&none, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
  EXPECT_EQ(submitAndWait(none), STATUS_SUCCESS);
  EXPECT_EQ(bus().configuration(0), 0);
  EXPECT_EQ(device->configuration, 0);

  // The old pipes are gone with the configuration.
  std::vector<UCHAR> data(8);
  // pipe() can still read the old handle, since the URB that holds the pipe list stays allocated
  // until TearDown. The handle is stale to the bus, which must refuse it.
  URB stale = bulk(pipe(EchoDevice::kOut), data, USBD_TRANSFER_DIRECTION_OUT);
  EXPECT_EQ(submitAndWait(stale), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stale.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbBusTest, BulkOutThenInEchoesAtTheDevicesTimes) {
  configure();
  std::vector<UCHAR> out(100);
  // The product wraps at 256 (i = 37 gives 259, stored as 3), and the 100 values all differ, so a
  // lost, repeated or shifted byte shows in the comparison.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UCHAR>(i * 7);
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  machine::Time start = m().now();
  auto w = submit(write);
  wait(*w);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->at, start + bulkTime(100));
  EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);

  // The buffer is larger than the 100 queued bytes, so the read ends short, which kIn allows.
  std::vector<UCHAR> in(512, 0xEE);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  start = m().now();
  auto r = submit(read);
  wait(*r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  // The time follows the bytes moved and not the buffer: 6000 ticks for 100 bytes, though 512 were
  // asked for.
  EXPECT_EQ(r->at, start + bulkTime(100));
  ASSERT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST_F(UsbBusTest, NakdReadWaitsForTheDevicesNextAnswer) {
  configure();
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  auto r = submit(read);
  // With nothing queued the device answers NAK, which is no error: the read has to stay pending
  // for the whole second.
  m().sleep(machine::seconds(1));
  EXPECT_FALSE(r->completed);
  EXPECT_EQ(bus().pendingTransfers(0), 1u);

  std::vector<UCHAR> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  machine::Time start = m().now();
  auto w = submit(write);
  // Waiting for the read covers the write too, because the read has no data until the write is
  // done. For 10 bytes each transfer takes 5100 ticks, so the write ends at start + 5100 and the
  // read at start + 10200.
  wait(*r);
  EXPECT_EQ(w->at, start + bulkTime(10));
  // Tried again once the write is over.
  EXPECT_EQ(r->at, start + bulkTime(10) + bulkTime(10));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
  EXPECT_EQ(in[9], 10);
}

TEST_F(UsbBusTest, CancelledNakdReadEndsCancelled) {
  configure();
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  auto r = submit(read);
  m().sleep(machine::milliseconds(10));
  // The assertion guards the next line: once a request completes, its IRP is freed and r->irp is
  // null, so there would be nothing to cancel.
  ASSERT_FALSE(r->completed);
  EXPECT_TRUE(IoCancelIrp(r->irp));
  // Checked without a wait, since the cancellation has to complete the read before IoCancelIrp
  // returns.
  ASSERT_TRUE(r->completed);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  EXPECT_EQ(bus().pendingTransfers(0), 0u);
}

TEST_F(UsbBusTest, AbortPipeCancelsTheTransfersOfThatPipeOnly) {
  configure();
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  auto r = submit(read);
  URB abortOut{};
  UsbBuildPipeRequest(&abortOut, URB_FUNCTION_ABORT_PIPE, pipe(EchoDevice::kOut));
  // The read waits on the other pipe, so this abort has to succeed with nothing to cancel and
  // leave the read alone.
  EXPECT_EQ(submitAndWait(abortOut), STATUS_SUCCESS);
  EXPECT_FALSE(r->completed);

  URB abortIn{};
  UsbBuildPipeRequest(&abortIn, URB_FUNCTION_ABORT_PIPE, pipe(EchoDevice::kIn));
  EXPECT_EQ(submitAndWait(abortIn), STATUS_SUCCESS);
  // No wait on the read is needed: it must already be complete when the abort of its own pipe has
  // completed.
  ASSERT_TRUE(r->completed);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_CANCELED);
}

TEST_F(UsbBusTest, StallFailsTheTransferUntilThePipeIsReset) {
  configure();
  device->stallIn = true;
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  EXPECT_EQ(submitAndWait(read), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_STALL_PID);

  URB reset{};
  UsbBuildPipeRequest(&reset, URB_FUNCTION_RESET_PIPE, pipe(EchoDevice::kIn));
  EXPECT_EQ(submitAndWait(reset), STATUS_SUCCESS);
  // The device drops its stall when it gets the endpoint request in control(), so this shows that
  // the pipe reset reached the device and did not end in the bus.
  EXPECT_FALSE(device->stallIn);
}

// Ten bytes arrive for a 64-byte buffer without the short-transfer flag. The request fails, yet
// its length still reports the 10 bytes received.
TEST_F(UsbBusTest, ShortReadWithoutShortTransferOkIsAnUnderrun) {
  configure();
  std::vector<UCHAR> out(10);
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  ASSERT_EQ(submitAndWait(write), STATUS_SUCCESS);
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(submitAndWait(read), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DATA_UNDERRUN);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
}

TEST_F(UsbBusTest, TransferFaultPointFailsOrDelaysATransfer) {
  configure();
  std::vector<UCHAR> out(10);
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  // The first transfer after arming is the one to fail, so the point is armed after configure(),
  // whose own requests would otherwise come first.
  m().faults().arm("usb.transfer", {.failNth = 1});
  EXPECT_EQ(submitAndWait(write), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);

  m().faults().arm("usb.transfer", {.delay = machine::milliseconds(3)});
  // Built anew, because the failed attempt left its status and length in the URB.
  write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  machine::Time start = m().now();
  auto w = submit(write);
  wait(*w);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  // The delay is added to the normal transfer time: 5100 ticks for the 10 bytes, then 3 ms.
  EXPECT_EQ(w->at, start + bulkTime(10) + machine::milliseconds(3));
}

TEST_F(UsbBusTest, UnplugFaultPointPullsTheDeviceAsATransferStarts) {
  configure();
  std::vector<UCHAR> out(10);
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  // Armed once the device is configured, so that the unplug strikes the bulk write and not one of
  // the requests of configure().
  m().faults().arm("usb.unplug", {.failNth = 1});
  EXPECT_EQ(submitAndWait(write), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(device->isPlugged());
  ExFreePool(select);
  // Cleared so that TearDown does not free the same URB a second time. iface pointed into it, so
  // pipe() must not be called from here on.
  select = nullptr;
  // The bus hears of it from the device and removes the device node.
  m().sleep(machine::milliseconds(1));
  EXPECT_FALSE(bus().plugged(0));
}

TEST_F(UsbBusTest, TransferAboveThePipesMaximumIsRefused) {
  configure();
  // Ties the constant to the limit the pipe really reports; only then is a buffer one byte larger
  // sure to be above it.
  ASSERT_EQ(iface->Pipes[0].MaximumTransferSize, ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
  std::vector<UCHAR> out(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE + 1);
  URB write = bulk(pipe(EchoDevice::kOut), out, USBD_TRANSFER_DIRECTION_OUT);
  EXPECT_EQ(submitAndWait(write), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
}

// The device names its own time, 5 s from now. The sleeps look at it on both sides of that moment,
// at 4 s and at 6 s. It sits on port 1 because the fixture's device holds port 0.
TEST_F(UsbBusTest, DeviceThatPlansToLeaveIsPulledAtThatTime) {
  auto leaving = std::make_shared<EchoDevice>();
  leaving->plannedUnplug = m().now() + machine::seconds(5);
  ASSERT_NE(bus().plug(1, leaving), nullptr);
  m().sleep(machine::seconds(4));
  EXPECT_TRUE(bus().plugged(1));
  m().sleep(machine::seconds(2));
  EXPECT_FALSE(bus().plugged(1));
  EXPECT_FALSE(leaving->isPlugged());
}

TEST_F(UsbBusTest, PortResetRestoresTheConfiguration) {
  configure();
  machine::Time start = m().now();
  auto r = send(IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
  wait(*r);
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  // The reset takes 100000 ticks and leaves the device at configuration 0. The further control
  // time of 1000 ticks is for selecting configuration 1 again.
  EXPECT_EQ(r->at, start + EchoDevice::kResetTime + EchoDevice::kControlTime);
  EXPECT_EQ(device->resets, 1);
  EXPECT_EQ(device->configuration, 1);
  ULONG port = 0;
  // The port status is answered inside the call, hence the check without a wait.
  auto s = send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  ASSERT_TRUE(s->completed);
  EXPECT_EQ(port, ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
}

// Unplugging fails what is pending and removes the device on every family.
class UsbUnplugTest : public UsbBusTest, public ::testing::WithParamInterface<machine::OsVersion> {
 protected:
  // Each run gets its machine with the system family named by the test parameter.
  UsbUnplugTest() : UsbBusTest(machine::Machine::Options{.os = GetParam()}) {}
};

TEST_P(UsbUnplugTest, UnplugFailsThePendingReadAndDeletesTheDevice) {
  configure();
  std::vector<UCHAR> in(64);
  URB read = bulk(pipe(EchoDevice::kIn), in, kIn);
  auto r = submit(read);
  m().sleep(machine::milliseconds(10));
  // Counted while the device is still plugged in, so the later difference of one is its own device
  // object.
  std::size_t devices = nt::deviceObjectsOutstanding();
  ExFreePool(select);
  select = nullptr;

  bus().unplug(0);
  // unplug() itself has to fail the pending read; the test gives the machine no time to do it
  // afterwards.
  ASSERT_TRUE(r->completed);
  EXPECT_EQ(r->status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(device->isPlugged());
  EXPECT_FALSE(bus().plugged(0));
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices - 1);
  // The port takes a device again.
  EXPECT_NE(bus().plug(0, std::make_shared<EchoDevice>()), nullptr);
}

// Runs the test once for each of the two driver families, as the removal of a device has to work
// on both.
INSTANTIATE_TEST_SUITE_P(Families, UsbUnplugTest,
                         ::testing::Values(machine::OsVersion::Win98, machine::OsVersion::WinXP));

}  // namespace
