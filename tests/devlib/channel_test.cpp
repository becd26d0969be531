// The device channel against a fake player driver: read lengths, time-outs
// and cancellation, device names, the claim record and the I/O controls.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "devlib/VqMp3.h"
#include "tests/devlib/fake_player_driver.h"
#include "tests/support/machine_fixture.h"

namespace {

using fake_player::Bytes;
using machine::milliseconds;
using machine::OsVersion;
using machine::seconds;

// Drives the channel functions against a fake driver on a simulated machine, so time-outs are
// measured on the machine's clock. SetUp installs the devices that names() lists and keeps the
// first as player; a test then opens the channel, queues answers or failures on player, and
// compares results, last errors and the calls the driver saw. The channel functions take no
// handle: they share one open connection, so a second open needs a close first. Derived fixtures
// override names() to change what an open can find.
class ChannelTest : public testing_support::MachineTest {
 protected:
  // The base class comes first because the fake driver is installed on its machine. names() is
  // virtual and is called here rather than in a constructor, where a derived fixture's override
  // would not yet apply.
  void SetUp() override {
    MachineTest::SetUp();
    fake_player::Install(names());
    player = fake_player::device(names().front());
  }
  // Closes before the machine goes, so a connection left open by a test cannot make the next
  // test's open fail as busy. The result is ignored because some tests have already closed.
  void TearDown() override {
    VqMp3DDCloseDriver();
    MachineTest::TearDown();
  }
  virtual std::vector<std::string> names() { return {"TAMRRQMu0"}; }

  static Bytes pattern(std::size_t n, UCHAR first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
  }

  fake_player::Device* player = nullptr;
};

// A read asks the driver for its length rounded up to a multiple of 64, so 65 becomes 128. Success
// depends on getting all that was asked for: 63 bytes fail a read of 3, although the 3 wanted
// bytes are among them.
struct ReadCase {
  ULONG length;
  ULONG asked;  // what the driver is asked for
  ULONG sent;   // what the player sends
  int result;
};

TEST_F(ChannelTest, ReadsAskForWhole64ByteUnitsAndHandBackOnlyTheLength) {
  const ReadCase cases[] = {
      {3, 64, 64, 1},     {63, 64, 64, 1},     {64, 64, 64, 1},       {65, 128, 128, 1},
      {128, 128, 128, 1}, {576, 576, 576, 1},  {4095, 4096, 4096, 1}, {3, 64, 63, 0},
      {64, 64, 3, 0},     {4095, 4096, 4095, 0}, {0x4200, 0x4200, 0x4200, 1},
  };
  ASSERT_TRUE(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER));
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", sent " << c.sent);
    player->answer(pattern(c.sent, static_cast<UCHAR>(c.length)));
    // The 16 bytes after the length are a guard: the rounded-up remainder of a transfer must not
    // spill into the caller's memory.
    Bytes buffer(c.length + 16, 0xEE);
    EXPECT_EQ(VqMp3DDRead(buffer.data(), c.length), c.result);
    EXPECT_EQ(player->lastRead().length, c.asked);
    if (c.result) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), pattern(c.length, static_cast<UCHAR>(c.length)));
    }
    EXPECT_EQ(Bytes(buffer.end() - 16, buffer.end()), Bytes(16, 0xEE)) << "written past the length";
  }
}

TEST_F(ChannelTest, TransfersTheDriversCannotCarryAreRefusedWithoutReachingThem) {
  // Reads past 4,096 bytes must be a multiple of 64: 4,097 and 4,159 are refused while 4,160
  // passes below. 0x4240 is a multiple too, but lies above the limit of 0x4200 that writes share.
  const ULONG refusedReads[] = {4097, 4159, 0x4240};
  const ULONG refusedWrites[] = {0x4201, 0x10000};
  ASSERT_TRUE(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER));
  Bytes buffer(0x10000);
  for (ULONG length : refusedReads) {
    // A marker value, so that an error code left from an earlier call cannot satisfy the check.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(VqMp3DDRead(buffer.data(), length), 0) << length;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  for (ULONG length : refusedWrites) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(VqMp3DDWrite(buffer.data(), length), 0) << length;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(player->transfers.empty());
  EXPECT_EQ(VqMp3DDWrite(buffer.data(), 0x4200), 1);
  player->answer(Bytes(4160, 1));
  EXPECT_EQ(VqMp3DDRead(buffer.data(), 4160), 1);  // a whole multiple needs no bounce buffer
}

