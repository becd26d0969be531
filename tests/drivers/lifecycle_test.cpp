// Devices coming and going: the ten unit numbers, a failed construction,
// starts with more or fewer endpoints than the channel uses, the stored
// capabilities answer, and the client's state routine on system sleep.
#include <new>

#include "drivers/usb/player_channel.h"
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {
namespace {

// Passes the OS through, so the parameterised fixtures below can choose it per case.
class LifecycleTest : public DriverTest {
 protected:
  explicit LifecycleTest(OsVersion os = OsVersion::Win98) : DriverTest(os) {}
};

// Fills all ten units, checks that an eleventh player is turned away, then frees one unit in the
// middle and sees it given to a player on another port.
TEST_F(LifecycleTest, TenPlayersGetUnitsZeroToNineAndAFreedUnitIsReused) {
  std::vector<nt::pnp::DeviceNode*> nodes;
  for (int port = 0; port < 10; ++port) {
    nodes.push_back(plug(port, scripted()));
    ASSERT_EQ(nt::pnp::state(nodes.back()), nt::pnp::NodeState::Started) << port;
  }
  for (int unit = 0; unit < 10; ++unit) {
    HANDLE h = open("TAMRRQMu" + std::to_string(unit));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << unit;
    CloseHandle(h);
  }
  auto eleventh = plug(10, scripted());
  EXPECT_EQ(nt::pnp::state(eleventh), nt::pnp::NodeState::Failed);
  // The refusal comes from the unit table being full, so the eleventh device must be unplugged
  // before the reuse is tried.
  EXPECT_EQ(nt::pnp::lastStatus(eleventh), STATUS_INSUFFICIENT_RESOURCES);
  bus().unplug(10);

  // Unit 3 belongs to port 3 because the players were plugged in port order. It is now the only
  // free one, so the player on port 11 must get it.
  bus().unplug(3);
  // The name must disappear together with the device, or the next holder of the unit could not
  // create it again.
  EXPECT_EQ(open("TAMRRQMu3"), INVALID_HANDLE_VALUE);
  auto again = plug(11, scripted());
  ASSERT_EQ(nt::pnp::state(again), nt::pnp::NodeState::Started);
  HANDLE h = open("TAMRRQMu3");
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// A driver on the common driver object whose devices can fail to construct
// before they know their unit, as a failed base construction does.
class ProbeDevice : public playerusb::PlayerChannelDevice {
 public:
  ProbeDevice(PDEVICE_OBJECT pdo, ULONG unit, bool fail) : PlayerChannelDevice(pdo) {
    if (fail) {
      // Leaves before unitNumber is assigned. The slot that was reserved for this device can then
      // only be released by the code that picked it, not by asking the device.
      m_ConstructorStatus = STATUS_NO_SUCH_DEVICE;
      return;
    }
    unitNumber = unit;
    // A device object made in AddDevice keeps this flag until the driver clears it, and nothing
    // can attach above it before then.
    m_DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    if (NT_SUCCESS(usbLower.Initialize(this, pdo))) SetLowerDevice(&usbLower);
  }

 protected:
  // Fixed answers for the parts a channel device must supply. The test only starts and removes
  // these devices, so it needs no pipes and no child.
  KitUsbPipe* WritePipe() override { return nullptr; }
  KitUsbPipe* ReadPipe() override { return nullptr; }
  ULONG ChipId() const override { return 0; }
  NTSTATUS GetParentDevice(KitIrp, ULONG_PTR*) override { return STATUS_INVALID_DEVICE_REQUEST; }
  NTSTATUS RegisterClient(KitIrp) override { return STATUS_INVALID_PARAMETER; }
  NTSTATUS GetChildDevice(KitIrp, ULONG_PTR*) override { return STATUS_INVALID_PARAMETER; }
};

// Adds ProbeDevices through the common base, so the unit table under test is the one the player
// drivers share, and makes that table readable.
class ProbeDriver : public playerusb::PlayerDriverBase {
 public:
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
    // Taken and reset at once, so a request to fail applies to exactly one AddDevice and the next
    // one works again.
    bool fail = failNext;
    failNext = false;
    return AddChannelDevice(pdo, u"Probe",
                            [pdo, fail](KitDriver& driver, PUNICODE_STRING name, PUNICODE_STRING link, ULONG unit,
                                        ULONG) -> playerusb::PlayerChannelDevice* {
                              return new (driver, name, FILE_DEVICE_UNKNOWN, link, 0, playerusb::kChannelDeviceFlags)
                                  ProbeDevice(pdo, unit, fail);
                            });
  }
  // A copy of the unit table by unit number: 1 for a unit in use, 0 for a free one.
  std::vector<int> slots() const { return std::vector<int>(unitInUse, unitInUse + playerusb::kUnitCount); }
  // Static because the driver object is created by the entry routine below and the test does not
  // construct it itself.
  static inline bool failNext = false;
};

// Lets one construction fail between two good ones and reads the unit table after each step.
TEST_F(LifecycleTest, AFailedConstructionReleasesItsOwnUnitOnce) {
  nt::registerDriver("Probe", [](PDRIVER_OBJECT d, PUNICODE_STRING r) -> NTSTATUS {
    return KitDriverEntry(d, r, []() -> KitDriver* { return new ProbeDriver; });
  });
  ScriptedConfig config;
  config.hardwareIds = {"TEST\\PROBE"};
  nt::bindDeviceId("TEST\\PROBE", "Probe");
  auto driver = [] { return static_cast<ProbeDriver*>(KitDriver::DriverOf(nt::loadDriver("Probe"))); };

  ASSERT_EQ(nt::pnp::state(plug(0, scripted(config))), nt::pnp::NodeState::Started);
  ProbeDriver::failNext = true;
  auto failed = plug(1, scripted(config));
  EXPECT_EQ(nt::pnp::lastStatus(failed), STATUS_NO_SUCH_DEVICE);
  // Only the live device's unit 0 is in use. Had the failed device released nothing, slot 1 would
  // be 1; had it released the wrong unit, slot 0 would be 0.
  EXPECT_EQ(driver()->slots(), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The device on port 2 takes unit 1, since units go by the first free slot and not by the port.
  ASSERT_EQ(nt::pnp::state(plug(2, scripted(config))), nt::pnp::NodeState::Started);
  EXPECT_EQ(driver()->slots(), (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  bus().unplug(0);
  // Removing the first device clears its slot alone.
  EXPECT_EQ(driver()->slots(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A kernel call that is made to fail during AddDevice, which call of it fails, and the status the
// node must end with.
struct AddFailure {
  const char* name;
  const char* point;
  std::uint32_t nth;  // counted from the plug: the bus's device object is the first IoCreateDevice
  NTSTATUS status;
};

class AddDeviceFails : public LifecycleTest, public testing::WithParamInterface<AddFailure> {};

// Starts one good player, makes the second fail at the chosen point and checks that unit, device
// objects and pool all return to where they were.
TEST_P(AddDeviceFails, ReleasesTheUnitAndLeavesNothingBehind) {
  const AddFailure& c = GetParam();
  ASSERT_EQ(nt::pnp::state(plug(0, player())), nt::pnp::NodeState::Started);
  // Counted with the first player running, so its own objects are part of the baseline.
  std::size_t devices = nt::deviceObjectsOutstanding();
  std::size_t pool = nt::poolBlocksOutstanding("Wdm ");
  machine::FaultPlan plan;
  plan.failNth = c.nth;
  m().faults().arm(c.point, plan);
  auto failed = plug(1, player());
  // Disarmed before the next plug, so the fault can only hit the player on port 1.
  m().faults().disarm(c.point);
  EXPECT_EQ(nt::pnp::state(failed), nt::pnp::NodeState::Failed);
  EXPECT_EQ(nt::pnp::lastStatus(failed), c.status);
  // The bus made a device object of its own for this port, so the counts can only match again
  // after the unplug.
  bus().unplug(1);
  EXPECT_EQ(nt::deviceObjectsOutstanding(), devices);
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), pool) << nt::describePool();

  // The live device keeps unit 0; the freed unit 1 goes to the next player.
  ASSERT_EQ(nt::pnp::state(plug(2, player())), nt::pnp::NodeState::Started);
  // Opening unit 1 shows that its number and its name were both given back; a link left behind
  // would block the new one.
  for (const char* name : {"TAMRRQMu0", "TAMRRQMu1"}) {
    HANDLE h = open(name);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
    CloseHandle(h);
  }
}

// The device object case needs the second call, as the first belongs to the bus. The link and the
// attachment fail at their first call after arming.
INSTANTIATE_TEST_SUITE_P(
    Points, AddDeviceFails,
    testing::Values(AddFailure{"DeviceObject", "IoCreateDevice", 2, STATUS_INSUFFICIENT_RESOURCES},
                    AddFailure{"Link", "IoCreateSymbolicLink", 1, STATUS_INSUFFICIENT_RESOURCES},
                    AddFailure{"Attach", "IoAttachDeviceToDeviceStack", 1, STATUS_NO_SUCH_DEVICE}),
    [](const testing::TestParamInfo<AddFailure>& info) { return std::string(info.param.name); });

// The parent must start even though its child could not be created. No child may be reported then,
// and the next enumeration has to try again.
TEST_F(LifecycleTest, AChildThatCannotBeMadeLeavesTheRelationsAloneAndComesAtTheNextQuery) {
  machine::FaultPlan plan;
  plan.failNth = 3;  // the bus's device object, the function device, the child
  m().faults().arm("IoCreateDevice", plan);
  auto node = plug(0, player());
  // Has to come before the second enumeration, which creates the child with the same call.
  m().faults().disarm("IoCreateDevice");
  ASSERT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  EXPECT_TRUE(nt::pnp::childrenOf(node).empty());
  nt::pnp::enumerate(node);
  ASSERT_EQ(nt::pnp::childrenOf(node).size(), 1u);
  EXPECT_EQ(nt::pnp::state(childOf(node)), nt::pnp::NodeState::Started);
}

// --- starts and the endpoints of interface 0

struct StartCase {
  // One row of the start table: the device's identity and endpoints, whether its driver must
  // accept them, and the name to open if it does.
  const char* name;
  OsVersion os;
  std::uint16_t vendor, product;
  // Endpoint addresses in descriptor order. Bit 7 marks the direction, so 0x01 is an OUT endpoint
  // and 0x82 an IN endpoint.
  std::vector<std::uint8_t> endpoints;
  bool starts;
  const char* device;
};

class StartsWith : public LifecycleTest, public testing::WithParamInterface<StartCase> {
 protected:
  StartsWith() : LifecycleTest(GetParam().os) {}
};

// Checks whether the node starts and, if so, that writes and reads reach endpoints 0x01 and 0x82,
// whatever other endpoints exist and in whatever order they are listed.
TEST_P(StartsWith, TheEndpointsOfInterfaceZero) {
  const StartCase& c = GetParam();
  ScriptedConfig config;
  config.vendorId = c.vendor;
  config.productId = c.product;
  config.endpoints = c.endpoints;
  auto device = scripted(config);
  auto node = plug(0, device);
  ASSERT_EQ(nt::pnp::state(node) == nt::pnp::NodeState::Started, c.starts);
  // A driver that refused the device has no name to open, so those rows leave the name empty and
  // end here.
  if (!c.starts) return;
  device->log.clear();
  HANDLE h = open(c.device);
  UCHAR data[64] = {};
  UserTransfer write, read;
  ASSERT_TRUE(startWrite(h, data, 64, write));
  // The write must finish before the read starts: both use the same buffer, and the log is
  // compared in order.
  ASSERT_TRUE(waitFor(write));
  ASSERT_TRUE(startRead(h, data, 64, read));
  ASSERT_TRUE(waitFor(read));
  EXPECT_EQ(device->log, (std::vector<std::string>{"OUT 0x01 64", "IN 0x82 64"}));
  CloseHandle(h);
}

// The extra endpoint 0x83 must be ignored, not chosen as the read pipe. The two refused rows each
// lack one direction's pipe: {0x01} has no IN endpoint, {0x83, 0x82} has no OUT endpoint.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, StartsWith,
    testing::Values(StartCase{"TunedrvThreeEndpoints", OsVersion::Win98, 0x0C5D, 0xE701, {0x01, 0x82, 0x83}, true,
                              "TAMRRQMu0"},
                    StartCase{"VqMp3RecThreeEndpoints", OsVersion::WinXP, 0x0E8B, 0x8210, {0x01, 0x82, 0x83}, true,
                              "VqMp3RecDevice0"},
                    StartCase{"VqMp3RecEndpointsInAnotherOrder", OsVersion::WinXP, 0x0E8B, 0x8210, {0x82, 0x01},
                              true, "VqMp3RecDevice0"},
                    StartCase{"VqMp3RecWithoutItsReadPipe", OsVersion::WinXP, 0x0E8B, 0x8210, {0x01}, false, ""},
                    StartCase{"VqMscDrvWithoutItsWritePipe", OsVersion::WinXP, 0x0C5D, 0xE701, {0x83, 0x82}, false,
                              ""}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// This driver starts even with no endpoints at all, unlike the refused rows above. Its transfers
// must then fail at once and never reach the device.
TEST_F(LifecycleTest, TunedrvWithoutBulkPipesFailsItsTransfersInsteadOfSendingEmptyOnes) {
  ScriptedConfig config;
  config.endpoints = {};
  auto device = scripted(config);
  ASSERT_EQ(nt::pnp::state(plug(0, device)), nt::pnp::NodeState::Started);
  device->log.clear();
  HANDLE h = open("TAMRRQMu0");
  UCHAR data[16] = {};
  UserTransfer write;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(startWrite(h, data, 16, write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));  // STATUS_INVALID_DEVICE_STATE
  // A write refused at the start must not queue its completion routine either, so a short
  // alertable wait has to run out.
  EXPECT_FALSE(waitFor(write, 10));
  EXPECT_TRUE(device->log.empty());
  CloseHandle(h);
}

// --- the capabilities answer of a device whose interface 0 has subclass 0

struct CapabilitiesCase {
  // One row of the capabilities table: the driver by OS and identity, the subclass of interface 0,
  // and the two fields of the answer that vary.
  const char* name;
  OsVersion os;
  std::uint16_t vendor, product;
  std::uint8_t subclass;
  bool surpriseRemovalOk;
  ULONG uiNumber;
};

class Capabilities : public LifecycleTest, public testing::WithParamInterface<CapabilitiesCase> {
 protected:
  Capabilities() : LifecycleTest(GetParam().os) {}
};

// Sends the capabilities query to the top of the stack and checks the record that comes back. The
// request starts out as STATUS_NOT_SUPPORTED, so a success shows that a driver answered it.
TEST_P(Capabilities, SubclassZeroAnswersTheStoredRecord) {
  const CapabilitiesCase& c = GetParam();
  ScriptedConfig config;
  config.vendorId = c.vendor;
  config.productId = c.product;
  config.interfaceSubClass = c.subclass;
  // Port 2 is used because a UINumber of 2 cannot be mistaken for a zeroed field.
  bus().plug(2, scripted(config));
  PDEVICE_OBJECT top = functionDevice(bus().node(2));
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  // Matches no expected value, so a field left as the caller set it would fail the test.
  caps.UINumber = 0x1234;
  PnpAnswer answer = sendPnp(top, IRP_MN_QUERY_CAPABILITIES,
                             [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(caps.SurpriseRemovalOK, c.surpriseRemovalOk ? 1u : 0u);
  EXPECT_EQ(caps.UINumber, c.uiNumber);
  EXPECT_EQ(caps.Removable, 1u);  // from the bus, through the stored record or directly
}

// Surprise removal is reported as allowed for subclass 0 and not for subclasses 1 and 2. VqMp3Rec
// with subclass 0 is the one row whose UINumber is 0xFFFFFFFF and not 2.
INSTANTIATE_TEST_SUITE_P(
    Drivers, Capabilities,
    testing::Values(CapabilitiesCase{"TunedrvSubclass0", OsVersion::Win98, 0x0C5D, 0xE701, 0, true, 2},
                    CapabilitiesCase{"TunedrvSubclass1", OsVersion::Win98, 0x0C5D, 0xE701, 1, false, 2},
                    CapabilitiesCase{"VqMscDrvSubclass0", OsVersion::WinXP, 0x0C5D, 0xE701, 0, true, 2},
                    CapabilitiesCase{"VqMp3RecSubclass0", OsVersion::WinXP, 0x0E8B, 0x8200, 0, true, 0xFFFFFFFF},
                    CapabilitiesCase{"VqMp3RecSubclass2", OsVersion::WinXP, 0x0E8B, 0x8200, 2, false, 2}),
    [](const testing::TestParamInfo<CapabilitiesCase>& info) { return std::string(info.param.name); });

// --- system power and the client's state routine

class PowerTest : public LifecycleTest {
 protected:
  // The assertion only leaves this helper, not the calling test, which would go on without a
  // client and fail at its first look at the calls.
  void registerClient(KernelCaller& miniport) {
    ClientRegistration record = ClientProbe::record();
    ASSERT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true), STATUS_SUCCESS);
  }
};

// Follows one sleep and wake with a registered client. Each must add exactly one call to the list,
// and the device must be back in D0 at the end.
TEST_F(PowerTest, TheClientHearsOfTheSleepAtTheQueryAndOfTheWakeAtTheSet) {
  plug(0, player());
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  registerClient(miniport);
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // The 2 is the context from the registered record, and D3 stands for a device power state of 4.
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"state 2 D3"}));
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"state 2 D3", "state 2 D0"}));
  EXPECT_EQ(nt::power::deviceState(nt::pnp::pdoOf(bus().node(0))), PowerDeviceD0);
}

// The client belongs to the first player and the refusal comes from the second. The first client
// has by then heard of the sleep and must be told that the machine stays awake.
TEST_F(PowerTest, ASleepRefusedLaterEndsWithTheWorkingStateAndNoStateIsToldTwice) {
  plug(0, player());
  plug(1, player());
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  registerClient(miniport);
  // The second player's child refuses: it has just been talked to.
  KernelCaller other(kernelName("TAMRRQMu1"));
  // A transfer of three bytes is enough to make the child of unit 1 refuse a sleep for the next
  // second.
  ASSERT_EQ(other.write(3), STATUS_SUCCESS);
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ClientProbe::calls, (std::vector<std::string>{"state 2 D3", "state 2 D0"}));
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);  // already working: nothing new to tell
  EXPECT_EQ(ClientProbe::calls.size(), 2u);
}

