// The command channel: the small-write hold, the claim and format-status
// gates for kernel-mode callers, the transfer cap, and what becomes of held
// writes when they are cancelled or the device goes.
#include "drivers/usb/player_channel.h"
#include "tests/drivers/driver_fixture.h"

namespace drivers_test {
namespace {

using Log = std::vector<std::string>;

// Runs the channel against a scripted device that logs each transfer it sees. Tests compare that
// log with the expected traffic, which shows what was held back as well as what was sent.
class ChannelTest : public DriverTest {
 protected:
  explicit ChannelTest(OsVersion os = OsVersion::Win98) : DriverTest(os) {}

  // Clears the log once the device has started, so that traffic from the start does not mix with
  // the test's own. A failed ASSERT in here ends this helper but not the calling test.
  void plugScripted(ScriptedConfig config = {}) {
    device = scripted(std::move(config));
    node = plug(0, device);
    ASSERT_EQ(nt::pnp::state(node), nt::pnp::NodeState::Started);
    device->log.clear();
  }
  // Looks the object up afresh on each call. The reference is good while the function device
  // exists, so don't keep it across a removal.
  playerusb::PlayerChannelDevice& channel() {
    return *static_cast<playerusb::PlayerChannelDevice*>(KitPnpDevice::FromDeviceObject(functionDevice(node)));
  }
  // Writes the complete record through a user handle, replacing both the claim and the format
  // status at once.
  void setStatus(HANDLE h, ULONG claim, ULONG format) {
    _USER_DATA record{claim, format, 1, 0};
    DWORD returned;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_STATUS, &record, sizeof record, nullptr, 0, &returned, nullptr));
  }
  // Read straight from the device extension rather than with a transfer, which could itself change
  // the value.
  ULONG formatStatus() { return channel().UserData()[playerusb::kFormatStatus]; }

  std::shared_ptr<ScriptedDevice> device;
  nt::pnp::DeviceNode* node = nullptr;
};

// --- the small-write hold

struct Step {
  char op;  // 'W' write, 'R' read
  DWORD length;
};
// One sequence and what must be seen of it from both ends: the channel's count of held writes and
// the device's log.
struct HoldCase {
  const char* name;
  std::vector<Step> steps;
  // Needs one number for each step, since the whole vector is compared.
  std::vector<ULONG> heldAfterEachStep;
  Log wire;               // what the player saw, in order
  bool inFlightAtTheEnd;  // smallWriteInFlight
};

