// The child SCSI host adapter: the records it answers (golden bytes), its
// translator interface, capabilities, the queries it refuses, and its
// removal rules on the Windows 9x family and on the NT family.
#include "drivers/usb/tunedrv.h"
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {
namespace {

using Bytes = std::vector<UCHAR>;

// Copies an answer and frees its pool block, so call it once for each answer. The size comes from
// the test, not from the record, and must not exceed what the driver allocated.
Bytes bytesOf(ULONG_PTR information, std::size_t size) {
  auto* p = reinterpret_cast<const UCHAR*>(information);
  Bytes out(p, p + size);
  ExFreePool(reinterpret_cast<PVOID>(information));
  return out;
}

// Fixture for requests sent straight to the child device. Call childOfUnit first: it sets the two
// nodes that the other helpers and the tests use.
class ChildTest : public DriverTest {
 protected:
  explicit ChildTest(OsVersion os = OsVersion::Win98) : DriverTest(os) {}

  // Plugs players into ports 0..unit; the child of the last one.
  PDEVICE_OBJECT childOfUnit(ULONG unit) {
    // Reaching unit 3 takes four players, on ports 0 to 3. The last one's nodes are kept.
    for (ULONG port = 0; port <= unit; ++port) plug(static_cast<int>(port), player());
    parentNode = bus().node(static_cast<int>(unit));
    childNode = childOf(parentNode);
    return childNode ? nt::pnp::pdoOf(childNode) : nullptr;
  }
  // Follows parentNode, so it works once childOfUnit has run and while the function device exists.
  tunedrv::PlayerUsbDevice& parent() {
    return *static_cast<tunedrv::PlayerUsbDevice*>(KitPnpDevice::FromDeviceObject(functionDevice(parentNode)));
  }
  // The miniport's side of the link: it leaves a record with the driver, whose calls the probe
  // then lists. Tests register again after a stop to show that the old record is gone.
  void registerClient(const std::string& device = "TAMRRQMu0") {
    KernelCaller miniport(kernelName(device));
    ClientRegistration record = ClientProbe::record();
    ASSERT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true), STATUS_SUCCESS);
  }
  // Asks the driver for the child as the miniport would. The child pointer and unit go into locals
  // and are dropped, since the tests need the status: success for the first claim,
  // STATUS_DEVICE_ALREADY_ATTACHED while it is taken.
  NTSTATUS claimChild(const std::string& device = "TAMRRQMu0") {
    KernelCaller miniport(kernelName(device));
    PDEVICE_OBJECT child = nullptr;
    ULONG unit = 0;
    PlayerDeviceLink link{&child, &unit};
    return miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true);
  }
  std::vector<std::string> childRequests() {
    std::vector<std::string> out;
    // Keeps the log lines that start with the child's device ID. That ID and the space after it
    // are 22 characters, so substr(22) leaves the bare request name. The two must be changed
    // together.
    for (auto& line : nt::pnp::requestLog())
      if (line.rfind("RQM\\VEN_0C5D&DEV_E701 ", 0) == 0) out.push_back(line.substr(22));
    return out;
  }

  nt::pnp::DeviceNode* parentNode = nullptr;
  nt::pnp::DeviceNode* childNode = nullptr;
};

TEST_F(ChildTest, BootResourcesAreFourSharedPortsAtTheUnitsAddress) {
  // Unit 3 rather than 0, because with unit 0 the step of four ports for each unit would not show:
  // the address would be plain 0x130.
  PDEVICE_OBJECT child = childOfUnit(3);
  ASSERT_NE(child, nullptr);
  PnpAnswer answer = sendPnp(child, IRP_MN_QUERY_RESOURCES);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  // Written as bytes so that the packing is tested along with the values. The 36 bytes are 4 for
  // the count, 8 for type and bus, 8 for the partial list's header and 16 for one descriptor.
  const Bytes golden = {1, 0, 0, 0,              // one list
                        1, 0, 0, 0,              // Isa
                        0, 0, 0, 0,              // bus 0
                        0, 0, 0, 0,              // version 0, revision 0
                        1, 0, 0, 0,              // one descriptor
                        1, 3, 0x11, 0,           // port, shared, I/O space with 16-bit decode
                        0x3C, 0x01, 0, 0, 0, 0, 0, 0,  // 0x130 + 4 x 3
                        4, 0, 0, 0};             // four ports
  EXPECT_EQ(bytesOf(answer.information, 36), golden);
}

