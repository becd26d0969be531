// A player plugged into the machine: the driver of its mode and OS loads,
// its name opens from user mode, and command packets reach the simulated
// player and come back.
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {
namespace {

// One row of the table below: the OS and player mode to set up, then the driver, user-mode name
// and status expected from them.
struct LoadCase {
  OsVersion os;
  sim::PlayerMode mode;
  const char* driver;
  const char* name;
  ULONG deviceStatus;  // IOCTL_GET_DEVICE_STATUS: the interface's subclass
};

class DriverLoads : public DriverTest, public testing::WithParamInterface<LoadCase> {
 protected:
  // The OS is handed to the base fixture at construction. The test parameter is already set by
  // then, so GetParam() may be used here.
  DriverLoads() : DriverTest(GetParam().os) {}
};

TEST_P(DriverLoads, ItsNameOpensAndTheInfoTableComesBack) {
  const LoadCase& c = GetParam();
  auto p = player(c.mode);
  auto node = plug(0, p);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  EXPECT_EQ(nt::pnp::driverOf(node), c.driver);

  // A marker value, so the message of a failed open shows whether the call set an error of its
  // own.
  SetLastError(0xdeadbeef);
  HANDLE h = open(c.name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

  // Filled with a value that no row expects, so a call that succeeds without writing the buffer
  // still fails the comparison.
  ULONG status = 0xdeadbeef;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_STATUS, nullptr, 0, &status, 4, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(status, c.deviceStatus);

  if (c.mode == sim::PlayerMode::Player) {
    // DEVICE_GET_INFO_TABLE: one 3-byte packet, a 64-byte answer.
    const UCHAR packet[3] = {0x03, 0x00, 0x00};
    UserTransfer write;
    ASSERT_TRUE(startWrite(h, packet, sizeof packet, write));
    // Waiting only shows that the transfer ended; its error and byte count are checked separately.
    // The write has to end before the read below, which fetches the answer to it.
    ASSERT_TRUE(waitFor(write));
    EXPECT_EQ(write.error, 0u);
    EXPECT_EQ(write.bytes, 3u);

    UCHAR answer[64] = {};
    UserTransfer read;
    ASSERT_TRUE(startRead(h, answer, sizeof answer, read));
    ASSERT_TRUE(waitFor(read));
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.bytes, 64u);
    // Three bytes of count and three entries of six bytes make 21. The fourth and fifth bytes of
    // an entry hold its value low byte first, so 0x02, 0x01 is 0x102. The rest of the 64-byte
    // answer is not compared.
    const UCHAR table[21] = {3, 0, 0,                   // three entries
                             0, 0, 0, 0x01, 0x01, 0,    // type 0: ROM 0x101
                             1, 0, 0, 0x02, 0x01, 0,    // type 1: DCC 0x102
                             2, 0, 0, 0x01, 0x01, 0};   // type 2: 0x101
    EXPECT_EQ(std::vector<UCHAR>(answer, answer + 21), std::vector<UCHAR>(table, table + 21));
  }
  if (c.mode == sim::PlayerMode::Recovery) {
    // A block of the recovery image goes to the chip's loader as it is.
    std::vector<UCHAR> block(4096, 0xA5);
    UserTransfer write;
    ASSERT_TRUE(startWrite(h, block.data(), 4096, write));
    ASSERT_TRUE(waitFor(write));
    EXPECT_EQ(write.error, 0u);
    EXPECT_EQ(write.bytes, 4096u);
    // Comparing the whole download also shows that nothing was added before or after the block.
    EXPECT_EQ(p->recoveryDownload(), block);
  }
  EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(
    ByOsAndMode, DriverLoads,
    testing::Values(LoadCase{OsVersion::Win98, sim::PlayerMode::Player, "Tunedrv", "TAMRRQMu0", 1},
                    LoadCase{OsVersion::Win95, sim::PlayerMode::Player, "Tunedrv", "TAMRRQMu0", 1},
                    LoadCase{OsVersion::WinMe, sim::PlayerMode::Player, "VqMscDrv", "TAMRRQMr0", 1},
                    LoadCase{OsVersion::WinXP, sim::PlayerMode::Player, "VqMscDrv", "TAMRRQMr0", 1},
                    LoadCase{OsVersion::Win2000, sim::PlayerMode::Player, "VqMscDrv", "TAMRRQMr0", 1},
                    LoadCase{OsVersion::Win98, sim::PlayerMode::Recovery, "VqMp3Rec", "VqMp3RecDevice0", 2},
                    LoadCase{OsVersion::WinXP, sim::PlayerMode::Recovery, "VqMp3Rec", "VqMp3RecDevice0", 2}),
    [](const testing::TestParamInfo<LoadCase>& info) {
      // Test names must be unique within the suite. Win98 and WinXP each occur in two rows, so the
      // driver name is needed to tell them apart.
      return std::string(machine::osName(info.param.os)) + "_" + info.param.driver;
    });

// Runs on the base fixture's default OS.
class Win98Stack : public DriverTest {};

TEST_F(Win98Stack, TheClaimRecordGoesBackAsWritten) {
  plug(0, player());
  HANDLE h = open("TAMRRQMu0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // All four fields start as markers, so the zeros expected below must come from the driver.
  _USER_DATA record{0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record, &returned, nullptr));
  EXPECT_EQ(returned, 16u);
  // Before any claim, removal is allowed and the other fields are zero.
  EXPECT_EQ((std::vector<ULONG>{record.claimFlag, record.formatStatus, record.removalAllowed, record.spare}),
            (std::vector<ULONG>{0, 0, 1, 0}));

  // A blocking open claims the device, its close releases the claim.
  _USER_DATA claim{1, 0, 1, 0x77};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_STATUS, &claim, sizeof claim, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record, &returned, nullptr));
  // The claim flag comes back as set, but the spare field does not: 0x77 was written and 0 is
  // read.
  EXPECT_EQ((std::vector<ULONG>{record.claimFlag, record.formatStatus, record.removalAllowed, record.spare}),
            (std::vector<ULONG>{1, 0, 1, 0}));
  // The release also changes the format status from 0 to 1, which shows that this field is stored
  // along with the claim.
  _USER_DATA release{0, 1, 1, 0};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_STATUS, &release, sizeof release, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_STATUS, nullptr, 0, &record, sizeof record, &returned, nullptr));
  EXPECT_EQ((std::vector<ULONG>{record.claimFlag, record.formatStatus, record.removalAllowed}),
            (std::vector<ULONG>{0, 1, 1}));
  CloseHandle(h);
}