class SmallWriteHold : public ChannelTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(SmallWriteHold, CommandWritesGoOutOneAtATime) {
  const HoldCase& c = GetParam();
  plugScripted();
  HANDLE h = open("TAMRRQMu0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Held by pointer because the vector grows while earlier transfers are still pending, and a
  // pending transfer must not move in memory.
  std::vector<std::unique_ptr<UserTransfer>> transfers;
  // Growing this vector moves the inner vectors but not their heap data, so the addresses given to
  // pending transfers stay valid.
  std::vector<std::vector<UCHAR>> buffers;
  std::vector<ULONG> held;
  for (const Step& s : c.steps) {
    transfers.push_back(std::make_unique<UserTransfer>());
    buffers.emplace_back(s.length, 0x11);
    bool started = s.op == 'W' ? startWrite(h, buffers.back().data(), s.length, *transfers.back())
                               : startRead(h, buffers.back().data(), s.length, *transfers.back());
    ASSERT_TRUE(started);
    // Gives the transfer time to reach the device before the count is taken. The wait is
    // alertable, so completion routines can run during it.
    SleepEx(5, TRUE);
    held.push_back(channel().HeldWriteCount());
  }
  // Held writes have to finish too, without an error; a sequence must therefore contain enough
  // reads to release them.
  for (auto& t : transfers) {
    ASSERT_TRUE(waitFor(*t));
    EXPECT_EQ(t->error, 0u);
  }
  EXPECT_EQ(held, c.heldAfterEachStep);
  EXPECT_EQ(device->log, c.wire);
  EXPECT_EQ(channel().SmallWriteInFlight(), c.inFlightAtTheEnd);
  CloseHandle(h);
}

// Writes of up to 64 bytes count as commands. One that goes out sets the flag, and further ones
// wait until a read completes. In HeldWritesQueueInOrder the 16-byte write goes out, 8 and 4 are
// held (counts 0, 1, 2), and each read releases one (1, 0), oldest first. A released write is a
// command again, so the flag ends set. A longer write is not held and clears the flag, which is
// why the 16 bytes after 4096 go straight out.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SmallWriteHold,
    testing::Values(
        HoldCase{"SecondCommandWaitsForTheRead",
                 {{'W', 16}, {'W', 16}, {'R', 64}},
                 {0, 1, 0},
                 {"OUT 0x01 16", "IN 0x82 64", "OUT 0x01 16"},
                 true},
        HoldCase{"AReadBetweenHoldsNothing",
                 {{'W', 16}, {'R', 64}, {'W', 16}},
                 {0, 0, 0},
                 {"OUT 0x01 16", "IN 0x82 64", "OUT 0x01 16"},
                 true},
        HoldCase{"ALongWriteClearsTheFlag",
                 {{'W', 16}, {'W', 4096}, {'W', 16}},
                 {0, 0, 0},
                 {"OUT 0x01 16", "OUT 0x01 4096", "OUT 0x01 16"},
                 true},
        HoldCase{"SixtyFourBytesIsStillACommand",
                 {{'W', 64}, {'W', 65}},
                 {0, 0},
                 {"OUT 0x01 64", "OUT 0x01 65"},
                 false},
        HoldCase{"HeldWritesQueueInOrder",
                 {{'W', 16}, {'W', 8}, {'W', 4}, {'R', 64}, {'R', 64}},
                 {0, 1, 2, 1, 0},
                 {"OUT 0x01 16", "IN 0x82 64", "OUT 0x01 8", "IN 0x82 64", "OUT 0x01 4"},
                 true},
        HoldCase{"AReadAloneLeavesTheChannelIdle", {{'R', 64}}, {0}, {"IN 0x82 64"}, false}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, CancelIoEndsAHeldWrite) {
  plugScripted();
  HANDLE h = open("TAMRRQMu0");
  UCHAR data[16] = {};
  UserTransfer first, second;
  ASSERT_TRUE(startWrite(h, data, 16, first));
  ASSERT_TRUE(startWrite(h, data, 16, second));
  // The first write has completed on the wire, yet the second stays held: what it waits for is a
  // read, not the end of the first write.
  ASSERT_TRUE(waitFor(first));
  EXPECT_EQ(channel().HeldWriteCount(), 1u);
  SetLastError(0xdeadbeef);
  // CancelIo ends this thread's pending I/O on the handle. The first write is already done, so the
  // held one is all that is left to cancel.
  EXPECT_TRUE(CancelIo(h));
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(second.bytes, 0u);
  EXPECT_EQ(channel().HeldWriteCount(), 0u);
  // The log still has one entry: the cancelled write was dropped, not sent late.
  EXPECT_EQ(device->log, (Log{"OUT 0x01 16"}));
  CloseHandle(h);
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

TEST_F(ChannelTest, ClosingTheHandleEndsItsHeldWriteAndOnlyThat) {
  plugScripted();
  HANDLE mine = open("TAMRRQMu0");
  HANDLE other = open("TAMRRQMu0");
  UCHAR data[16] = {};
  UserTransfer first, held, otherHeld;
  ASSERT_TRUE(startWrite(mine, data, 16, first));
  ASSERT_TRUE(startWrite(mine, data, 8, held));
  // The hold belongs to the device and not to the handle: this write waits because of a command
  // sent through the other handle.
  ASSERT_TRUE(startWrite(other, data, 4, otherHeld));
  ASSERT_TRUE(waitFor(first));
  EXPECT_EQ(channel().HeldWriteCount(), 2u);
  EXPECT_TRUE(CloseHandle(mine));
  ASSERT_TRUE(waitFor(held));
  EXPECT_EQ(held.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Closing ends the 8-byte write and leaves the other handle's 4-byte write in the queue.
  EXPECT_EQ(channel().HeldWriteCount(), 1u);
  UCHAR answer[64];
  UserTransfer read;
  ASSERT_TRUE(startRead(other, answer, 64, read));
  ASSERT_TRUE(waitFor(read));
  ASSERT_TRUE(waitFor(otherHeld));
  EXPECT_EQ(otherHeld.error, 0u);
  // The read releases the 4-byte write, and no 8-byte write appears, so the closed handle's data
  // did not reach the player.
  EXPECT_EQ(device->log, (Log{"OUT 0x01 16", "IN 0x82 64", "OUT 0x01 4"}));
  CloseHandle(other);
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

// Saves the status inside the completion routine because the IRP may be gone afterwards. Returning
// STATUS_SUCCESS lets the I/O manager finish and free it, so the test must neither free nor touch
// it again.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
  return STATUS_SUCCESS;
}

TEST_F(ChannelTest, TheMiniportsWatchdogCancelsAHeldWrite) {
  plugScripted();
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  // This command goes out and sets the flag, so the next small write will be held.
  ASSERT_EQ(miniport.write(16), STATUS_SUCCESS);
  UCHAR data[16] = {};
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset{};
  // Built by hand because IoCancelIrp needs the IRP itself.
  PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_WRITE, miniport.device(), data, 16, &offset, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS seen = STATUS_PENDING;
  IoSetCompletionRoutine(irp, signalDone, &seen, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(miniport.device(), irp), STATUS_PENDING);
  EXPECT_EQ(channel().HeldWriteCount(), 1u);
  // TRUE means that a cancel routine was set and has been called. The status is checked at once,
  // without a wait, so the held write must complete inside this call.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(seen, STATUS_CANCELLED);
  EXPECT_EQ(channel().HeldWriteCount(), 0u);
  EXPECT_EQ(device->log, (Log{"OUT 0x01 16"}));
}

TEST_F(ChannelTest, AStopCompletesHeldWritesAndTheChannelWorksAfterTheRestart) {
  plugScripted();
  HANDLE h = open("TAMRRQMu0");
  UCHAR data[16] = {};
  UserTransfer first, second;
  ASSERT_TRUE(startWrite(h, data, 16, first));
  ASSERT_TRUE(startWrite(h, data, 16, second));
  ASSERT_TRUE(waitFor(first));
  EXPECT_EQ(nt::pnp::stopDevice(node), STATUS_SUCCESS);
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // If the flag outlived the stop, the third write below would be held with no read to release it,
  // and its wait would fail.
  EXPECT_FALSE(channel().SmallWriteInFlight());

  ASSERT_EQ(nt::pnp::startDevice(node), STATUS_SUCCESS);
  UserTransfer third;
  // Uses the handle opened before the stop, which must still work after the restart.
  ASSERT_TRUE(startWrite(h, data, 16, third));
  ASSERT_TRUE(waitFor(third));
  EXPECT_EQ(third.error, 0u);
  EXPECT_EQ(device->log.back(), "OUT 0x01 16");
  CloseHandle(h);
}

class ChannelTestXpFirst : public ChannelTest {
 protected:
  ChannelTestXpFirst() : ChannelTest(OsVersion::WinXP) {}
};

// The two rows differ in system, driver and device name, so both drivers are shown to hold a
// second small write and to let it go at removal.
struct RemovalCase {
  OsVersion os;
  const char* driver;
  const char* name;
  DWORD error;  // the 9x family stops the device first; the NT family surprise-removes it
};

class HeldWriteAtRemoval : public ChannelTest, public testing::WithParamInterface<RemovalCase> {
 protected:
  HeldWriteAtRemoval() : ChannelTest(GetParam().os) {}
};

TEST_P(HeldWriteAtRemoval, UnpluggingCompletesItAndTheDeviceGoes) {
  // What the loaded driver itself keeps in pool stays; the device's goes.
  ASSERT_NE(nt::loadDriver(GetParam().driver), nullptr);
  // Counted after the driver has loaded and before the player is plugged, so any difference at the
  // end belongs to the device.
  std::size_t driverBlocks = nt::poolBlocksOutstanding("Wdm ");
  plugScripted();
  HANDLE h = open(GetParam().name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR data[16] = {};
  UserTransfer first, second;
  ASSERT_TRUE(startWrite(h, data, 16, first));
  ASSERT_TRUE(startWrite(h, data, 16, second));
  ASSERT_TRUE(waitFor(first));
  // The handle is still open here. The held write must end without waiting for the close, while
  // the memory is checked after it.
  bus().unplug(0);
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(second.error, GetParam().error);
  EXPECT_EQ(second.bytes, 0u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), driverBlocks) << nt::describePool();
  // The name must be gone with the device, so a new open finds nothing.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(open(GetParam().name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(ByOs, HeldWriteAtRemoval,
                         testing::Values(RemovalCase{OsVersion::Win98, "Tunedrv", "TAMRRQMu0", ERROR_OPERATION_ABORTED},
                                         RemovalCase{OsVersion::WinXP, "VqMscDrv", "TAMRRQMr0", ERROR_ACCESS_DENIED}),
                         [](const testing::TestParamInfo<RemovalCase>& info) {
                           return std::string(machine::osName(info.param.os));
                         });

TEST_F(ChannelTestXpFirst, AnOrderlyRemovalEndsAReadThePlayerNeverAnswersAtOnce) {
  ScriptedConfig config;
  // The player refuses to send data, so the read stays pending until something cancels it.
  config.nakReads = true;
  plugScripted(config);
  HANDLE h = open("TAMRRQMr0");
  UCHAR buffer[64];
  UserTransfer read;
  ASSERT_TRUE(startRead(h, buffer, 64, read));
  // Shows that the read really is pending; otherwise the removal would have nothing to end.
  EXPECT_FALSE(waitFor(read, 50));
  DWORD start = GetTickCount();
  EXPECT_EQ(nt::pnp::removeDevice(node), STATUS_SUCCESS);
  // The removal has to cancel the read itself, as waiting for the player would not end.
  EXPECT_LT(GetTickCount() - start, 100u);
  ASSERT_TRUE(waitFor(read));
  EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(h);
  EXPECT_EQ(nt::irpsOutstanding(), 0u);
}

// --- gates for the miniport's transfers

struct GateCase {
  const char* name;
  ULONG claim, format;
  bool kernel;
  NTSTATUS status;
  ULONG formatAfter;
};

class KernelModeGate : public ChannelTest, public testing::WithParamInterface<GateCase> {};

TEST_P(KernelModeGate, ReadsAreRefusedOnlyForTheKernelCaller) {
  const GateCase& c = GetParam();
  plugScripted();
  HANDLE h = open("TAMRRQMu0");
  setStatus(h, c.claim, c.format);
  NTSTATUS status;
  // Preset so that a refusal has to write 0 here and not merely leave the field alone.
  ULONG_PTR information = 0xdeadbeef;
  if (c.kernel) {
    KernelCaller miniport(kernelName("TAMRRQMu0"));
    ASSERT_TRUE(miniport.opened());
    status = miniport.read(64, &information);
  } else {
    UCHAR buffer[64];
    UserTransfer t;
    ASSERT_TRUE(startRead(h, buffer, 64, t));
    ASSERT_TRUE(waitFor(t));
    // Reduces the Win32 error to a status so that user and kernel rows can share one table.
    status = t.error == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    information = t.bytes;
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(information, NT_SUCCESS(c.status) ? 64u : 0u);
  EXPECT_EQ(formatStatus(), c.formatAfter);
  // A refused transfer must not reach the wire, and a permitted one must.
  EXPECT_EQ(device->log.empty(), !NT_SUCCESS(c.status));
  CloseHandle(h);
}

// The claim is tested before the format status: with both set the kernel caller gets
// STATUS_DEVICE_BUSY and the format status stays 1. Without a claim it gets the media-changed
// status, and that answer resets 1 to 0. User reads pass in both states and leave the value at 1,
// so they can't use up the notice meant for the kernel caller.
INSTANTIATE_TEST_SUITE_P(
    ClaimAndFormat, KernelModeGate,
    testing::Values(GateCase{"KernelWhileClaimed", 1, 0, true, STATUS_DEVICE_BUSY, 0},
                    GateCase{"KernelWhileClaimedAfterAFormat", 1, 1, true, STATUS_DEVICE_BUSY, 1},
                    GateCase{"KernelAfterAFormat", 0, 1, true, playerusb::kStatusMediaChanged, 0},
                    GateCase{"KernelFree", 0, 0, true, STATUS_SUCCESS, 0},
                    GateCase{"UserWhileClaimed", 1, 1, false, STATUS_SUCCESS, 1},
                    GateCase{"UserAfterAFormat", 0, 1, false, STATUS_SUCCESS, 1}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, AfterAFormatOnlyTheFirstKernelTransferFails) {
  plugScripted();
  HANDLE h = open("TAMRRQMu0");
  setStatus(h, 0, 1);
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  // The gate covers writes as well as reads. The refusal clears the format status, so the same
  // write succeeds the second time, and the log holds that one alone.
  EXPECT_EQ(miniport.write(16), playerusb::kStatusMediaChanged);
  EXPECT_EQ(miniport.write(16), STATUS_SUCCESS);
  EXPECT_EQ(device->log, (Log{"OUT 0x01 16"}));
  CloseHandle(h);
}

TEST_F(ChannelTest, AReadIsCappedAtOneBlockAndAnEmptyOneCompletesAtOnce) {
  plugScripted();
  KernelCaller miniport(kernelName("TAMRRQMu0"));
  ULONG_PTR information = 0;
  // Too long a transfer is shortened and still succeeds, so the caller has to look at the byte
  // count: 0x5000 (20480) asked for, 0x4200 (16896) moved.
  EXPECT_EQ(miniport.read(0x5000, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0x4200u);
  EXPECT_EQ(miniport.read(0, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0u);
  // One byte over the limit loses that byte. The log has two entries because the empty read in
  // between did not go to the player.
  EXPECT_EQ(miniport.write(0x4201, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0x4200u);
  EXPECT_EQ(device->log, (Log{"IN 0x82 16896", "OUT 0x01 16896"}));
}

class ChannelTestXp : public ChannelTest {
 protected:
  ChannelTestXp() : ChannelTest(OsVersion::WinXP) {}
};

TEST_F(ChannelTestXp, TheCommandChannelDriverRefusesNoKernelTransfer) {
  plugScripted();
  HANDLE h = open("TAMRRQMr0");
  // The same state as in KernelWhileClaimedAfterAFormat, where the read is refused. Here it goes
  // through and the format status stays 1.
  setStatus(h, 1, 1);
  KernelCaller miniport(kernelName("TAMRRQMr0"));
  ULONG_PTR information = 0;
  EXPECT_EQ(miniport.read(64, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 64u);
  EXPECT_EQ(formatStatus(), 1u);
  EXPECT_EQ(device->log, (Log{"IN 0x82 64"}));
  CloseHandle(h);
}

}  // namespace
}  // namespace drivers_test