TEST_F(ChildTest, RequirementsAllowAnyAlignedPortRange) {
  PDEVICE_OBJECT child = childOfUnit(0);
  PnpAnswer answer = sendPnp(child, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  // The first field repeats the total size, 72: 32 for the header, 8 for the list's version and
  // count, 32 for the descriptor. Unlike the boot resources it names no fixed address, just four
  // ports on a multiple of 4 up to 0xFFFF.
  const Bytes golden = {72, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,   // size, Isa, bus, slot
                        0, 0, 0, 0,   0, 0, 0, 0,  0, 0, 0, 0,                 // reserved
                        1, 0, 0, 0,                                            // one alternative list
                        1, 0, 1, 0,   1, 0, 0, 0,                              // version 1.1, one descriptor
                        0, 1, 3, 0,   0x11, 0, 0, 0,                           // port, shared, flags 0x11
                        4, 0, 0, 0,   4, 0, 0, 0,                              // length 4, alignment 4
                        0, 0, 0, 0,   0, 0, 0, 0,                              // minimum 0
                        0xFF, 0xFF, 0, 0, 0, 0, 0, 0};                         // maximum 0xFFFF
  EXPECT_EQ(bytesOf(answer.information, 72), golden);
}

TEST_F(ChildTest, BusInformationIsIsaBusZeroOfTheAdaptersType) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // The current request and its legacy form must give the same record.
  for (UCHAR minor : {UCHAR{IRP_MN_QUERY_BUS_INFORMATION}, UCHAR{IRP_MN_QUERY_LEGACY_BUS_INFORMATION}}) {
    PnpAnswer answer = sendPnp(child, minor);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    // Sixteen bytes of GUID as it lies in memory, then the interface type 1 (Isa) and bus number
    // 0, four bytes each.
    const Bytes golden = {0xE1, 0xA6, 0x41, 0xA4, 0x62, 0xEC, 0xFB, 0x46, 0x99, 0x89, 0x2C, 0xD7,
                          0x8F, 0x1A, 0xAA, 0x34, 1,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(bytesOf(answer.information, 24), golden) << int(minor);
  }
}

struct IdCase {
  const char* name;
  BUS_QUERY_ID_TYPE type;
  // The terminators belong to the comparison, so a string that ends one zero short fails.
  std::u16string text;  // with its terminators
};

class ChildIds : public ChildTest, public testing::WithParamInterface<IdCase> {};

TEST_P(ChildIds, AreTheLiteralsWhateverTheConfigurationSays) {
  const IdCase& c = GetParam();
  PDEVICE_OBJECT child = childOfUnit(0);
  // The first round, 0, writes no registry value and tests the IDs without any configuration. The
  // other two write a chip model, which must not change the answer.
  for (DWORD configured : {0u, 8200u, 8210u}) {
    if (configured) {
      HKEY key;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tamrick\\Tamrick RQM Player\\Params", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExA(key, "VID_0c5d&PID_e701", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&configured),
                               4),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    PnpAnswer answer =
        sendPnp(child, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = c.type; });
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    // Compares the raw UTF-16 bytes, two for each character, so 23 characters make 46 bytes.
    Bytes golden(reinterpret_cast<const UCHAR*>(c.text.data()),
                 reinterpret_cast<const UCHAR*>(c.text.data() + c.text.size()));
    EXPECT_EQ(bytesOf(answer.information, golden.size()), golden) << configured;
  }
}

