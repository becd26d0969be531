// The driver kit on the USB bus: a kit driver's start, transfers through
// its pipes, request accounting, and the removal protocol with its policies.
#include <gtest/gtest.h>

#include <windows.h>

#include "nt/kernel_checks.h"
#include "tests/drvkit/echo_driver.h"
#include "tests/usb/usb_fixture.h"

namespace {

using testing_support::EchoDevice;
using testing_support::echoDriverCounts;
using testing_support::EchoUsbDevice;

// The device's time for one transfer: a fixed part plus a part for each byte.
machine::Time bulkTime(std::size_t bytes) { return EchoDevice::kBulkTime + EchoDevice::kPerByte * bytes; }

// A read or write sent to a device and watched until it completes.
struct Io {
  // The event and the status block are written when the request completes, so an Io must stay at
  // its address until then. That is why send() puts it on the heap.
  KEVENT done;
  IO_STATUS_BLOCK status{};
  // What the dispatch call returned at once, often STATUS_PENDING; the final result is in status.
  NTSTATUS returned = STATUS_SUCCESS;
  bool completed() { return KeReadStateEvent(&done) != 0; }
};

// Prepares registry, driver and device but plugs nothing in, so a test can still change the device
// or the driver's counters before it calls plug().
class KitTest : public testing_support::MachineTest {
 protected:
  using MachineTest::MachineTest;

  void SetUp() override {
    MachineTest::SetUp();
    // The counters are static and would otherwise carry over from the test before.
    echoDriverCounts() = {};
    // The registry's mark of the OS family that the kit looks for.
    const char* classKey = machine::isNtFamily(m().os()) ? "SYSTEM\\CurrentControlSet\\Control\\Class"
                                                         : "SYSTEM\\CurrentControlSet\\Services\\Class";
    HKEY key;
    // The key has to exist before the driver loads, because the kit's driver entry takes the OS
    // family from it. An empty key is enough.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    nt::registerDriver("KitEcho", testing_support::EchoKitDriverEntry);
    nt::bindDeviceId("USB\\VID_0E8B&PID_8210", "KitEcho");
    device = std::make_shared<EchoDevice>();
  }

  void plug() {
    node = usb::Bus::of(m()).plug(0, device);
    ASSERT_NE(node, nullptr);
  }
  PDEVICE_OBJECT top() { return nt::pnp::topOf(node); }
  // The cast holds only while the echo driver's device is the top of the stack, that is, after a
  // successful plug().
  EchoUsbDevice* fdo() { return static_cast<EchoUsbDevice*>(KitPnpDevice::FromDeviceObject(top())); }
  KitDriver* driver() { return KitDriver::DriverOf(nt::loadedDriver("KitEcho")); }

  PFILE_OBJECT open(const char16_t* name, PDEVICE_OBJECT* object) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    PFILE_OBJECT file = nullptr;
    // Success opens a handle to the device and returns a reference to its file object. The caller
    // must drop it with ObDereferenceObject, which closes the handle; object gets no reference of
    // its own.
    NTSTATUS status = IoGetDeviceObjectPointer(&n, GENERIC_READ | GENERIC_WRITE, &file, object);
    return NT_SUCCESS(status) ? file : nullptr;
  }

  std::unique_ptr<Io> send(PDEVICE_OBJECT target, UCHAR major, std::vector<UCHAR>& buffer) {
    auto io = std::make_unique<Io>();
    // A notification event stays signalled, so completed() and wait() can both be used on the same
    // request in either order.
    KeInitializeEvent(&io->done, NotificationEvent, FALSE);
    LARGE_INTEGER offset{};
    // The I/O manager frees this IRP when it completes, so nothing here does. The buffer is used
    // in place and must outlive the request.
    PIRP irp = IoBuildSynchronousFsdRequest(major, target, buffer.data(), static_cast<ULONG>(buffer.size()), &offset,
                                            &io->done, &io->status);
    io->returned = IoCallDriver(target, irp);
    return io;
  }
  void wait(Io& io) { KeWaitForSingleObject(&io.done, Executive, KernelMode, FALSE, nullptr); }