// The device must follow the system to D3 and back even when there is no client to tell.
TEST_F(PowerTest, WithoutAClientTheSleepStillReachesTheUsbStack) {
  plug(0, player());
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(nt::power::deviceState(nt::pnp::pdoOf(bus().node(0))), PowerDeviceD3);
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);
  EXPECT_EQ(nt::power::deviceState(nt::pnp::pdoOf(bus().node(0))), PowerDeviceD0);
  EXPECT_TRUE(ClientProbe::calls.empty());
}

TEST_F(PowerTest, TheChildRefusesASleepWithinOneSecondOfATransfer) {
  plug(0, player());
  HANDLE h = open("TAMRRQMu0");
  const UCHAR packet[3] = {0x0A, 0, 0};  // DEVICE_GET_POWER_STATUS
  UserTransfer write;
  ASSERT_TRUE(startWrite(h, packet, 3, write));
  ASSERT_TRUE(waitFor(write));
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  // Still inside the second, at about 900 ms after the transfer.
  Sleep(900);
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  // Now about 1100 ms have passed. The sleep is accepted, so the refused attempts in between did
  // not start the second anew.
  Sleep(200);
  EXPECT_EQ(nt::power::sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(nt::power::wake(), STATUS_SUCCESS);
  CloseHandle(h);
}

}  // namespace
}  // namespace drivers_test