// The lengths are given because a string built from the bare literal would stop at its first zero.
// The device ID has 21 characters and two zeros, 23 in all; hardware and compatible IDs are lists,
// which end with an empty string. The instance ID is a single string: four characters and one
// zero, 5.
INSTANTIATE_TEST_SUITE_P(
    Types, ChildIds,
    testing::Values(IdCase{"DeviceId", BusQueryDeviceID, std::u16string(u"RQM\\VEN_0C5D&DEV_E701\0\0", 23)},
                    IdCase{"HardwareIds", BusQueryHardwareIDs, std::u16string(u"RQM\\VEN_0C5D&DEV_E701\0\0", 23)},
                    IdCase{"CompatibleIds", BusQueryCompatibleIDs, std::u16string(u"RQM\\VEN_0C5D&DEV_E701\0\0", 23)},
                    IdCase{"InstanceId", BusQueryInstanceID, std::u16string(u"0000\0", 5)}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST_F(ChildTest, TheSerialNumberAndTheLocationAreNotAnswered) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // The request starts with 0x1234 as its information and must come back with it, which shows that
  // the child wrote no answer of its own.
  PnpAnswer serial = sendPnp(
      child, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceSerialNumber; },
      0x1234);
  EXPECT_EQ(serial.status, STATUS_SUCCESS);
  EXPECT_EQ(serial.information, 0x1234u);
  PnpAnswer location = sendPnp(
      child, IRP_MN_QUERY_DEVICE_TEXT,
      [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextLocationInformation; }, 0);
  EXPECT_EQ(location.status, STATUS_SUCCESS);
  EXPECT_EQ(location.information, 0u);
}

TEST_F(ChildTest, AnIdentityThatCannotBeAllocatedIsAFailure) {
  PDEVICE_OBJECT child = childOfUnit(0);
  PnpAnswer answer = sendPnp(child, IRP_MN_QUERY_ID, [this](PIO_STACK_LOCATION s) {
    s->Parameters.QueryId.IdType = BusQueryHardwareIDs;
    // Armed inside the callback, while the request is being filled in, so creating the child is
    // not affected by the failure.
    machine::FaultPlan plan;
    plan.failFrom = 1;  // every allocation from here on
    m().faults().arm("ExAllocatePoolWithTag", plan);
  });
  // Disarmed before the checks, as each further allocation would fail too.
  m().faults().disarm("ExAllocatePoolWithTag");
  EXPECT_EQ(answer.status, STATUS_INSUFFICIENT_RESOURCES);
  // No pointer may come with the failure, since whoever receives one would try to free it.
  EXPECT_EQ(answer.information, 0u);
}

TEST_F(ChildTest, TheTranslatorInterfaceCountsItsReferencesAndTranslatesAsIs) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // The child's device object carries the same class as its parent's, so this is the adapter
  // object and not the player's.
  auto& adapter = *static_cast<tunedrv::PlayerUsbDevice*>(KitPnpDevice::FromDeviceObject(child));
  TRANSLATOR_INTERFACE translator{};
  // The caller states how much room its record has before it asks.
  translator.Size = sizeof translator;
  PnpAnswer answer = sendPnp(child, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.QueryInterface.InterfaceType = &GUID_TRANSLATOR_INTERFACE_STANDARD;
    s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&translator);
  });
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(translator.Context, &adapter);
  // The query itself takes one reference for the caller. One more and two releases take the count
  // from 1 to 2, 1 and 0, so the caller must release once even if it took no reference itself.
  EXPECT_EQ(adapter.InterfaceReferences(), 1u);
  translator.InterfaceReference(translator.Context);
  translator.InterfaceDereference(translator.Context);
  translator.InterfaceDereference(translator.Context);
  EXPECT_EQ(adapter.InterfaceReferences(), 0u);

  // Translation leaves the address alone: the target must match the source byte for byte.
  CM_PARTIAL_RESOURCE_DESCRIPTOR source{};
  source.Type = CmResourceTypePort;
  source.u.Port.Start.QuadPart = 0x130;
  source.u.Port.Length = 4;
  CM_PARTIAL_RESOURCE_DESCRIPTOR target{};
  IO_RESOURCE_DESCRIPTOR alternative{};
  EXPECT_EQ(translator.TranslateResources(translator.Context, &source, TranslateChildToParent, 1, &alternative, child,
                                          &target),
            STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&source, &target, sizeof source), 0);
  // The alternative went in zeroed, so each value checked here was written by the call. It asks
  // for exclusive use, whereas the child's own requirements list the ports as shared.
  EXPECT_EQ(alternative.Type, CmResourceTypePort);
  EXPECT_EQ(alternative.ShareDisposition, CmResourceShareDeviceExclusive);
  EXPECT_EQ(alternative.Flags, 0x11);
  EXPECT_EQ(alternative.u.Port.Length, 4u);
  EXPECT_EQ(alternative.u.Port.Alignment, 4u);
  EXPECT_EQ(alternative.u.Port.MaximumAddress.QuadPart, 0xFFFF);

  IO_RESOURCE_DESCRIPTOR requirement{};
  requirement.Type = CmResourceTypePort;
  requirement.u.Port.Length = 4;
  ULONG count = 0;
  // The translated list is allocated by the driver and belongs to the caller, who frees it below.
  PIO_RESOURCE_DESCRIPTOR translated = nullptr;
  EXPECT_EQ(translator.TranslateResourceRequirements(translator.Context, &requirement, child, &count, &translated),
            STATUS_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(translated, &requirement, sizeof requirement), 0);
  ExFreePool(translated);
}

