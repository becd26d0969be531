// The player I/O controls on both paths: buffer tests, the user-mode path's
// six codes, the internal path's child, client and parent codes, the chip id
// of each driver and the reconfiguration.
#include "drivers/usb/player_channel.h"
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {
namespace {

using Log = std::vector<std::string>;

// Takes the OS as an argument so that parameterised fixtures below can pass the one their case
// names; plain tests run on Win98.
class IoControlTest : public DriverTest {
 protected:
  explicit IoControlTest(OsVersion os = OsVersion::Win98) : DriverTest(os) {}
};

// --- the user-mode path, conformance style

struct UserCase {
  // One row of the user-mode table: the code and buffer lengths to send, and what DeviceIoControl
  // must return, report as last error and leave in the output.
  const char* name;
  ULONG code;
  // Lengths only. The same eight-word buffer serves as input and output, so a length of 0 still
  // comes with a valid pointer.
  DWORD in, out;
  BOOL result;
  DWORD error;     // the last error after a failure; 0xdeadbeef stays after a success
  DWORD returned;
  ULONG value;     // the first word of the output after a success
};

class UserPath : public IoControlTest, public testing::WithParamInterface<UserCase> {};

// Sends one control through a user handle and compares all visible results. The output word is
// only checked after a success, so the value column of a failing row means nothing.
TEST_P(UserPath, AnswersAsTheTableSays) {
  const UserCase& c = GetParam();
  ScriptedConfig config;
  // Comes back as the value of the DeviceVersion4 row.
  config.bcdDevice = 0x0123;
  plug(0, scripted(config));
  HANDLE h = open("TAMRRQMu0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), 0xdeadbeef);
  // The first four words form a status record of ones for SetStatus16. That control has no output,
  // so its row expects the 1 to be still there, while GetStatus16 must replace it with 0.
  buffer[0] = buffer[1] = buffer[2] = buffer[3] = 1;
  DWORD returned = 0xdeadbeef;
  // A success must not touch the last error, so the marker has to survive the call; a failure
  // replaces it.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(DeviceIoControl(h, c.code, buffer, c.in, buffer, c.out, &returned, nullptr), c.result);
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(returned, c.returned);
  if (c.result) {
    EXPECT_EQ(buffer[0], c.value);
  }
  CloseHandle(h);
}

constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;
constexpr DWORD kUntouched = 0xdeadbeef;

// Lengths are tried just below and at the limit: 15 and 16 bytes for the status record, 3 and 4
// for the single words. The three internal codes come with buffers of plausible size and still get
// the same error as an unknown code, so it is the path that refuses them and not the length.
INSTANTIATE_TEST_SUITE_P(
    Codes, UserPath,
    testing::Values(UserCase{"GetStatus12", IOCTL_GET_STATUS, 0, 12, FALSE, kInvalid, 0, 0},
                    UserCase{"GetStatus16", IOCTL_GET_STATUS, 0, 16, TRUE, kUntouched, 16, 0},
                    UserCase{"SetStatus15", IOCTL_SET_STATUS, 15, 0, FALSE, kInvalid, 0, 0},
                    UserCase{"SetStatus16", IOCTL_SET_STATUS, 16, 0, TRUE, kUntouched, 0, 1},
                    UserCase{"DeviceVersion3", IOCTL_GET_DEVICE_VERSION, 0, 3, FALSE, kInvalid, 0, 0},
                    UserCase{"DeviceVersion4", IOCTL_GET_DEVICE_VERSION, 0, 4, TRUE, kUntouched, 4, 0x0123},
                    UserCase{"DeviceStatus", IOCTL_GET_DEVICE_STATUS, 0, 4, TRUE, kUntouched, 4, 1},
                    UserCase{"DeviceStatus3", IOCTL_GET_DEVICE_STATUS, 0, 3, FALSE, kInvalid, 0, 0},
                    UserCase{"ChipId", IOCTL_GET_CHIP_ID, 0, 4, TRUE, kUntouched, 4, 0x0C5DE701},
                    UserCase{"ChipId3", IOCTL_GET_CHIP_ID, 0, 3, FALSE, kInvalid, 0, 0},
                    UserCase{"Reconfigure", IOCTL_RECONFIGURE, 0, 0, TRUE, kUntouched, 0, 1},
                    UserCase{"ParentIsInternalOnly", IOCTL_GET_PARENT_DEVICE, 16, 16, FALSE, kInvalid, 0, 0},
                    UserCase{"ClientIsInternalOnly", IOCTL_REGISTER_CLIENT, 32, 0, FALSE, kInvalid, 0, 0},
                    UserCase{"ChildIsInternalOnly", IOCTL_GET_CHILD_DEVICE, 16, 16, FALSE, kInvalid, 0, 0},
                    UserCase{"UnknownCode", 0x222024, 0, 4, FALSE, kInvalid, 0, 0}),
    [](const testing::TestParamInfo<UserCase>& info) { return std::string(info.param.name); });

// Asks over the internal path with a record full of markers. The spare word must come back as 0,
// which shows that the driver writes it too instead of leaving old memory contents in a record it
// reports as 16 bytes long.
TEST_F(IoControlTest, GetStatusWritesNothingOfTheKernelIntoTheFourthWord) {
  plug(0, player());
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  _USER_DATA record{0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
  ULONG_PTR information = 0;
  EXPECT_EQ(miniport.control(IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record, true, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information, 16u);
  // With no claim made, the only word set is the one that allows removal.
  EXPECT_EQ((std::vector<ULONG>{record.claimFlag, record.formatStatus, record.removalAllowed, record.spare}),
            (std::vector<ULONG>{0, 0, 1, 0}));
}

// --- the internal path's child, client and parent codes

TEST_F(IoControlTest, TheChildIsHandedOutOnceAndOnlyForAWholeRequest) {
  auto node = plug(0, player());
  // Taken from the PnP tree, independently of the driver, to compare with the pointer the control
  // hands out.
  PDEVICE_OBJECT childPdo = nt::pnp::pdoOf(childOf(node));
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  PDEVICE_OBJECT child = nullptr;
  ULONG unit = 0xdeadbeef;
  // The record carries the addresses of the two variables, and the driver writes its answer
  // through them. Both must stay alive until the control has returned.
  PlayerDeviceLink link{&child, &unit};
  // Too short an input: the addresses are not read, the child stays free.
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof(PVOID), &link, sizeof link, true),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(child, nullptr);
  ULONG_PTR information = 0;
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(child, childPdo);
  EXPECT_EQ(unit, 0u);
  EXPECT_EQ(information, sizeof link);
  // The first successful request uses up the child, so the same valid request is now refused.
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true),
            STATUS_DEVICE_ALREADY_ATTACHED);
}

// Tries a record one byte short, a whole one and a second whole one. The short one must not take
// the client's place, or the registration after it would fail.
TEST_F(IoControlTest, OneClientRegistersWithTheChild) {
  plug(0, player());
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  ClientRegistration record = ClientProbe::record();
  EXPECT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record - 1, nullptr, 0, true),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true), STATUS_SUCCESS);
  EXPECT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true),
            STATUS_DEVICE_ALREADY_ATTACHED);
  PDEVICE_OBJECT parent = nullptr;
  ULONG unit = 0;
  PlayerDeviceLink link{&parent, &unit};
  // The player's own device object does not answer the parent code, and the pointer it was given
  // stays null.
  EXPECT_EQ(miniport.control(IOCTL_GET_PARENT_DEVICE, &link, sizeof link, &link, sizeof link, true),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(parent, nullptr);
}