TEST_F(ChannelTest, TransfersWithoutAnOpenDeviceFail) {
  UCHAR data[64] = {};
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDWrite(data, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDRead(data, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ChannelTest, APlayerThatNeverAnswersFailsAfterOneSecondAndTheNextReadIsJudgedByItsOwn) {
  ASSERT_TRUE(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER));
  UCHAR packet[3] = {0x03, 0, 0};
  ASSERT_EQ(VqMp3DDWrite(packet, 3), 1);
  Bytes buffer(64, 0xEE);
  const machine::Time start = m().now();
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDRead(buffer.data(), 3), 0);
  EXPECT_EQ(m().now() - start, seconds(1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  // A read still pending here would take the answer queued below, and the next read would get
  // nothing.
  EXPECT_TRUE(player->pendingReads.empty()) << "the read was cancelled";
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), Bytes(3, 0xEE));

  player->answer(pattern(64, 7));
  EXPECT_EQ(VqMp3DDRead(buffer.data(), 3), 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), pattern(3, 7));
}

TEST_F(ChannelTest, ALateCompletionOfAKeptReadDecidesNothingAndFillsNoCallersBuffer) {
  // The driver now keeps a cancelled read pending, so a failed read takes two seconds: one for the
  // time-out and one waiting for the cancelled read to end.
  player->honoursCancel = false;
  ASSERT_TRUE(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER));
  Bytes first(64, 0xEE), second(64, 0xEE), third(64, 0xEE);
  machine::Time start = m().now();
  EXPECT_EQ(VqMp3DDRead(first.data(), 3), 0);
  // The time-out, then the bounded wait for the cancelled read's own end.
  EXPECT_EQ(m().now() - start, seconds(2));
  ASSERT_EQ(player->pendingReads.size(), 1u);

  // The player's answer reaches the kept read while the next one waits.
  m().postAfter(milliseconds(100), [this] { player->answer(pattern(64, 1)); });
  start = m().now();
  // The answer that arrives after 100 ms goes to the older, kept read, so this one runs out of
  // time as well. Neither caller's buffer may change, since a late completion could otherwise
  // write into memory the caller has already reused.
  EXPECT_EQ(VqMp3DDRead(second.data(), 3), 0);
  EXPECT_EQ(m().now() - start, seconds(2));
  EXPECT_EQ(first, Bytes(64, 0xEE));
  EXPECT_EQ(second, Bytes(64, 0xEE));

  // Both kept reads are done with: the next answer is the next read's.
  player->honoursCancel = true;
  player->answer(Bytes(64, 0));  // the second kept read takes this one
  player->answer(pattern(64, 9));
  EXPECT_EQ(VqMp3DDRead(third.data(), 3), 1);
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 3), pattern(3, 9));
}

TEST_F(ChannelTest, AnEarlyWakeUpDoesNotEndTheWait) {
  ASSERT_TRUE(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER));
  machine::Thread* self = machine::Thread::current();
  int apcs = 0;
  // Queues an APC to the reading thread after the given delay, which wakes an alertable wait
  // early. The thread is captured here because the posted function need not run on it.
  auto wakeAt = [&](machine::Time when) {
    m().postAfter(when, [&, self] { m().queueApc(*self, [&] { ++apcs; }); });
  };
  Bytes buffer(64);

  wakeAt(milliseconds(100));
  m().postAfter(milliseconds(500), [this] { player->answer(pattern(64, 3)); });
  machine::Time start = m().now();
  EXPECT_EQ(VqMp3DDRead(buffer.data(), 64), 1);
  EXPECT_EQ(m().now() - start, milliseconds(500));
  EXPECT_EQ(buffer, pattern(64, 3));

  // No answer comes this time. The wake-up at 100 ms must not restart the time-out, or the read
  // would end after 1.1 seconds instead of 1.
  wakeAt(milliseconds(100));
  start = m().now();
  EXPECT_EQ(VqMp3DDRead(buffer.data(), 64), 0);
  EXPECT_EQ(m().now() - start, seconds(1));
  EXPECT_EQ(apcs, 2);
}

