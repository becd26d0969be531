// The connection exports against a fake player: the open family, the DCC
// version, the device queries and their lock, progress and pacing, and the
// library's state per process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "devlib/VqMp3.h"
#include "tests/devlib/fake_player_driver.h"
#include "tests/support/machine_fixture.h"

namespace {

using fake_player::Bytes;
using machine::milliseconds;
using machine::seconds;

// Gives each test one installed player whose packets are answered from the answers field. The
// tests script the player by editing that field between calls, and read back what reached the
// driver from player->transfers and player->record.
class ConnectionTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    fake_player::Install({"TAMRRQMu2"});
    player = fake_player::device("TAMRRQMu2");
    // The firmware keeps the address of answers, not a copy, so an edit made in a test applies
    // from the next packet on.
    player->firmware = fake_player::Firmware(&answers);
  }
  // Several tests end with the driver still open, so the connection is closed here while the
  // machine it runs on still exists. The result is ignored because closing with nothing open just
  // returns 0.
  void TearDown() override {
    VqMp3CloseDriver();
    MachineTest::TearDown();
  }

  // The direction byte of the last NAND packet written.
  UCHAR lastNandDirection() const {
    // Searches from the newest transfer back. Byte 1 of a packet is its command class, 1 for NAND,
    // and byte 2 its direction. With no match the test is failed and 0xFF returned, which none of
    // the callers expects.
    for (auto it = player->transfers.rbegin(); it != player->transfers.rend(); ++it)
      if (it->isWrite && it->bytes.size() >= 3 && it->bytes[1] == 1) return it->bytes[2];
    ADD_FAILURE() << "no NAND packet";
    return 0xFF;
  }

  fake_player::PlayerAnswers answers;
  fake_player::Device* player = nullptr;
};

// Number 2 matches the digit at the end of the installed device name, while number 0 finds no
// device. The blocking opens leave 1 in the first word of the driver's record as a claim; the
// NoBlock ones leave it 0.
TEST_F(ConnectionTest, TheOpenFamilyScansOrTakesTheNumberAndClaimsOrNot) {
  struct Case {
    const char* name;
    int (*open)();
    int result;
    ULONG claim;
  };
  const Case cases[] = {
      {"OpenDriver", [] { return VqMp3OpenDriver(DEVICE_STATUS_PLAYER); }, 1, 1},
      {"OpenDriverEx 2", [] { return VqMp3OpenDriverEx(2, DEVICE_STATUS_PLAYER); }, 1, 1},
      {"OpenDriverEx 0", [] { return VqMp3OpenDriverEx(0, DEVICE_STATUS_PLAYER); }, 0, 0},
      {"OpenDriverNoBlock 2", [] { return VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_PLAYER); }, 1, 0},
      {"OpenDriverNoBlock 0", [] { return VqMp3OpenDriverNoBlock(0, DEVICE_STATUS_PLAYER); }, 0, 0},
      {"OpenDriverNoBlockEx", [] { return VqMp3OpenDriverNoBlockEx(DEVICE_STATUS_PLAYER); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.open(), c.result);
    EXPECT_EQ(player->record[0], c.claim);
    // Closing returns 1 only if the open before it worked, so the expected result is the same as
    // for the open. Each case must also end with the claim at 0, or the next one would start from
    // the wrong state.
    EXPECT_EQ(VqMp3CloseDriver(), c.result);
    EXPECT_EQ(player->record[0], 0u);
  }
}