// A player in mass-storage mode has no child, so a registration is refused. The request for the
// child still succeeds, but it hands out a null pointer and unit 0.
TEST_F(IoControlTest, AClientCannotRegisterWhereThereIsNoChild) {
  plug(0, player(sim::PlayerMode::MassStorage));
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  ClientRegistration record = ClientProbe::record();
  EXPECT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true),
            STATUS_INVALID_DEVICE_STATE);
  // The child device of a mass-storage player is no device at all.
  PDEVICE_OBJECT child = reinterpret_cast<PDEVICE_OBJECT>(1);
  // Like the pointer of 1 above, a start value that differs from the expected answer, so the 0
  // proves that the driver wrote it.
  ULONG unit = 7;
  PlayerDeviceLink link{&child, &unit};
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true), STATUS_SUCCESS);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(unit, 0u);
}

// The same reconfiguration is sent twice to a claimed device: from kernel mode, where it is
// refused, and from the user handle, where it goes through.
TEST_F(IoControlTest, TheMiniportMayNotResetAClaimedDeviceButAProgramMay) {
  auto device = scripted();
  plug(0, device);
  HANDLE h = open("TAMRRQMu0");
  // The words are claim flag, format status, removal allowed and spare, so this claims the device
  // and leaves removal allowed.
  _USER_DATA claim{1, 0, 1, 0};
  DWORD returned;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_STATUS, &claim, sizeof claim, nullptr, 0, &returned, nullptr));
  // Drops the traffic of the start, so the log holds only what the reconfigurations cause.
  device->log.clear();
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  EXPECT_EQ(miniport.control(IOCTL_RECONFIGURE, nullptr, 0, nullptr, 0, true), STATUS_UNSUCCESSFUL);
  // The refusal comes before anything is sent to the device.
  EXPECT_TRUE(device->log.empty());
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_RECONFIGURE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  // The stack sets the configuration again after the reset; the driver then selects it anew.
  EXPECT_EQ(device->log, (Log{"RESET", "CONFIG 1", "CONFIG 0", "CONFIG 1"}));
  EXPECT_EQ(bus().configuration(0), 1);
  CloseHandle(h);
}