class DeviceNameTest : public ChannelTest {
 protected:
  std::vector<std::string> names() override { return {"TAMRRQMu0", "TAMRRQMr0", "VqMp3RecDevice0"}; }
};

TEST_F(DeviceNameTest, PlayerModeNameFollowsTheSystemAndRecoveryModeHasItsOwn) {
  struct Case {
    OsVersion os;
    DEVICE_STATUS mode;
    const char* opened;
  };
  // Windows 95 and 98 use the 'u' name and the other systems the 'r' name. Modes other than
  // recovery, here no data and failed, take the player-mode name.
  const Case cases[] = {
      {OsVersion::Win95, DEVICE_STATUS_PLAYER, "TAMRRQMu0"},       {OsVersion::Win98, DEVICE_STATUS_PLAYER, "TAMRRQMu0"},
      {OsVersion::WinMe, DEVICE_STATUS_PLAYER, "TAMRRQMr0"},       {OsVersion::Nt4, DEVICE_STATUS_PLAYER, "TAMRRQMr0"},
      {OsVersion::Win2000, DEVICE_STATUS_PLAYER, "TAMRRQMr0"},     {OsVersion::WinXP, DEVICE_STATUS_PLAYER, "TAMRRQMr0"},
      {OsVersion::Win98, DEVICE_STATUS_RECOVERY, "VqMp3RecDevice0"}, {OsVersion::WinXP, DEVICE_STATUS_RECOVERY, "VqMp3RecDevice0"},
      {OsVersion::Win98, DEVICE_STATUS_NO_DATA, "TAMRRQMu0"},      {OsVersion::WinXP, DEVICE_STATUS_FAILED, "TAMRRQMr0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << machine::osName(c.os) << " mode " << c.mode);
    m().setOs(c.os);
    // The word doubles as the failure label; its first letter turns scanning on for "scan" and off
    // for "given".
    for (const char* scan : {"given", "scan"}) {
      const int before = fake_player::device(c.opened)->creates;
      ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, scan[0] == 's', c.mode), 1) << scan;
      EXPECT_EQ(fake_player::device(c.opened)->creates, before + 1) << scan;
      EXPECT_EQ(VqMp3DDCloseDriver(), 1);
    }
  }
}

// The devices are listed out of order, so taking the first one installed would give 7 instead of
// 3. Number -1 is below 3 but outside the scan's range, and can be opened when given explicitly.
class ScanTest : public ChannelTest {
 protected:
  std::vector<std::string> names() override { return {"TAMRRQMu7", "TAMRRQMu3", "TAMRRQMu-1", "TAMRRQMu99"}; }
};