TEST_F(ConnectionTest, APlayerModeOpenReadsTheDccVersionThatDecidesTheNandDirectionByte) {
  ULONG types[1] = {}, errors[1] = {};
  // The version is the first type-1 entry, 0x100, and neither the type-0 value before it nor the
  // later 0x200. As 0x100 is not above the 0x100 threshold, the NAND packet below goes out with
  // direction 0x00.
  answers.infoTable = {{0, 0x210}, {1, 0x100}, {1, 0x200}};
  ASSERT_EQ(VqMp3OpenDriverEx(2, DEVICE_STATUS_PLAYER), 1);
  EXPECT_TRUE(m().trace().contains("Smartmedia DCC Version: 100"));
  ASSERT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(lastNandDirection(), 0x00);
  ASSERT_EQ(VqMp3CloseDriver(), 1);

  // One above the threshold is enough: with 0x101 the same flash query carries the IN direction,
  // 0x80.
  answers.infoTable = {{1, 0x101}};
  ASSERT_EQ(VqMp3OpenDriverEx(2, DEVICE_STATUS_PLAYER), 1);
  EXPECT_TRUE(m().trace().contains("Smartmedia DCC Version: 101"));
  ASSERT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(lastNandDirection(), 0x80);
  ASSERT_EQ(VqMp3CloseDriver(), 1);

  // Another mode asks nothing and keeps the version.
  const std::size_t writes = player->writes();
  ASSERT_EQ(VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_NO_DATA), 1);
  EXPECT_EQ(player->writes(), writes);
  ASSERT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(lastNandDirection(), 0x80);
  ASSERT_EQ(VqMp3CloseDriver(), 1);

  // An unreadable table is version 0, and the open still stands.
  answers.silent = true;
  m().trace().clear();
  ASSERT_EQ(VqMp3OpenDriverEx(2, DEVICE_STATUS_PLAYER), 1);
  EXPECT_TRUE(m().trace().contains("Smartmedia DCC Version: 0"));
}

// In mode 1 the type-0 value of the info table decides whether the revision is asked for at all:
// 0x100 is not enough, 0x101 is. Where the table, the entry or the revision can't be had, the
// result is 8210. In modes 0 and 2 the id comes from the driver's control call, and a failure
// there gives the fixed value 0x0E8B8210.
TEST_F(ConnectionTest, ChipIdAsksThePlayerInMode1AndTheDriverOtherwise) {
  struct Case {
    const char* name;
    UCHAR mode;
    std::vector<std::pair<ULONG, ULONG>> infoTable;
    bool tableAnswered;
    bool revisionAnswered;
    ULONG revision;
    bool driverFails;
    ULONG chipId;
    bool revisionAsked;
  };
  const Case cases[] = {
      {"table unreadable", 1, {{0, 0x210}}, false, true, 0x8200AB, false, 8210, false},
      {"older chip", 1, {{0, 0x100}}, true, true, 0x8200AB, false, 8210, false},
      {"no type-0 entry", 1, {{1, 0x101}}, true, true, 0x8200AB, false, 8210, false},
      {"8210", 1, {{0, 0x101}}, true, true, 0x8210AB, false, 8210, true},
      {"8200", 1, {{0, 0x101}}, true, true, 0x8200AB, false, 8200, true},
      {"later type-0 entry wins", 1, {{0, 0x100}, {0, 0x300}}, true, true, 0x8200FF, false, 8200, true},
      {"revision unreadable", 1, {{0, 0x101}}, true, false, 0, false, 8210, true},
      {"driver", 0, {}, true, true, 0, false, 0x0C5DE701, false},
      {"driver fails", 0, {}, true, true, 0, true, 0x0E8B8210, false},
      {"mode 2 is the driver's too", 2, {}, true, true, 0, false, 0x0C5DE701, false},
  };
  // An open in this mode sends no packets of its own, so it does not depend on the answers, which
  // are only set up inside the loop.
  ASSERT_EQ(VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_NO_DATA), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.infoTable = c.infoTable;
    answers.unanswered.clear();
    // 0x03 is the info-table opcode and 0x0C the chip-revision one. Muting a single opcode makes
    // just that query fail, which silent could not do as it mutes them all.
    if (!c.tableAnswered) answers.unanswered.push_back(0x03);
    if (!c.revisionAnswered) answers.unanswered.push_back(0x0C);
    answers.chipRevision = c.revision;
    player->failChipId = c.driverFails;
    // The search below must only see packets from this case; a revision query left over from an
    // earlier one would make asked true.
    player->transfers.clear();
    EXPECT_EQ(VqMp3GetChipId(c.mode), c.chipId);
    const bool asked = std::any_of(player->transfers.begin(), player->transfers.end(),
                                   [](auto& t) { return t.isWrite && t.bytes == Bytes{0x0C, 0, 0}; });
    EXPECT_EQ(asked, c.revisionAsked);
  }
}