// When the port reset fails, the driver must stop there: the log shows the reset and no
// configuration request after it.
TEST_F(IoControlTest, AFailedPortResetLeavesTheConfigurationAlone) {
  ScriptedConfig config;
  config.stallResetPort = true;
  auto device = scripted(config);
  plug(0, device);
  device->log.clear();
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  NTSTATUS status = miniport.control(IOCTL_RECONFIGURE, nullptr, 0, nullptr, 0, true);
  // Only failure is required; the test does not fix which status the bus error turns into.
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(device->log, (Log{"RESET"}));
}

// Here the reset itself is not made to fail, but the device descriptor can no longer be read
// afterwards. The program must see that as ERROR_GEN_FAILURE and not as a success.
TEST_F(IoControlTest, AReconfigurationThatSelectsNoWorkingConfigurationFails) {
  ScriptedConfig config;
  config.deviceDescriptorReadsBeforeStall = 2;  // construction and start; the new activation cannot read it
  plug(0, scripted(config));
  HANDLE h = open("TAMRRQMu0");
  DWORD returned;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_RECONFIGURE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(h);
}

// --- the chip id of each driver

struct ChipCase {
  // One row of the chip id table: what the device reports about itself, which hardware ids it is
  // matched by, which device name to open and the id expected from the driver behind it.
  const char* name;
  OsVersion os;
  std::uint16_t vendor, product;
  // Chosen separately from the vendor and product of the descriptor, so a row can let the two
  // disagree and show which of them decides.
  std::vector<std::string> ids;
  int stalledDescriptorReads;  // the construction's read fails
  const char* device;
  ULONG chipId;
};

class ChipId : public IoControlTest, public testing::WithParamInterface<ChipCase> {
 protected:
  // GetParam can be used this early because gtest sets the parameter before it constructs the
  // fixture. The machine needs the OS at construction.
  ChipId() : IoControlTest(GetParam().os) {}
};

// Starts a device as the case describes, then asks the chip id through its user-mode name. The
// node must have started even where the first descriptor read was made to fail.
TEST_P(ChipId, ComesFromTheDescriptorOrTheHardwareId) {
  const ChipCase& c = GetParam();
  ScriptedConfig config;
  config.vendorId = c.vendor;
  config.productId = c.product;
  config.hardwareIds = c.ids;
  config.stallDeviceDescriptorReads = c.stalledDescriptorReads;
  for (auto& id : c.ids)
    if (id.rfind("TEST\\", 0) == 0) nt::bindDeviceId(id, "VqMp3Rec");
  auto node = plug(0, scripted(config));
  ASSERT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  HANDLE h = open(c.device);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG id = 0xdeadbeef;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_GET_CHIP_ID, nullptr, 0, &id, 4, &returned, nullptr));
  EXPECT_EQ(id, c.chipId);
  CloseHandle(h);
}

// Used by the rows that open TAMRRQMu0 or TAMRRQMr0, although their descriptors report another
// vendor and product.
const std::vector<std::string> kPlayerIds = {"USB\\VID_0C5D&PID_E701"};