TEST_F(ScanTest, AScanTakesTheLowestNumberAndAGivenNumberOnlyThatOne) {
  struct Case {
    CHAR number;
    UCHAR scan;
    const char* opened;  // null: the open fails
  };
  const Case cases[] = {
      {0, 1, "TAMRRQMu3"}, {7, 1, "TAMRRQMu3"}, {7, 0, "TAMRRQMu7"}, {3, 0, "TAMRRQMu3"},
      {-1, 0, "TAMRRQMu-1"}, {99, 0, "TAMRRQMu99"}, {5, 0, nullptr}, {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "number " << int{c.number} << " scan " << int{c.scan});
    SetLastError(0xdeadbeef);
    // A null name means that the open must fail, so there is no device whose count could be read.
    const int before = c.opened ? fake_player::device(c.opened)->creates : 0;
    const int opened = VqMp3DDOpenDriverNoBlock(c.number, c.scan, DEVICE_STATUS_PLAYER);
    if (!c.opened) {
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      continue;
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(fake_player::device(c.opened)->creates, before + 1);
    EXPECT_EQ(VqMp3DDCloseDriver(), 1);
  }
}

class NoDeviceTest : public ChannelTest {
 protected:
  std::vector<std::string> names() override { return {"TAMRRQMu100"}; }
};

TEST_F(NoDeviceTest, AScanFindsNothingAbove99) {
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDOpenDriver(0, 1, DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Device 100 exists, but the scan must stop before trying it.
  EXPECT_EQ(player->creates, 0);
}

TEST_F(ChannelTest, ABlockingOpenClaimsTheDeviceAndCloseReleasesTheClaimOnly) {
  player->record[1] = 1;
  player->record[2] = 0;
  ASSERT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 1);
  // Nonzero in all fields, so that a field the call leaves unfilled cannot pass for a 0 or 1 from
  // the device.
  _USER_DATA record{9, 9, 9, 9};
  ASSERT_EQ(VqMp3DDGetStatus(&record), 1);
  EXPECT_EQ(record.claimFlag, 1u);
  EXPECT_EQ(record.formatStatus, 0u);
  EXPECT_EQ(record.removalAllowed, 1u);

  // Set after the open has cleared it, to show that closing resets the claim in record[0] and
  // carries the other two fields over.
  player->record[1] = 1;  // as a logical format leaves it
  EXPECT_EQ(VqMp3DDCloseDriver(), 1);
  EXPECT_EQ(player->record[0], 0u);
  EXPECT_EQ(player->record[1], 1u);
  EXPECT_EQ(player->record[2], 1u);
}

TEST_F(ChannelTest, ANonBlockingOpenWritesNothingYetItsCloseClearsAnotherHoldersClaim) {
  player->record[0] = 1;  // claimed by another holder
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  EXPECT_EQ(player->setStatusCalls, 0);
  // Close goes by the claim it finds in the device's record, not by whether this open made it. The
  // second round finds the claim already 0, so it adds no write.
  EXPECT_EQ(VqMp3DDCloseDriver(), 1);
  EXPECT_EQ(player->setStatusCalls, 1);
  EXPECT_EQ(player->record[0], 0u);

  // Nothing to release: nothing is written.
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  EXPECT_EQ(VqMp3DDCloseDriver(), 1);
  EXPECT_EQ(player->setStatusCalls, 1);
}

TEST_F(ChannelTest, ABlockingOpenWhoseClaimFailsClosesWhatItOpened) {
  player->failSetStatus = true;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The failed write shows that the handle was closed again; otherwise the next open would be
  // refused as busy.
  UCHAR data[3] = {};
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDWrite(data, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  player->failSetStatus = false;
  EXPECT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 1);
  EXPECT_EQ(player->creates, 2);
}

TEST_F(ChannelTest, AnOpenWithoutItsBounceBufferReleasesTheHandleAndClaimsNothing) {
  // The failure shows the order of an open: the device is created first, then the bounce buffer,
  // and the claim comes last. So creates is 1 while setStatusCalls stays 0, and there is no claim
  // to undo.
  m().faults().arm("VirtualAlloc", machine::FaultPlan{0, 0, true, 0});
  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(player->creates, 1);
  EXPECT_EQ(player->setStatusCalls, 0);
  UCHAR data[3] = {};
  EXPECT_EQ(VqMp3DDWrite(data, 3), 0);
  m().faults().disarm("VirtualAlloc");
  EXPECT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 1);
}