TEST_F(ChildTest, AnotherInterfaceQueryKeepsItsStatusAndRecord) {
  PDEVICE_OBJECT child = childOfUnit(0);
  INTERFACE record{};
  // An odd size, so any change to the record would show.
  record.Size = 0x55;
  const GUID other = GUID_BUS_TYPE_USB;
  // Sent with STATUS_NOT_SUPPORTED already in place. A request for an interface the child doesn't
  // know must keep that status, which tells the sender that nobody answered.
  PnpAnswer answer = sendPnp(
      child, IRP_MN_QUERY_INTERFACE,
      [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &other;
        s->Parameters.QueryInterface.Interface = &record;
      },
      0, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(record.Size, 0x55);
  EXPECT_EQ(record.Context, nullptr);
}

TEST_F(ChildTest, CapabilitiesLeaveWithoutRemovalAndWithTheSleepStates) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // Each field starts with a value different from what the child sets, so the checks can tell
  // fields it overwrites from those it leaves alone.
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.SurpriseRemovalOK = 1;
  caps.Removable = 1;
  caps.LockSupported = 1;
  caps.DeviceD1 = 1;
  caps.WakeFromD3 = 1;
  caps.NoDisplayInUI = 1;  // upper half of the flags word
  caps.Address = 7;
  caps.UINumber = 9;
  caps.DeviceState[PowerSystemUnspecified] = PowerDeviceD2;
  caps.D3Latency = 100;
  PnpAnswer answer = sendPnp(child, IRP_MN_QUERY_CAPABILITIES,
                             [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
  EXPECT_EQ(caps.Removable, 0u);
  EXPECT_EQ(caps.DeviceD1, 0u);
  EXPECT_EQ(caps.WakeFromD3, 0u);
  // These two flags share a word with the cleared ones and must survive, so the child has to clear
  // single bits and not the whole word.
  EXPECT_EQ(caps.LockSupported, 1u);
  EXPECT_EQ(caps.NoDisplayInUI, 1u);
  // All ones is the value for an address that is not known; the 7 put in above must not remain.
  EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
  EXPECT_EQ(caps.UINumber, 9u);
  EXPECT_EQ(caps.DeviceState[PowerSystemUnspecified], PowerDeviceD2);
  // Working maps to full power and each state from the first sleep to shutdown to D3. The
  // unspecified entry keeps the D2 it came with.
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
  EXPECT_EQ(caps.D3Latency, 0u);
}

TEST_F(ChildTest, RequestsWithoutAHandlerFail) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // Three known requests that the child does not serve and one number without a name. They must
  // fail rather than come back as if they had been carried out.
  for (UCHAR minor : {UCHAR{IRP_MN_READ_CONFIG}, UCHAR{IRP_MN_EJECT}, UCHAR{IRP_MN_SET_LOCK}, UCHAR{0x0E}})
    EXPECT_EQ(sendPnp(child, minor).status, STATUS_UNSUCCESSFUL) << int(minor);
  // The child agrees to a stop being asked about and called off, so it does not block one.
  for (UCHAR minor : {UCHAR{IRP_MN_QUERY_STOP_DEVICE}, UCHAR{IRP_MN_CANCEL_STOP_DEVICE}})
    EXPECT_EQ(sendPnp(child, minor).status, STATUS_SUCCESS) << int(minor);
}

TEST_F(ChildTest, TheChildCarriesNoControlsOrData) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // Tries both the internal and the ordinary form of the control request, as they arrive through
  // different major functions.
  for (BOOLEAN internal : {TRUE, FALSE}) {
    _USER_DATA record{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_GET_STATUS, child, nullptr, 0, &record, sizeof record, internal,
                                             &done, &iosb);
    NTSTATUS status = IoCallDriver(child, irp);
    // The event and the status block are on this stack, so the request must be finished before the
    // round ends.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_NOT_IMPLEMENTED);
  }
}