TEST_F(Win98Stack, AMassStoragePlayerGetsNoChildAndOneVendorRequestPerRelationsQuery) {
  auto p = player(sim::PlayerMode::MassStorage);
  auto node = plug(0, p);
  ASSERT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
  EXPECT_TRUE(nt::pnp::childrenOf(node).empty());
  std::uint64_t before = p->vendorRequests();
  // Reading the counter after the start pins the baseline at one, so the two queries below must
  // bring it to three.
  EXPECT_EQ(before, 1u);  // the relations query at start
  // Two queries in a row show that the answer is not remembered: each one costs a request to the
  // player, and still no child appears.
  nt::pnp::enumerate(node);
  nt::pnp::enumerate(node);
  EXPECT_EQ(p->vendorRequests(), before + 2);
  EXPECT_TRUE(nt::pnp::childrenOf(node).empty());
}

TEST_F(Win98Stack, APlayerGetsTheChildAdapterWithItsIdentity) {
  auto node = plug(0, player());
  auto* child = childOf(node);
  // The identity is read through this pointer, so the test stops here when no child was reported.
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(nt::pnp::state(child), nt::pnp::NodeState::Started);
  const auto& id = nt::pnp::identityOf(child);
  EXPECT_EQ(id.deviceId, u"RQM\\VEN_0C5D&DEV_E701");
  // Comparing whole vectors also checks that there is exactly one ID in each list, the same string
  // as the device ID.
  EXPECT_EQ(id.hardwareIds, std::vector<std::u16string>{u"RQM\\VEN_0C5D&DEV_E701"});
  EXPECT_EQ(id.compatibleIds, std::vector<std::u16string>{u"RQM\\VEN_0C5D&DEV_E701"});
  EXPECT_EQ(id.instanceId, u"0000");
  EXPECT_EQ(id.description, u"Tamrick RQM SCSI Host Adapter");
}

}  // namespace
}  // namespace drivers_test