// Only a missing answer is a failure, with the error set to 1 and the type left as it was. A
// refusal (nonzero status) or an unknown device code still returns success, with type 36.
TEST_F(ConnectionTest, FlashSizesDecodeTheFlashIdOfMedia0) {
  struct Case {
    const char* name;
    bool silent;
    ULONG status;
    UCHAR maker, device;
    ACCESS_DEVICE_STATUS result;
    ULONG type;
    ULONG error;
  };
  const Case cases[] = {
      {"128 MB", false, 0, 0x98, 0x79, ACCESS_DEVICE_SUCCESS, 11, 0},
      {"8 MB by capacity", false, 0, 0x00, 0x02, ACCESS_DEVICE_SUCCESS, 3, 0},
      {"unknown device", false, 0, 0xEC, 0x11, ACCESS_DEVICE_SUCCESS, 36, 0},
      {"refused", false, 1, 0x98, 0x79, ACCESS_DEVICE_SUCCESS, 36, 0},
      {"no answer", true, 0, 0x98, 0x79, ACCESS_DEVICE_FAILURE, 0xdeadbeef, 1},
  };
  ASSERT_EQ(VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_NO_DATA), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.silent = c.silent;
    answers.flashIdStatus = c.status;
    answers.maker = c.maker;
    answers.deviceCode = c.device;
    // Both arrays have a second element so that the checks at the end of the loop can show that
    // only index 0, media 0, is written.
    ULONG types[2] = {0xdeadbeef, 0xdeadbeef}, errors[2] = {0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(VqMp3GetFlashSizes(types, errors), c.result);
    EXPECT_EQ(types[0], c.type);
    EXPECT_EQ(errors[0], c.error);
    EXPECT_EQ(types[1], 0xdeadbeefu);
    EXPECT_EQ(errors[1], 0xdeadbeefu);
  }
}

TEST_F(ConnectionTest, PowerStatusAndDeviceVersion) {
  ASSERT_EQ(VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_NO_DATA), 1);
  ULONG power = 0xdeadbeef;
  answers.powerStatus = 1;
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(power, 1u);
  answers.silent = true;
  // Put back so that the check after the failing call proves the output was not written, rather
  // than finding the 1 from the call before.
  power = 0xdeadbeef;
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILURE);
  EXPECT_EQ(power, 0xdeadbeefu);

  ULONG version = 0;
  EXPECT_EQ(VqMp3GetDeviceVersion(&version), 1);
  EXPECT_EQ(version, 0x100u);
  player->failDeviceVersion = true;
  EXPECT_EQ(VqMp3GetDeviceVersion(&version), 0);
}

// Every query must return its own failure value when no device is open, and must not depend on an
// open having set up the lock or break once a close has run.
TEST_F(ConnectionTest, TheLockOutlivesOpensSoQueriesWithoutADeviceSimplyFail) {
  _USER_DATA record{};
  ULONG value = 0, types[1], errors[1];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a close" : "before any open");
    EXPECT_EQ(VqMp3GetStatus(&record), 0);
    EXPECT_EQ(VqMp3SetStatus(&record), 0);
    EXPECT_EQ(VqMp3GetDeviceStatus(), DEVICE_STATUS_FAILED);
    EXPECT_EQ(VqMp3GetChipId(0), 0x0E8B8210u);
    EXPECT_EQ(VqMp3GetPowerStatus(&value), ACCESS_DEVICE_FAILURE);
    EXPECT_EQ(VqMp3GetDeviceVersion(&value), 0);
    EXPECT_EQ(VqMp3GetFlashSizes(types, errors), ACCESS_DEVICE_FAILURE);
    EXPECT_EQ(VqMp3CloseDriver(), 0);
    // The open and close come at the end of the round, so round 0 queries before any open and
    // round 1 after a close.
    ASSERT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
    ASSERT_EQ(VqMp3CloseDriver(), 1);
  }
}

