// Lock, unlock, dismount and eject of the player's volume: VWIN32's 440Dh
// sequences on Windows Me, the volume handle's controls on Windows XP.
#include "utilities/common/volume.h"

#include "tests/utilities/player_disk.h"

namespace utilities_test {
namespace {

// The number is the letter's place in the alphabet from 1, and 0 means no drive. The refused
// characters include the direct neighbours of both letter ranges, '@', '[', '`' and '{', and C5h,
// which is 'E' with the top bit set.
TEST(DriveNumber, OnlyLettersOfEitherCaseAreDrives) {
  const struct {
    CHAR letter;
    BYTE number;
  } cases[] = {{'A', 1}, {'a', 1}, {'E', 5}, {'e', 5}, {'Z', 26}, {'z', 26},
               {'@', 0}, {'[', 0}, {'`', 0}, {'{', 0}, {'1', 0}, {0, 0}, {static_cast<CHAR>(0xC5), 0}};
  for (const auto& c : cases) EXPECT_EQ(DriveNumberOfLetter(c.letter), c.number) << int(c.letter);
}

// Fixture for the VWIN32 sequences. disk_ is made in SetUp but attached by the test, so that a
// test can first make it fixed or let its eject fail. vwin32() opens its handle on first use and
// TearDown closes it.
class MeVolume : public PlayerMachine {
 protected:
  MeVolume() : PlayerMachine(OsVersion::WinMe) {}
  void SetUp() override {
    PlayerMachine::SetUp();
    disk_ = target();
  }
  void TearDown() override {
    if (vwin32_ != INVALID_HANDLE_VALUE) CloseHandle(vwin32_);
    PlayerMachine::TearDown();
  }
  HANDLE vwin32() {
    if (vwin32_ == INVALID_HANDLE_VALUE) vwin32_ = OpenVwin32();
    return vwin32_;
  }
  // Minor code 48h on E: (5): operation 0 lock, 1 unlock, 2 status. The
  // pending count, or -1 with the carry set.
  int mediaLock(BYTE operation) {
    BYTE block[2] = {operation, 0};
    DIOC_REGISTERS r{};
    r.reg_EAX = 0x440D;
    // CH holds category 08h and CL the minor code 48h.
    r.reg_ECX = 0x0848;
    r.reg_EBX = 5;
    r.reg_EDX = PtrToUlong(block);
    DWORD returned = 0;
    // DeviceIoControl returning TRUE says that the request reached VWIN32; whether the DOS
    // function worked is in the carry flag, so the two are checked apart.
    EXPECT_TRUE(DeviceIoControl(vwin32(), VWIN32_DIOC_DOS_IOCTL, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    return (r.reg_Flags & CARRY_FLAG) ? -1 : block[1];
  }

  std::shared_ptr<PlayerTarget> disk_;
  HANDLE vwin32_ = INVALID_HANDLE_VALUE;
};

TEST_F(MeVolume, AFreeVolumeIsLockedAndGivenBackByEitherCase) {
  attach(disk_, 'E');
  for (CHAR letter : {'E', 'e'}) {
    EXPECT_TRUE(DismountVolume9x(letter, FALSE));
    // The logical lock went back before the return.
    EXPECT_FALSE(UnlockLogicalVolume9x(vwin32(), 5));
  }
  EXPECT_TRUE(disk_->sent(0x1B).empty());
}

TEST_F(MeVolume, AnOpenFileMakesTheVolumeBusyAndNothingElseIsSent) {
  attach(disk_, 'E');
  ASSERT_EQ(mediaLock(0), 1);
  // The file stays open as long as this variable lives, so it must outlast the dismount.
  auto file = win32::volumes::holdFileOn('E');
  EXPECT_FALSE(DismountVolume9x('E', TRUE));
  EXPECT_TRUE(trace().contains("Volume is in use by another application"));
  EXPECT_EQ(mediaLock(2), 1);  // the media lock is still there
  EXPECT_TRUE(disk_->sent(0x1B).empty());
}

TEST_F(MeVolume, EveryPendingMediaLockIsReleased) {
  attach(disk_, 'E');
  ASSERT_EQ(mediaLock(0), 1);
  // Locks are counted, so one unlock would leave one pending; the dismount has to repeat it until
  // the count is 0.
  ASSERT_EQ(mediaLock(0), 2);
  EXPECT_TRUE(DismountVolume9x('E', FALSE));
  EXPECT_EQ(mediaLock(2), 0);
  auto removal = disk_->sent(0x1E);
  ASSERT_FALSE(removal.empty());
  EXPECT_EQ(removal.back()[4], 0);  // removal allowed again
}

TEST_F(MeVolume, AFixedDiskKeepsNoMediaLocksAndFails) {
  disk_->removable = false;
  attach(disk_, 'E');
  EXPECT_FALSE(UnlockRemovableMedia9x(vwin32(), 5));
  // The media step fails, so the eject is not sent, yet no logical lock is left behind, as the
  // last check shows.
  EXPECT_FALSE(DismountVolume9x('E', TRUE));
  EXPECT_TRUE(trace().contains("Could not unlock media from drive "));
  EXPECT_TRUE(disk_->sent(0x1B).empty());
  EXPECT_FALSE(UnlockLogicalVolume9x(vwin32(), 5));
}

TEST_F(MeVolume, EjectTakesTheMediaOut) {
  attach(disk_, 'E');
  EXPECT_TRUE(DismountVolume9x('E', TRUE));
  auto eject = disk_->sent(0x1B);
  ASSERT_EQ(eject.size(), 1u);
  EXPECT_EQ(eject[0][4], 0x02);  // LoEj, stop
  EXPECT_FALSE(disk_->mediaIn);
}

TEST_F(MeVolume, AFailedEjectStillUnlocksTheVolume) {
  disk_->failEject = true;
  attach(disk_, 'E');
  // Here a failed eject makes the result FALSE; DismountVolumeNt, tested below, returns TRUE in
  // the same case.
  EXPECT_FALSE(DismountVolume9x('E', TRUE));
  EXPECT_TRUE(trace().contains("Could not eject media from drive"));
  EXPECT_FALSE(UnlockLogicalVolume9x(vwin32(), 5));
  EXPECT_TRUE(disk_->mediaIn);
}

TEST_F(MeVolume, TheLogicalLockStepsAnswerWhatVwin32Says) {
  attach(disk_, 'E');
  EXPECT_TRUE(LockLogicalVolume9x(vwin32(), 5, 0, 0));
  EXPECT_TRUE(UnlockLogicalVolume9x(vwin32(), 5));
  EXPECT_FALSE(UnlockLogicalVolume9x(vwin32(), 5));  // both categories refuse
  EXPECT_FALSE(LockLogicalVolume9x(vwin32(), 7, 0, 0));  // G: holds no volume
  EXPECT_FALSE(UnlockRemovableMedia9x(vwin32(), 7));    // invalid drive: not "nothing to release"
}

TEST_F(MeVolume, ANonLetterIsRefusedBeforeVwin32IsOpened) {
  attach(disk_, 'E');
  for (CHAR letter : {'@', '[', '5', '\0'}) {
    // The marker error value shows that the code read afterwards was set by this call.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DismountVolume9x(letter, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Vwin32Missing, AFailedOpenIsTracedAsSuch) {
  // Windows XP has no VWIN32, so the open fails. The trace must name that cause and not blame a
  // busy volume. The test builds its own machine because the fixture above uses Windows Me.
  machine::Machine m(machine::Machine::Options{0, OsVersion::WinXP, false});
  storage::InstallStorageDrivers(m);
  EXPECT_FALSE(DismountVolume9x('E', FALSE));
  EXPECT_TRUE(m.trace().contains("Could not open \\\\.\\vwin32"));
  EXPECT_FALSE(m.trace().contains("Volume is in use"));
}

// Fixture for volume handles on Windows XP; unlike MeVolume it attaches the disk in SetUp.
class XpVolume : public PlayerMachine {
 protected:
  XpVolume() : PlayerMachine(OsVersion::WinXP) {}
  void SetUp() override {
    PlayerMachine::SetUp();
    disk_ = target();
    attach(disk_, 'E');
  }
  std::shared_ptr<PlayerTarget> disk_;
};

TEST_F(XpVolume, AFreeVolumeIsLockedAtTheFirstTry) {
  const machine::Time start = m().now();
  EXPECT_TRUE(DismountVolumeNt('e', FALSE));
  // A failed try costs a wait of 100 ms, so less than that means the first lock succeeded.
  EXPECT_LT(elapsedMs(start), 100.0);
  EXPECT_TRUE(disk_->sent(0x1B).empty());
  // Nothing stays locked or open.
  HANDLE h = OpenVolumeNt('E');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(LockVolumeNt(h, TRUE));
  EXPECT_TRUE(LockVolumeNt(h, FALSE));
  CloseHandle(h);
}

TEST_F(XpVolume, ABusyVolumeFailsTenTriesAHundredMillisecondsApart) {
  auto file = win32::volumes::holdFileOn('E');
  const machine::Time start = m().now();
  EXPECT_FALSE(DismountVolumeNt('E', TRUE));
  // Ten tries with a wait of 100 ms after each give 10 * 100 = 1000 ms, the last failed try
  // included.
  EXPECT_DOUBLE_EQ(elapsedMs(start), 1000.0);
  EXPECT_TRUE(disk_->sent(0x1B).empty());
}

TEST_F(XpVolume, AnotherHandleKeepsTheVolumeBusy) {
  // The handle shares reading and writing, but the lock needs the volume to itself; once it is
  // closed the same dismount works.
  HANDLE other = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DismountVolumeNt('E', FALSE));
  CloseHandle(other);
  EXPECT_TRUE(DismountVolumeNt('E', FALSE));
}

TEST_F(XpVolume, EjectAllowsRemovalThenTakesTheMediaOut) {
  EXPECT_TRUE(DismountVolumeNt('E', TRUE));
  auto eject = disk_->sent(0x1B);
  ASSERT_EQ(eject.size(), 1u);
  EXPECT_EQ(eject[0][4], 0x02);
  EXPECT_FALSE(disk_->mediaIn);
}

TEST_F(XpVolume, AFailedEjectDoesNotChangeTheResult) {
  disk_->failEject = true;
  EXPECT_TRUE(DismountVolumeNt('E', TRUE));
  EXPECT_EQ(disk_->sent(0x1B).size(), 1u);
  EXPECT_TRUE(disk_->mediaIn);
}

TEST_F(XpVolume, UnlockingAnUnlockedVolumeFailsAfterTenTries) {
  HANDLE h = OpenVolumeNt('E');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const machine::Time start = m().now();
  SetLastError(0xdeadbeef);
  // FALSE asks for an unlock, which goes through the same ten tries. The error of the last one
  // must survive until the return.
  EXPECT_FALSE(LockVolumeNt(h, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_DOUBLE_EQ(elapsedMs(start), 1000.0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(XpVolume, OnlyRemovableAndCdromDrivesAreOpened) {
  // C: is the system's fixed drive; Q: holds nothing.
  for (CHAR letter : {'C', 'Q'}) {
    // Clearing the trace makes sure the message found below belongs to this letter.
    trace().clear();
    EXPECT_EQ(OpenVolumeNt(letter), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(trace().contains("Cannot eject.  Drive type is incorrect.")) << letter;
    EXPECT_FALSE(DismountVolumeNt(letter, FALSE));
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenVolumeNt('['), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(XpVolume, PrintLastErrorGoesToTheConsole) {
  SetLastError(5);
  PrintLastError("CreateFile");
  EXPECT_TRUE(trace().contains("Error 5: CreateFile"));
}

}  // namespace
}  // namespace utilities_test