  std::shared_ptr<EchoDevice> device;
  nt::pnp::DeviceNode* node = nullptr;
};

class KitNtTest : public KitTest {
 protected:
  KitNtTest() : KitTest(machine::Machine::Options{.os = machine::OsVersion::WinXP}) {}
};

struct FamilyCase {
  machine::OsVersion os;
  bool win9x;
};

class KitFamilyTest : public KitTest, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  KitFamilyTest() : KitTest(machine::Machine::Options{.os = GetParam().os}) {}
};

TEST_P(KitFamilyTest, DriverEntrySetsTheWin9xFlagFromTheClassKey) {
  plug();
  ASSERT_NE(driver(), nullptr);
  // WinMe belongs to the 9x side here: SetUp creates the Services key for it, as for Win98.
  EXPECT_EQ(driver()->Win9xFlag(), GetParam().win9x);
  // The device and its link are reachable by name on either family.
  PDEVICE_OBJECT object = nullptr;
  // This name goes through the symbolic link, whereas other tests open the device name directly.
  // Both must lead to the same object.
  PFILE_OBJECT file = open(u"\\??\\KitEcho0", &object);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(object, top());
  ObDereferenceObject(file);
}

INSTANTIATE_TEST_SUITE_P(Families, KitFamilyTest,
                         ::testing::Values(FamilyCase{machine::OsVersion::Win98, true},
                                           FamilyCase{machine::OsVersion::WinMe, true},
                                           FamilyCase{machine::OsVersion::Win2000, false}));

TEST_F(KitTest, RegistryKeyReadsA32BitValue) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KitTest\\Parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = 0x1234;
  ASSERT_EQ(RegSetValueExA(key, "BreakOnEntry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // The kernel's name for the key written above: \Registry\Machine is HKEY_LOCAL_MACHINE, and the
  // different case of "Software" does not matter.
  KitUnicodeString path(u"\\Registry\\Machine\\Software\\KitTest");
  KitRegistryKey parameters(path, u"Parameters", 0x20019, 0x40);
  ASSERT_TRUE(NT_SUCCESS(parameters.Status()));
  ULONG read = 0;
  EXPECT_EQ(parameters.QueryValue(u"BreakOnEntry", &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 0x1234u);
  EXPECT_FALSE(NT_SUCCESS(parameters.QueryValue(u"Missing", &read)));

  // Here the key itself is absent, not just a value. A failed open shows in Status(), and later
  // queries on the object must fail as well.
  KitRegistryKey missing(path, u"Nothing", 0x20019, 0x40);
  EXPECT_LT(missing.Status(), 0);
  EXPECT_FALSE(NT_SUCCESS(missing.QueryValue(u"BreakOnEntry", &read)));

  KitUnicodeString name(u"TAMRRQMu", 7);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.Text())), u"TAMRRQMu7");
  // The length is in bytes without the terminator: nine characters of two bytes make 18.
  EXPECT_EQ(name.Length(), 18);
}

TEST_F(KitTest, StartActivatesTheConfigurationAndReadsTheCapabilities) {
  plug();
  EXPECT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  EchoUsbDevice* d = fdo();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State(), KitDeviceState::Started);
  EXPECT_EQ(d->lastActivation, KitActivateSuccess);
  EXPECT_EQ(device->configuration, 1);
  EXPECT_EQ(d->channel.Class(), 0xFF);
  EXPECT_TRUE(d->writePipe.IsBound());
  EXPECT_EQ(d->readPipe.MaximumTransferSize(), 0x4200u);
  EXPECT_EQ(d->readPipe.MaximumPacketSize(), 64);
  // The bus's capabilities give the power mapping.
  EXPECT_EQ(d->DetermineNewDevicePowerState(PowerSystemSleeping1), PowerDeviceD3);
  EXPECT_EQ(d->DetermineNewDevicePowerState(PowerSystemWorking), PowerDeviceD0);
  // The requests made during the start must all have been ended, or a later removal would wait for
  // them.
  EXPECT_EQ(d->OutstandingRequests(), 0);
}