TEST_F(ChildTest, TheTargetRelationIsTheChildItselfAndOtherRelationsPassUnchanged) {
  PDEVICE_OBJECT child = childOfUnit(0);
  PnpAnswer target = sendPnp(child, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  });
  ASSERT_EQ(target.status, STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(target.information);
  ASSERT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], child);
  // The answer carries a reference on the child and a list from pool, both for the caller to
  // release. Leaving out either one would leak it.
  ObDereferenceObject(child);
  ExFreePool(relations);
  // A relation the child does not answer keeps the information it came with, here 0x42.
  PnpAnswer removal = sendPnp(
      child, IRP_MN_QUERY_DEVICE_RELATIONS,
      [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; }, 0x42);
  EXPECT_EQ(removal.status, STATUS_SUCCESS);
  EXPECT_EQ(removal.information, 0x42u);
}

TEST_F(ChildTest, EveryBusRelationsQueryReportsTheSameChild) {
  PDEVICE_OBJECT child = childOfUnit(0);
  // Asks the parent again although the child exists. It must report the same device object and not
  // create a second one.
  nt::pnp::enumerate(parentNode);
  auto children = nt::pnp::childrenOf(parentNode);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(nt::pnp::pdoOf(children[0]), child);
}

// --- stop and removal of the child

TEST_F(ChildTest, AStopOnWindows98ReleasesTheClientAndFreesTheChildForTheNextClaim) {
  childOfUnit(0);
  registerClient();
  ASSERT_EQ(claimChild(), STATUS_SUCCESS);
  // A second claim is refused while the first stands. That makes the successful claim after the
  // restart proof that the stop gave the child back.
  ASSERT_EQ(claimChild(), STATUS_DEVICE_ALREADY_ATTACHED);
  EXPECT_EQ(nt::pnp::stopDevice(childNode), STATUS_SUCCESS);
  // On Windows 98 the stop already tells the client to let go, before any removal.
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"removal 3"}));
  ASSERT_EQ(nt::pnp::startDevice(childNode), STATUS_SUCCESS);
  EXPECT_EQ(claimChild(), STATUS_SUCCESS);
  registerClient();  // the record was forgotten: a new one is taken
}

TEST_F(ChildTest, AnUnplugOnWindows98StopsAndDeletesTheChildReleasingTheClientOnce) {
  childOfUnit(0);
  registerClient();
  std::size_t devices = nt::deviceObjectsOutstanding();
  // Drops the requests from the child's start, so that the list holds the unplug's alone.
  nt::pnp::clearRequestLog();
  bus().unplug(0);
  EXPECT_EQ(childRequests(), (std::vector<std::string>{"IRP_MN_STOP_DEVICE", "IRP_MN_REMOVE_DEVICE"}));
  // One entry although both a stop and a remove arrive: the stop releases the client and the
  // remove must not do it again.
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"removal 3"}));
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices - 3);  // the USB device, its function device, the child
}