// Two forms of answer occur. The TAMRRQM devices put the vendor in the high word and the product
// in the low one, so 0x0E8B and 0x8210 give 0x0E8B8210, or 0 if the descriptor was not read.
// VqMp3Rec answers decimal 8200 or 8210: from the product if it was read, where 0x1234 counts as
// 8210, otherwise from the first hardware id string, where "821" and an empty string count as
// 8200.
INSTANTIATE_TEST_SUITE_P(
    Drivers, ChipId,
    testing::Values(
        ChipCase{"TunedrvVendorAndProduct", OsVersion::Win98, 0x0E8B, 0x8210, kPlayerIds, 0, "TAMRRQMu0",
                 0x0E8B8210},
        ChipCase{"TunedrvDescriptorUnread", OsVersion::Win98, 0x0E8B, 0x8210, kPlayerIds, 1, "TAMRRQMu0", 0},
        ChipCase{"VqMscDrvVendorAndProduct", OsVersion::WinXP, 0x0E8B, 0x8210, kPlayerIds, 0, "TAMRRQMr0",
                 0x0E8B8210},
        ChipCase{"VqMp3Rec8200", OsVersion::WinXP, 0x0E8B, 0x8200, {"USB\\VID_0E8B&PID_8200"}, 0, "VqMp3RecDevice0",
                 8200},
        ChipCase{"VqMp3Rec8210", OsVersion::WinXP, 0x0E8B, 0x8210, {"USB\\VID_0E8B&PID_8210"}, 0, "VqMp3RecDevice0",
                 8210},
        ChipCase{"VqMp3RecOtherProduct", OsVersion::Win98, 0x0E8B, 0x1234, {"TEST\\OTHER"}, 0, "VqMp3RecDevice0",
                 8210},
        // The construction's descriptor read fails: the hardware id decides.
        ChipCase{"HardwareIdNames8210", OsVersion::Win98, 0x0E8B, 0x8200, {"USB\\VID_0E8B&PID_8210"}, 1,
                 "VqMp3RecDevice0", 8210},
        ChipCase{"HardwareIdExactly8210", OsVersion::Win98, 0x0E8B, 0x8200, {"8210", "TEST\\EXACT"}, 1,
                 "VqMp3RecDevice0", 8210},
        ChipCase{"HardwareId8210OnlyInALaterString", OsVersion::Win98, 0x0E8B, 0x8210,
                 {"USB\\VID_0E8B&PID_8200", "USB\\VID_0E8B&PID_8210"}, 1, "VqMp3RecDevice0", 8200},
        ChipCase{"HardwareIdShorterThanFour", OsVersion::Win98, 0x0E8B, 0x8210, {"821", "TEST\\SHORT"}, 1,
                 "VqMp3RecDevice0", 8200},
        ChipCase{"HardwareIdEmptyFirstString", OsVersion::Win98, 0x0E8B, 0x8210, {"", "TEST\\EMPTY8210"}, 1,
                 "VqMp3RecDevice0", 8200}),
    [](const testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

// A driver build, the player mode it is started with, its device name and the one answer in which
// the builds differ.
struct ChannelCodesCase {
  const char* name;
  OsVersion os;
  sim::PlayerMode mode;
  const char* device;
  NTSTATUS registerClient;
};

class ChannelDriverCodes : public IoControlTest, public testing::WithParamInterface<ChannelCodesCase> {
 protected:
  ChannelDriverCodes() : IoControlTest(GetParam().os) {}
};

// Sends the client, child and parent codes to a driver that makes no child. The child request
// succeeds once with a null pointer and unit 0.
TEST_P(ChannelDriverCodes, NoChildNoParentAndTheClientAsTheBuildSays) {
  const ChannelCodesCase& c = GetParam();
  plug(0, player(c.mode));
  KernelCaller miniport(kernelName(c.device));
  ASSERT_TRUE(miniport.opened());
  ClientRegistration record = ClientProbe::record();
  EXPECT_EQ(miniport.control(IOCTL_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, true), c.registerClient);
  PDEVICE_OBJECT child = reinterpret_cast<PDEVICE_OBJECT>(1);
  ULONG unit = 7;
  PlayerDeviceLink link{&child, &unit};
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true), STATUS_SUCCESS);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(unit, 0u);
  // Even the empty answer counts as handed out, so a second request is refused as it is for a real
  // child.
  EXPECT_EQ(miniport.control(IOCTL_GET_CHILD_DEVICE, &link, sizeof link, &link, sizeof link, true),
            STATUS_DEVICE_ALREADY_ATTACHED);
  EXPECT_EQ(miniport.control(IOCTL_GET_PARENT_DEVICE, &link, sizeof link, &link, sizeof link, true),
            STATUS_INVALID_DEVICE_REQUEST);
  // Neither registering nor being refused may call one of the client's routines.
  EXPECT_TRUE(ClientProbe::calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ChannelDriverCodes,
    testing::Values(ChannelCodesCase{"VqMscDrv", OsVersion::WinXP, sim::PlayerMode::Player, "TAMRRQMr0",
                                     STATUS_SUCCESS},
                    ChannelCodesCase{"VqMp3Rec", OsVersion::WinXP, sim::PlayerMode::Recovery, "VqMp3RecDevice0",
                                     STATUS_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<ChannelCodesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivers_test