TEST_F(KitTest, EndpointWithoutAPipeObjectStillStarts) {
  // Set before plug(), since the driver binds its pipes during the start. The device then has one
  // endpoint more than the driver has pipes.
  device->extraEndpoints = 1;
  plug();
  EXPECT_EQ(fdo()->lastActivation, KitActivatePipesNotAllBound);
  EXPECT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  EXPECT_TRUE(fdo()->readPipe.IsBound());
}

TEST_F(KitTest, WriteAndReadGoThroughThePipesAtTheDevicesTimes) {
  plug();
  std::vector<UCHAR> out(100);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UCHAR>(i + 1);
  machine::Time start = m().now();
  auto w = send(top(), IRP_MJ_WRITE, out);
  // The call comes back before the device has taken the data, so the request is still counted as
  // outstanding.
  EXPECT_EQ(w->returned, STATUS_PENDING);
  EXPECT_EQ(fdo()->OutstandingRequests(), 1);
  wait(*w);
  // The clock is simulated, so the elapsed time can be compared exactly.
  EXPECT_EQ(m().now(), start + bulkTime(100));
  EXPECT_EQ(w->status.Status, STATUS_SUCCESS);
  EXPECT_EQ(w->status.Information, 100u);

  std::vector<UCHAR> in(512);
  auto r = send(top(), IRP_MJ_READ, in);
  wait(*r);
  EXPECT_EQ(r->status.Status, STATUS_SUCCESS);
  // The read asked for 512 bytes and the device holds 100, so it ends early, still with success.
  // Only those 100 are compared.
  ASSERT_EQ(r->status.Information, 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  EXPECT_EQ(fdo()->OutstandingRequests(), 0);
}

TEST_F(KitTest, VendorRequestGoesToTheDeviceWithTheReservedTypeBits) {
  plug();
  KitUsbLowerDevice& lower = fdo()->usbLower;
  PURB urb = lower.BuildVendorRequest(URB_FUNCTION_VENDOR_DEVICE, FALSE, FALSE, 0, nullptr, nullptr, 0x20, 0, 0, 0);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(lower.SubmitUrb(urb), STATUS_SUCCESS);
  ExFreePool(urb);
  EXPECT_EQ(device->vendorRequests, 1);
  // The vendor type 0x40 combined with the reserved bits 0x20 given above makes 0x60.
  EXPECT_EQ(device->lastSetup.requestType, 0x60);
  EXPECT_EQ(device->lastSetup.length, 0);
}

TEST_F(KitTest, SleepMapsTheSystemStateAndWakeRestoresD0) {
  plug();
  PDEVICE_OBJECT object = nullptr;
  PFILE_OBJECT file = open(u"\\Device\\KitEcho0", &object);
  ASSERT_NE(file, nullptr);
  // By default an open handle refuses the system's sleep.
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  // A refused sleep must leave the device powered, not halfway down.
  EXPECT_EQ(fdo()->CurrentDevicePowerState(), PowerDeviceD0);
  // This closes the handle, so the same sleep request succeeds next.
  ObDereferenceObject(file);

  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(fdo()->CurrentDevicePowerState(), PowerDeviceD3);
  EXPECT_EQ(nt::power::deviceState(top()), PowerDeviceD3);
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);
  EXPECT_EQ(fdo()->CurrentDevicePowerState(), PowerDeviceD0);
  // The bus's own device object has to be back at D0 too, not just the driver's record of its
  // state.
  EXPECT_EQ(nt::power::deviceState(usb::Bus::of(m()).pdo(0)), PowerDeviceD0);
  EXPECT_EQ(fdo()->OutstandingRequests(), 0);
}