TEST_F(ChildTest, ADeletedChildIsMadeAnewByTheNextRelationsQuery) {
  childOfUnit(0);
  // Claimed on purpose, so the last check shows that the claim went away with the old child.
  ASSERT_EQ(claimChild(), STATUS_SUCCESS);
  std::size_t devices = nt::deviceObjectsOutstanding();
  ASSERT_EQ(nt::pnp::removeDevice(childNode), STATUS_SUCCESS);
  // The parent has to forget the deleted child, or the next query would report a device object
  // that no longer exists.
  EXPECT_EQ(parent().Child(), nullptr);
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices - 1);
  nt::pnp::enumerate(parentNode);
  ASSERT_NE(parent().Child(), nullptr);
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices);
  EXPECT_EQ(claimChild(), STATUS_SUCCESS);  // the new child is free to claim
}

class ChildTestXp : public ChildTest {
 protected:
  ChildTestXp() : ChildTest(OsVersion::WinXP) {}
  // The miniport loads on the child on any system; here it is Tunedrv's
  // child on the NT family, as when Tunedrv is bound there.
  void SetUp() override {
    // Tunedrv is installed after the common set-up and before childOfUnit plugs a player, so that
    // it is there when the player arrives.
    ChildTest::SetUp();
    drivers::InstallTunedrv();
  }
};

TEST_F(ChildTestXp, AStopKeepsTheClientsBlocksButForgetsTheRecord) {
  childOfUnit(0);
  registerClient();
  EXPECT_EQ(nt::pnp::stopDevice(childNode), STATUS_SUCCESS);
  // Unlike on Windows 98, a stop does not call the client. The second registration below shows
  // that its record is dropped all the same.
  EXPECT_TRUE(ClientProbe::calls.empty());
  ASSERT_EQ(nt::pnp::startDevice(childNode), STATUS_SUCCESS);
  registerClient();
}

TEST_F(ChildTestXp, AnOrderlyRemovalKeepsTheChildAtItsFirstRemoveAndDeletesItAtTheSecond) {
  childOfUnit(0);
  registerClient();
  std::size_t devices = nt::deviceObjectsOutstanding();
  nt::pnp::clearRequestLog();
  EXPECT_EQ(nt::pnp::removeDevice(parentNode), STATUS_SUCCESS);
  // The first remove finds the child still present on the bus, so its device object is kept. The
  // second comes once the parent is going and deletes it.
  EXPECT_EQ(childRequests(), (std::vector<std::string>{"IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE",
                                                       "IRP_MN_REMOVE_DEVICE"}));
  // Two removes reach the child, but the client is told once.
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"removal 3"}));
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices - 2);  // the function device and the child; the USB device stays
}

TEST_F(ChildTestXp, AChildKeptAtItsRemoveGoesWithItsParent) {
  // Loaded before counting, so that the driver's own device objects and pool blocks are part of
  // both baselines.
  ASSERT_NE(nt::loadDriver("Tunedrv"), nullptr);
  std::size_t devices = nt::deviceObjectsOutstanding();
  std::size_t pool = nt::poolBlocksOutstanding("Wdm ");
  childOfUnit(0);
  ASSERT_EQ(nt::pnp::removeDevice(childNode), STATUS_SUCCESS);
  ASSERT_NE(parent().Child(), nullptr);  // kept: the bus still reports it
  // The flag is set although the request was an orderly remove. It marks a kept child that is
  // finished, and the parent's unplug then has to delete it.
  EXPECT_TRUE(parent().Child()->SurpriseRemoved());
  bus().unplug(0);
  // Back to the counts from before the plug: neither the kept child nor its memory outlives the
  // parent.
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices);
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), pool) << nt::describePool();
}

TEST_F(ChildTestXp, AnUnplugSurpriseRemovesTheChildAndDeletesItAtItsRemove) {
  childOfUnit(0);
  registerClient();
  nt::pnp::clearRequestLog();
  bus().unplug(0);
  // After a surprise removal the bus no longer reports the child, so a single remove is enough to
  // delete it, where an orderly removal needs two.
  EXPECT_EQ(childRequests(), (std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"removal 3"}));
}

}  // namespace
}  // namespace drivers_test