TEST_F(ConnectionTest, LockedQueriesWaitForEachOtherButProgressNeverWaits) {
  ASSERT_EQ(VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_NO_DATA), 1);
  answers.silent = true;  // the power query holds the lock for its whole second
  machine::Time statusAt = 0, progressAt = 0;
  // The poller gets to its calls while this thread waits inside the power query. Progress takes no
  // lock and returns at once; the device status waits until the power query gives up after one
  // second.
  machine::Thread& other = m().startThread(m().rootProcess(), "poller", [&]() -> std::uint32_t {
    double percentage;
    VqMp3GetProgress(&percentage, nullptr);
    progressAt = m().now();
    VqMp3GetDeviceStatus();
    statusAt = m().now();
    return 0;
  });
  const machine::Time start = m().now();
  ULONG power;
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILURE);
  // The poller writes to locals of this test by reference, so it must have ended before the two
  // times are read and before the test returns.
  m().waitOne(other, std::nullopt, "poller");
  EXPECT_EQ(progressAt - start, 0u);
  EXPECT_EQ(statusAt - start, seconds(1));
}

// A SetPhase value of 0 resets the percentage; any other value is added, as SetProgress does. The
// sum is capped at 100 but has no floor: 60 + 60 gives 100, and 12.5 - 20 gives -7.5. The next
// step adds 250 to that, 242.5, and is capped again.
TEST_F(ConnectionTest, SetPhaseResetsOrAddsUpToTheLimit) {
  // The phase field is ignored for Progress steps; phaseAfter then shows that the phase was kept.
  struct Step {
    enum { Phase, Progress } call;
    ULONG phase;
    double value;
    double percentage;
    ULONG phaseAfter;
  };
  const Step steps[] = {
      {Step::Phase, 5, 0.0, 0.0, 5},     {Step::Phase, 5, 60.0, 60.0, 5},  {Step::Phase, 5, 60.0, 100.0, 5},
      {Step::Progress, 0, 0.0, 100.0, 5}, {Step::Progress, 0, -30.0, 70.0, 5}, {Step::Phase, 7, 0.0, 0.0, 7},
      {Step::Progress, 0, 12.5, 12.5, 7}, {Step::Phase, 8, -20.0, -7.5, 8}, {Step::Progress, 0, 250.0, 100.0, 8},
  };
  double percentage = -1;
  ULONG phase = 99;
  EXPECT_EQ(VqMp3GetProgress(&percentage, &phase), 1);
  EXPECT_EQ(percentage, 0.0);
  EXPECT_EQ(phase, 0u);
  for (const Step& s : steps) {
    EXPECT_EQ(s.call == Step::Phase ? VqMp3SetPhase(s.phase, s.value, nullptr) : VqMp3SetProgress(s.value), 1);
    EXPECT_EQ(VqMp3GetProgress(&percentage, &phase), 1);
    EXPECT_EQ(percentage, s.percentage);
    EXPECT_EQ(phase, s.phaseAfter);
  }
  // Either output may be null, which the pollers in the tests around this one rely on.
  EXPECT_EQ(VqMp3GetProgress(nullptr, nullptr), 1);
}