TEST_F(ChannelTest, OpeningWhileOpenIsRefusedAndKeepsTheConnection) {
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  SetLastError(0xdeadbeef);
  // The refusal comes before any device is created or claimed, and the first connection must still
  // carry a write afterwards.
  EXPECT_EQ(VqMp3DDOpenDriver(0, 0, DEVICE_STATUS_PLAYER), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_EQ(player->creates, 1);
  EXPECT_EQ(player->record[0], 0u) << "the refused open claimed nothing";
  UCHAR data[3] = {};
  EXPECT_EQ(VqMp3DDWrite(data, 3), 1);
}

TEST_F(ChannelTest, RecordWritesStartFromAZeroedRecordAndWriteNothingWhenTheReadFails) {
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  player->record[2] = 0;
  // Setting the format status also sets the claim in record[0], although this non-blocking open
  // made none.
  EXPECT_EQ(VqMp3DDSetFormatStatus(1), 1);
  EXPECT_EQ(player->record[0], 1u);
  EXPECT_EQ(player->record[1], 1u);
  EXPECT_EQ(player->record[2], 0u);

  player->failGetStatus = true;
  const int calls = player->setStatusCalls;
  // The record is read before it is written. When that read fails nothing is written, so the close
  // below succeeds but leaves the claim at 1.
  EXPECT_EQ(VqMp3DDSetFormatStatus(0), 0);
  EXPECT_EQ(player->setStatusCalls, calls);
  EXPECT_EQ(VqMp3DDCloseDriver(), 1);  // the handle still goes
  EXPECT_EQ(player->setStatusCalls, calls);
  EXPECT_EQ(player->record[0], 1u);

  SetLastError(0xdeadbeef);
  EXPECT_EQ(VqMp3DDCloseDriver(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ChannelTest, DeviceStatusAnswersByTheDriversReply) {
  struct Case {
    bool fail;
    std::optional<ULONG> value;
    ULONG status;
  };
  // A failed request gives 0 and a reply without a value gives 3. A value of 1 stays 1, and other
  // values, here 0 and 5, give 2.
  const Case cases[] = {{true, 1, 0}, {false, std::nullopt, 3}, {false, 1, 1}, {false, 0, 2}, {false, 5, 2}};
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  for (const Case& c : cases) {
    player->failDeviceStatus = c.fail;
    player->deviceStatus = c.value;
    EXPECT_EQ(VqMp3DDGetDeviceStatus(), c.status);
    EXPECT_EQ(VqMp3GetDeviceStatus(), static_cast<DEVICE_STATUS>(c.status));
  }
}

TEST_F(ChannelTest, ChipIdAndDeviceVersionControls) {
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  EXPECT_EQ(VqMp3DDGetChipId(), 0x0C5DE701u);
  player->failChipId = true;
  // A failed request returns a fixed number in place of the chip id, as there is no separate
  // success result to test.
  EXPECT_EQ(VqMp3DDGetChipId(), 0x0E8B8210u);

  ULONG version = 0xdeadbeef;
  EXPECT_EQ(VqMp3DDGetDeviceVersion(&version), 1);
  EXPECT_EQ(version, 0x0100u);
  player->failDeviceVersion = true;
  // Reset so that the check below can tell that a failed request leaves the caller's variable
  // alone.
  version = 0xdeadbeef;
  EXPECT_EQ(VqMp3DDGetDeviceVersion(&version), 0);
  EXPECT_EQ(version, 0xdeadbeefu);
}

TEST_F(ChannelTest, ReconfigureTriesElevenTimesAQuarterSecondApart) {
  // A quarter second passes before each try, the first included, and none after the last. 3
  // refusals therefore take 4 tries and 4 x 250 = 1,000 ms. With 10 refusals the eleventh and last
  // try succeeds after 2,750 ms; with 11 or more the call gives up at the same moment.
  struct Case {
    int refusals;
    int result;
    std::size_t tries;
    machine::Time took;
  };
  const Case cases[] = {{0, 1, 1, milliseconds(250)}, {3, 1, 4, milliseconds(1000)},
                        {10, 1, 11, milliseconds(2750)}, {11, 0, 11, milliseconds(2750)},
                        {100, 0, 11, milliseconds(2750)}};
  ASSERT_EQ(VqMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_PLAYER), 1);
  for (const Case& c : cases) {
    player->reconfigureFailures = c.refusals;
    player->reconfigureTimes.clear();
    const machine::Time start = m().now();
    EXPECT_EQ(VqMp3DDReconfigure(), c.result) << c.refusals;
    EXPECT_EQ(player->reconfigureTimes.size(), c.tries) << c.refusals;
    EXPECT_EQ(m().now() - start, c.took) << c.refusals;
    ASSERT_FALSE(player->reconfigureTimes.empty());
    EXPECT_EQ(player->reconfigureTimes.front() - start, milliseconds(250));
  }
}

}  // namespace