TEST_F(KitTest, PendingReadIsCountedUntilItEnds) {
  plug();
  std::vector<UCHAR> in(64);
  auto r = send(top(), IRP_MJ_READ, in);
  // Nothing has been written yet, so the device has no data to echo and the read stays open for
  // two simulated seconds.
  m().sleep(machine::seconds(2));
  EXPECT_FALSE(r->completed());
  EXPECT_EQ(fdo()->OutstandingRequests(), 1);
  std::vector<UCHAR> out(3, 0x5A);
  auto w = send(top(), IRP_MJ_WRITE, out);
  // The three echoed bytes end the 64-byte read. The write is never waited for; the count of zero
  // below shows that it has ended as well.
  wait(*r);
  EXPECT_EQ(r->status.Information, 3u);
  EXPECT_EQ(fdo()->OutstandingRequests(), 0);
}

TEST_F(KitNtTest, OrderlyRemovalWaitsForTheRequestInProgress) {
  plug();
  std::vector<UCHAR> out(10, 1);
  // Leaves ten bytes in the device for the read below to fetch.
  auto w = send(top(), IRP_MJ_WRITE, out);
  wait(*w);
  std::vector<UCHAR> in(64);
  machine::Time start = m().now();
  auto r = send(top(), IRP_MJ_READ, in);  // answered at once, done after the transfer time
  EXPECT_FALSE(r->completed());

  // The removal returns only once the read is done. The read is not cancelled: it succeeds with
  // its ten bytes.
  EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_SUCCESS);
  EXPECT_TRUE(r->completed());
  EXPECT_EQ(r->status.Status, STATUS_SUCCESS);
  EXPECT_EQ(r->status.Information, 10u);
  EXPECT_GE(m().now(), start + bulkTime(10));
  EXPECT_EQ(echoDriverCounts().removes, 1);
  EXPECT_EQ(echoDriverCounts().destroyed, 1);
  PDEVICE_OBJECT object = nullptr;
  EXPECT_EQ(open(u"\\Device\\KitEcho0", &object), nullptr);
  // What the kit and the driver allocated went with the device; the
  // driver object and its registry path stay.
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), 2u) << nt::describePool();
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

TEST_F(KitTest, QueryRemoveIsRefusedWhileAHandleIsOpen) {
  plug();
  PDEVICE_OBJECT object = nullptr;
  PFILE_OBJECT file = open(u"\\Device\\KitEcho0", &object);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fdo()->OpenHandles(), 1);
  EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_UNSUCCESSFUL);
  // The refused query must also be undone, so that the device goes on working until the handle is
  // closed.
  EXPECT_EQ(fdo()->State(), KitDeviceState::Started);
  ObDereferenceObject(file);
  EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_SUCCESS);
  EXPECT_EQ(echoDriverCounts().destroyed, 1);
}