TEST_F(ConnectionTest, APhaseChangeWaitsForTheDisplaysNextPollOrTwoSeconds) {
  // Auto-reset, so one signal releases one wait and does not linger for the next phase change.
  HANDLE pacing = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  machine::Time start = m().now();
  SetEvent(pacing);  // a poll before the change does not count
  EXPECT_EQ(VqMp3SetPhase(3, 0.0, pacing), 1);
  // With nobody polling, the wait runs its full two seconds, and SetPhase still reports 1.
  EXPECT_EQ(m().now() - start, seconds(2));

  // A poller every 300 ms that signals after each poll.
  bool stop = false;
  std::vector<ULONG> seen;
  // With polls at 300 and 600 ms, the first change returns at 300 ms, after phase 4 has been seen.
  // The sleep moves the time to 400 ms, so the second change has only 200 ms to wait for the next
  // poll.
  machine::Thread& poller = m().startThread(m().rootProcess(), "progress", [&]() -> std::uint32_t {
    while (!stop) {
      Sleep(300);
      ULONG phase;
      VqMp3GetProgress(nullptr, &phase);
      seen.push_back(phase);
      SetEvent(pacing);
    }
    return 0;
  });
  start = m().now();
  EXPECT_EQ(VqMp3SetPhase(4, 0.0, pacing), 1);
  EXPECT_EQ(m().now() - start, milliseconds(300));
  EXPECT_EQ(seen, std::vector<ULONG>{4});
  Sleep(100);
  start = m().now();
  EXPECT_EQ(VqMp3SetPhase(5, 0.0, pacing), 1);
  EXPECT_EQ(m().now() - start, milliseconds(200));
  EXPECT_EQ(seen.back(), 5u);
  stop = true;
  // The poller may be in its sleep when stop is set and will then signal the event once more, so
  // the handle may only be closed after the thread has ended.
  m().waitOne(poller, std::nullopt, "progress");
  CloseHandle(pacing);
}

TEST_F(ConnectionTest, TwoProcessesDoNotShareTheLibrary) {
  ASSERT_EQ(VqMp3OpenDriverEx(2, DEVICE_STATUS_PLAYER), 1);
  VqMp3SetPhase(5, 40.0, nullptr);

  // The starting values are ones that no call is expected to give, so a field that the other
  // process never filled in fails its check.
  struct Seen {
    double percentage = -1;
    ULONG phase = 99;
    int writeWithoutOpen = -1, secondOpen = -1, ownOpen = -1, close = -1;
  } seen;
  machine::Process& other = m().startProcess("vqmp3format.exe", "E:", [&](const std::string&) -> std::uint32_t {
    VqMp3GetProgress(&seen.percentage, &seen.phase);
    UCHAR packet[3] = {0x0A, 0, 0};
    // This process has a connection at this point, yet the write must return 0, because the other
    // process has not opened one itself.
    seen.writeWithoutOpen = VqMp3DDWrite(packet, 3);
    seen.ownOpen = VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_PLAYER);
    // Within a single process a second open is refused while the first one stands.
    seen.secondOpen = VqMp3OpenDriverNoBlock(2, DEVICE_STATUS_PLAYER);
    VqMp3SetPhase(9, 10.0, nullptr);
    seen.close = VqMp3CloseDriver();
    return 0;
  });
  m().waitOne(other, std::nullopt, "other program");
  EXPECT_EQ(seen.percentage, 0.0);
  EXPECT_EQ(seen.phase, 0u);
  EXPECT_EQ(seen.writeWithoutOpen, 0);
  EXPECT_EQ(seen.ownOpen, 1);
  EXPECT_EQ(seen.secondOpen, 0);
  EXPECT_EQ(seen.close, 1);

  // The other program's close released the claim, as a close does; this
  // process's own connection and progress stand.
  EXPECT_EQ(player->record[0], 0u);
  double percentage;
  ULONG phase;
  VqMp3GetProgress(&percentage, &phase);
  EXPECT_EQ(percentage, 40.0);
  EXPECT_EQ(phase, 5u);
  ULONG power = 0xdeadbeef;
  // An answered query proves that the connection opened at the top still works after the other
  // process has closed its own.
  EXPECT_EQ(VqMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(power, 0u);
}

}  // namespace