TEST_F(KitTest, UnplugOn9xDeletesTheDeviceAndDestroysTheObjectAtTheLastClose) {
  plug();
  PDEVICE_OBJECT object = nullptr;
  PFILE_OBJECT file = open(u"\\Device\\KitEcho0", &object);
  ASSERT_NE(file, nullptr);
  std::vector<UCHAR> in(64);
  // Sent through the opened object, which the handle keeps alive after the unplug, and not through
  // the node.
  auto r = send(object, IRP_MJ_READ, in);
  ASSERT_FALSE(r->completed());

  usb::Bus::of(m()).unplug(0);
  ASSERT_TRUE(r->completed());
  // Unlike an orderly removal, the unplug fails the waiting read and reports no bytes.
  EXPECT_EQ(r->status.Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(r->status.Information, 0u);
  EXPECT_EQ(echoDriverCounts().stops, 1);
  EXPECT_EQ(echoDriverCounts().removes, 1);
  // Removal and destruction are separate here: the driver has handled its removal and the name is
  // gone, but the object lives until the file is dereferenced.
  EXPECT_EQ(echoDriverCounts().destroyed, 0);
  PDEVICE_OBJECT again = nullptr;
  EXPECT_EQ(open(u"\\Device\\KitEcho0", &again), nullptr);

  // The open handle still reaches the object, which refuses I/O now.
  auto late = send(object, IRP_MJ_READ, in);
  EXPECT_EQ(late->returned, STATUS_DELETE_PENDING);
  ObDereferenceObject(file);
  EXPECT_EQ(echoDriverCounts().destroyed, 1);
}

TEST_F(KitNtTest, SurpriseRemovalFailsNewRequestsAndTheRemovalWaitsForTheLastClose) {
  plug();
  EXPECT_FALSE(driver()->Win9xFlag());
  PDEVICE_OBJECT object = nullptr;
  PFILE_OBJECT file = open(u"\\Device\\KitEcho0", &object);
  ASSERT_NE(file, nullptr);

  usb::Bus::of(m()).unplug(0);
  EXPECT_EQ(fdo()->State(), KitDeviceState::SurpriseRemoved);
  // On this OS the unplug brings only the surprise removal at first; the removal itself is held
  // back while the handle is open.
  EXPECT_EQ(echoDriverCounts().removes, 0);
  std::vector<UCHAR> in(64);
  auto late = send(object, IRP_MJ_READ, in);
  EXPECT_EQ(late->returned, STATUS_DELETE_PENDING);
  // The refused request is also completed, so its sender gets a final status and would not wait
  // forever.
  EXPECT_EQ(late->status.Status, STATUS_DELETE_PENDING);

  ObDereferenceObject(file);
  // Closing the last handle is enough to bring the removal and the destruction, with no further
  // call from the test.
  EXPECT_EQ(echoDriverCounts().removes, 1);
  EXPECT_EQ(echoDriverCounts().destroyed, 1);
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

}  // namespace

namespace {

// A child device made by the driver goes by the kit's removal rules of each
// family: deleted at once on the 9x family, kept at a first removal on the
// NT family and deleted at the second.
struct ChildCase {
  machine::OsVersion os;
  // How many removal requests the child receives for one unplug.
  int removes;
};

class KitChildTest : public KitTest, public ::testing::WithParamInterface<ChildCase> {
 protected:
  KitChildTest() : KitTest(machine::Machine::Options{.os = GetParam().os}) {}
};

TEST_P(KitChildTest, ChildWithoutALowerDeviceFollowsItsRemoveAnswers) {
  // Set after SetUp has reset the counters and before plug(), because the driver reads it when the
  // start asks for its children.
  echoDriverCounts().makeChild = true;
  plug();
  ASSERT_NE(fdo()->child, nullptr);
  ASSERT_EQ(nt::pnp::childrenOf(node).size(), 1u);
  EXPECT_EQ(nt::pnp::identityOf(nt::pnp::childrenOf(node)[0]).deviceId, u"KITECHO\\CHILD");
  EXPECT_EQ(fdo()->child->LowerDevice(), nullptr);

  usb::Bus::of(m()).unplug(0);
  // On WinXP the child answers the first removal with Keep and the second with Delete, which gives
  // two. On Win98 the first one deletes it.
  EXPECT_EQ(echoDriverCounts().childRemoves, GetParam().removes);
  EXPECT_EQ(echoDriverCounts().childDestroyed, 1);
  // The parent must go as well, whichever of the two is removed first.
  EXPECT_EQ(echoDriverCounts().destroyed, 1);
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), 2u) << nt::describePool();
}

INSTANTIATE_TEST_SUITE_P(Families, KitChildTest,
                         ::testing::Values(ChildCase{machine::OsVersion::Win98, 1},
                                           ChildCase{machine::OsVersion::WinXP, 2}));

}  // namespace
