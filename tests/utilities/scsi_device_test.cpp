// SCSI access to the player in mass-storage mode: pass-through on Windows
// XP against the volume of an attached disk, ASPI and VWIN32 on Windows Me.
#include "utilities/common/scsi_device.h"

#include <wnaspi32.h>

#include <vector>

#include "tests/utilities/player_disk.h"
#include "utilities/common/volume.h"

namespace utilities_test {
namespace {

// Fixture for the pass-through tests: openPlayer puts a mass-storage player at E: and opens the
// volume handle that the test then passes to spti_, the device under test. Tests about scanning
// attach their own disks and leave h_ unset, because ScanDrives takes no handle.
class XpScsi : public PlayerMachine {
 protected:
  XpScsi() : PlayerMachine(OsVersion::WinXP) {}
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    PlayerMachine::TearDown();
  }
  // One player disk at E:, its volume open for reading and writing.
  void openPlayer(std::uint32_t sectors = 4096) {
    disk_ = massStorageTarget(sectors);
    attach(disk_, 'E');
    h_ = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }

  CSptiDevice spti_;
  std::shared_ptr<PlayerTarget> disk_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The layout adds up from the offsets: a 44-byte header, the total size as a DWORD at 44, 18 sense
// bytes from 48 to 65, then the data at 66. With 8 data bytes the block ends at 66 + 8 = 74.
TEST_F(XpScsi, ThePassThroughBlocksGoldenBytes) {
  BYTE* block = CSptiDevice::BuildPassThrough(10, SCSI_IOCTL_DATA_IN, 8);
  ASSERT_NE(block, nullptr);
  std::vector<BYTE> expected(74, 0);
  expected[0] = 44;      // Length
  expected[6] = 10;      // CdbLength
  expected[7] = 18;      // SenseInfoLength
  expected[8] = 1;       // DataIn
  expected[12] = 8;      // DataTransferLength
  expected[16] = 20;     // TimeOutValue
  expected[20] = 66;     // DataBufferOffset
  expected[24] = 48;     // SenseInfoOffset
  expected[44] = 74;     // total size
  EXPECT_EQ(std::vector<BYTE>(block, block + 74), expected);
  LocalFree(block);
}

TEST_F(XpScsi, ScanRecordsThePlayersDrivesWithTheirVendorBytes) {
  const struct {
    char letter;
    const char* vendor;
    const char* product;
    bool player;
  } cases[] = {
      {'E', "Tamrick ", "RQM Player      ", true},
      {'F', "Other   ", "RQM Player      ", false},
      {'G', "TAMRICK ", "rqm player      ", true},  // case is ignored
      {'H', "Tamrick ", "RQM Player  2   ", false},  // the blanks count
      {'I', "TAMRRQM_", "RQM________U0_D0", false},
  };
  for (const auto& c : cases) {
    auto t = massStorageTarget();
    t->vendor = c.vendor;
    t->product = c.product;
    t->vendorBytes[4] = 0x01;  // 256 MB, big-endian
    t->vendorBytes[5] = 0x00;
    t->vendorBytes[6] = 0x01;
    attach(t, c.letter);
  }
  spti_.ScanDrives();
  ASSERT_EQ(spti_.driveCount(), 2);
  EXPECT_EQ(spti_.drive(0).driveLetter, 'E');
  EXPECT_EQ(spti_.drive(1).driveLetter, 'G');
  // The last two bytes left the disk as 00 01 and are stored swapped, as 01 00; the byte before
  // them, 01, keeps its place.
  const BYTE vendorData[7] = {0, 0, 0, 1, 0x01, 0x01, 0x00};  // 41 and 42 in host order
  EXPECT_EQ(std::memcmp(spti_.drive(0).vendorData, vendorData, 7), 0);
  for (const auto& c : cases) {
    const char upper[2] = {c.letter, 0};
    const char lower[2] = {static_cast<char>(c.letter - 'A' + 'a'), 0};
    EXPECT_EQ(spti_.IsPlayerDrive(upper), c.player) << c.letter;
    EXPECT_EQ(spti_.IsPlayerDrive(lower), c.player) << c.letter;
  }
  EXPECT_FALSE(spti_.IsPlayerDrive("EE"));
  // The letter X and adapter 9 are markers: a failed FindDrive must leave the record as it was,
  // and a successful one must replace both.
  ScsiDriveRecord record{'X', 9, {}};
  EXPECT_FALSE(spti_.FindDrive('F', &record));
  EXPECT_EQ(record.driveLetter, 'X');
  ASSERT_TRUE(spti_.FindDrive('G', &record));
  EXPECT_EQ(record.driveLetter, 'G');
  EXPECT_EQ(record.hostAdapter, 0);
  // A new scan counts again from 0.
  spti_.ScanDrives();
  EXPECT_EQ(spti_.driveCount(), 2);
}

// E to O are eleven players. The first ten, E to N, fill indexes 0 to 9, and O is not a player
// drive to the class although its disk would match.
TEST_F(XpScsi, AtMostTenDrivesAreRecorded) {
  for (char letter = 'E'; letter <= 'O'; ++letter) attach(massStorageTarget(), letter);
  spti_.ScanDrives();
  EXPECT_EQ(spti_.driveCount(), 10);
  EXPECT_EQ(spti_.drive(9).driveLetter, 'N');
  EXPECT_FALSE(spti_.IsPlayerDrive("O"));
}

TEST_F(XpScsi, InquiryOfAUnitThatIsNotThereAnswersOne) {
  openPlayer();
  BYTE data[96] = {};
  EXPECT_EQ(spti_.Inquiry(h_, 0, data), 0u);
  EXPECT_EQ(std::memcmp(data + 8, "Tamrick RQM Player      ", 24), 0);
  // A first INQUIRY byte of 7Fh is the standard answer for a logical unit that is not present.
  // Inquiry answers 1 for it and must leave the caller's buffer alone, which the 0xAA marker
  // shows.
  disk_->peripheral = 0x7F;
  BYTE untouched[96] = {0xAA};
  EXPECT_EQ(spti_.Inquiry(h_, 0, untouched), 1u);
  EXPECT_EQ(untouched[0], 0xAA);
  EXPECT_EQ(disk_->sent(0x12).back(), (std::vector<UCHAR>{0x12, 0, 0, 0, 96, 0}));
}

// READ CAPACITY reports the address of the last block, not a count, so ReadCapacity adds one:
// 3FFFh is 16383 and the answer is 16384. Both numbers arrive big-endian.
TEST_F(XpScsi, ReadCapacityGivesBlocksAndBlockLength) {
  openPlayer(0x4000);  // last block 00 00 3F FF, length 00 00 02 00
  DWORD blocks = 0, length = 0;
  EXPECT_EQ(spti_.ReadCapacity(h_, 0, &blocks, &length), 0u);
  EXPECT_EQ(blocks, 16384u);
  EXPECT_EQ(length, 512u);
  EXPECT_TRUE(trace().contains("Sending Read Capacity"));
}

TEST_F(XpScsi, SectorsWrittenReadBackWithBigEndianAddresses) {
  openPlayer();
  std::vector<BYTE> out(1024), in(1024);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(i * 7);
  EXPECT_EQ(spti_.WriteSectors(h_, 'E', 0x0102, 2, 512, out.data()), 0u);
  // The address 0102h fills bytes 2 to 5 as 00 00 01 02 and the count of 2 blocks fills bytes 7
  // and 8 as 00 02, high byte first.
  EXPECT_EQ(disk_->sent(0x2A).back(), (std::vector<UCHAR>{0x2A, 0, 0, 0, 1, 2, 0, 0, 2, 0}));
  EXPECT_EQ(spti_.ReadSectors(h_, 'E', 0x0102, 2, 512, in.data()), 0u);
  EXPECT_EQ(in, out);
  // Looking at the medium itself, from byte 258 * 512 = 132096, catches a wrong address that
  // writing and reading would share and that the round trip alone would hide.
  EXPECT_EQ(std::memcmp(disk_->media().data() + 0x102 * 512, out.data(), 1024), 0);
  // Beyond the end: the target refuses.
  EXPECT_EQ(spti_.ReadSectors(h_, 'E', 4095, 2, 512, in.data()), 1u);
}

TEST_F(XpScsi, UnitCommandsCarryTheirCdbs) {
  openPlayer();
  // Byte 4 of START STOP UNIT has bit 0 for start and bit 1 for load or eject. So operation 0
  // gives 1 (start), 2 gives 3 (load and start), 3 gives 2 (eject), 1 gives 0 (stop), and an
  // unknown operation such as 9 is sent as a stop.
  const struct {
    BYTE operation;
    UCHAR byte4;
  } startStop[] = {{0, 1}, {2, 3}, {3, 2}, {1, 0}, {9, 0}};
  for (const auto& c : startStop) {
    EXPECT_EQ(spti_.StartStopUnit(h_, 0, c.operation), 0u);
    EXPECT_EQ(disk_->sent(0x1B).back(), (std::vector<UCHAR>{0x1B, 0, 0, 0, c.byte4, 0})) << int(c.operation);
  }
  // A non-zero argument becomes 1 rather than being masked: 80h has bit 0 clear and must still
  // prevent removal.
  for (BYTE prevent : {BYTE{1}, BYTE{0}, BYTE{0x80}}) {
    EXPECT_EQ(spti_.PreventAllowRemoval(h_, 0, prevent), 0u);
    EXPECT_EQ(disk_->sent(0x1E).back()[4], prevent ? 1 : 0);
  }
  // Operation 3 above sent an eject and no load came after it, so the medium is put back before
  // the unit is asked whether it is ready.
  disk_->mediaIn = true;
  EXPECT_EQ(spti_.TestUnitReady(h_, 0), 0u);
  EXPECT_TRUE(trace().contains("Sending Test Unit Ready"));
  // The disk has no REZERO UNIT: a non-zero SCSI status answers 1.
  EXPECT_EQ(spti_.RezeroUnit(h_, 0), 1u);
  EXPECT_EQ(disk_->sent(0x01).back(), (std::vector<UCHAR>{0x01, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(trace().contains("Sending Rezero Unit"));
}

TEST_F(XpScsi, WritableAndMediaChangeControls) {
  openPlayer();
  // 7 is neither TRUE nor FALSE, so the checks show that IsWritable really stores a value. On a
  // protected disk it stores FALSE as well as returning the error code.
  BOOL writable = 7;
  EXPECT_EQ(spti_.IsWritable(h_, 0, &writable), 0u);
  EXPECT_EQ(writable, TRUE);
  disk_->writeProtected = true;
  EXPECT_EQ(spti_.IsWritable(h_, 0, &writable), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(writable, FALSE);
  EXPECT_EQ(spti_.MediaChangeNotify(h_, 0, 1), 0u);
  EXPECT_EQ(spti_.MediaChangeNotify(h_, 0, 0), 0u);
}

TEST_F(XpScsi, AFailedCallAnswersItsSystemError) {
  openPlayer();
  BYTE data[96];
  DWORD blocks = 0, length = 0;
  EXPECT_EQ(spti_.Inquiry(INVALID_HANDLE_VALUE, 0, data), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(spti_.ReadCapacity(INVALID_HANDLE_VALUE, 0, &blocks, &length), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE readOnly = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  EXPECT_EQ(spti_.TestUnitReady(readOnly, 0), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(readOnly);
  // The volume functions lock NT volumes; these two send nothing.
  const std::size_t sent = disk_->commands.size();
  EXPECT_FALSE(spti_.LockVolume(h_, 5, 0, 0));
  EXPECT_FALSE(spti_.UnlockVolume(h_, 5));
  EXPECT_EQ(disk_->commands.size(), sent);
}

// Fixture for ASPI on Windows Me. ASPI addresses a disk by adapter number and knows no drive
// letters, so the tests set up both sides that ScanDrives joins: attached disks that answer
// INQUIRY, and registry instances that name a letter.
class MeAspiDevice : public PlayerMachine {
 protected:
  MeAspiDevice() : PlayerMachine(OsVersion::WinMe) {}
  // Another instance of the player's SCSI device, as a disk the system
  // once saw would leave it.
  void addInstance(int n, const std::string& letter) {
    const std::string key = "Enum\\SCSI\\Tamrick_RQM_Player______1\\TEST" + std::to_string(n);
    const BYTE zero = 0;
    regSet(key, "Int13", REG_BINARY, &zero, 1);
    regSet(key, "PModeInt13", REG_BINARY, &zero, 1);
    regSetString(key, "CurrentDriveLetterAssignment", letter);
  }
};

TEST_F(MeAspiDevice, WithoutTheLibraryNoDriveIsRecorded) {
  attach(massStorageTarget(), 'E');
  win32::aspi::setInstalled(false);
  CAspiDevice aspi;
  EXPECT_FALSE(aspi.hasAspi());
  EXPECT_EQ(aspi.kind(), 0);
  aspi.ScanDrives();
  EXPECT_EQ(aspi.driveCount(), 0);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char drive[2] = {letter, 0};
    EXPECT_FALSE(aspi.IsPlayerDrive(drive));
  }
  BYTE data[96];
  EXPECT_NE(aspi.Inquiry(nullptr, 0, data), 0u);
}

TEST_F(MeAspiDevice, AdaptersAnsweringAsThePlayerGetTheRegistryLetters) {
  // The order of attaching sets the adapter numbers, so the player becomes adapter 1. A scan that
  // counted players instead of adapters would record 0.
  attach(target(), 'E');  // another disk: adapter 0
  auto player = massStorageTarget();
  attach(player, 'F');
  CAspiDevice aspi;
  ASSERT_TRUE(aspi.hasAspi());
  aspi.ScanDrives();
  ASSERT_EQ(aspi.driveCount(), 1);
  EXPECT_EQ(aspi.drive(0).driveLetter, 'F');
  EXPECT_EQ(aspi.drive(0).hostAdapter, 1);
  EXPECT_TRUE(aspi.IsPlayerDrive("f"));
  EXPECT_FALSE(aspi.IsPlayerDrive("E"));
  EXPECT_TRUE(trace().contains("Got Vqmp drive"));
}

TEST_F(MeAspiDevice, LettersBeyondTheAnsweringPlayersAreNotUsed) {
  attach(massStorageTarget(), 'E');
  attach(massStorageTarget(), 'F');
  addInstance(9, "H");
  CAspiDevice aspi;
  aspi.ScanDrives();
  ASSERT_EQ(aspi.driveCount(), 2);
  EXPECT_EQ(aspi.drive(0).driveLetter, 'E');
  EXPECT_EQ(aspi.drive(1).driveLetter, 'F');
  EXPECT_FALSE(aspi.IsPlayerDrive("H"));
}

TEST_F(MeAspiDevice, OnlyALetterFromTheRegistryNamesADrive) {
  // The machine's record of the disk, its letter rewritten by the test.
  auto player = massStorageTarget();
  attach(player, 'E');
  const std::string base = "Enum\\SCSI\\Tamrick_RQM_Player______1";
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  char name[64] = {};
  DWORD size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(h);
  // A lower-case letter is raised to upper case; "#" and the empty string give letter 0 but the
  // drive still counts. K is taken although the disk was attached at E:, since the registry is the
  // source of the letter.
  const struct {
    const char* assignment;
    CHAR letter;
  } cases[] = {{"e", 'E'}, {"#", 0}, {"", 0}, {"K", 'K'}};
  for (const auto& c : cases) {
    regSetString(base + "\\" + name, "CurrentDriveLetterAssignment", c.assignment);
    CAspiDevice aspi;
    aspi.ScanDrives();
    ASSERT_EQ(aspi.driveCount(), 1);
    EXPECT_EQ(aspi.drive(0).driveLetter, c.letter) << c.assignment;
  }
}

TEST_F(MeAspiDevice, InquiryAndCapacityThroughAspi) {
  auto player = massStorageTarget(0x4000);
  attach(player, 'E');
  CAspiDevice aspi;
  BYTE data[96] = {};
  EXPECT_EQ(aspi.Inquiry(nullptr, 0, data), 0u);
  EXPECT_EQ(std::memcmp(data + 16, "RQM Player      ", 16), 0);
  EXPECT_EQ(data[41], 64);  // 64 MB, now in host order
  EXPECT_EQ(data[42], 0);
  DWORD blocks = 0, length = 0;
  EXPECT_EQ(aspi.ReadCapacity(nullptr, 0, &blocks, &length), 0u);
  EXPECT_EQ(blocks, 16384u);
  EXPECT_EQ(length, 512u);
  // An adapter that does not exist answers at once, and its status decides.
  BYTE none[96] = {0xAA};
  EXPECT_EQ(aspi.Inquiry(nullptr, 7, none), 1u);
  EXPECT_EQ(aspi.ReadCapacity(nullptr, 7, &blocks, &length), 1u);
  EXPECT_EQ(none[0], 0xAA);
  // A unit that is not there.
  player->peripheral = 0x7F;
  EXPECT_EQ(aspi.Inquiry(nullptr, 0, data), 1u);
}

TEST_F(MeAspiDevice, ARequestThatDoesNotCompleteFailsAfterTheWait) {
  auto player = massStorageTarget();
  attach(player, 'E');
  CAspiDevice aspi;
  // The stall is longer than the wait, so Inquiry gives up first. Time is the machine's own clock,
  // which is why the elapsed time can be compared exactly.
  player->stallMs = 90000;
  BYTE data[96] = {0xAA};
  const machine::Time start = m().now();
  EXPECT_EQ(aspi.Inquiry(nullptr, 0, data), 1u);
  EXPECT_DOUBLE_EQ(elapsedMs(start), double(CAspiDevice::kAspiWaitMs));
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_TRUE(trace().contains("ASPI request did not complete"));
  // The late completion writes the request it was given, which is still there.
  Sleep(60000);
  player->stallMs = 0;
  EXPECT_EQ(aspi.Inquiry(nullptr, 0, data), 0u);
  EXPECT_EQ(data[8], 'T');
}

TEST_F(MeAspiDevice, WhatAspiDoesNotCarryFailsVisibly) {
  CAspiDevice aspi;
  // Success would be misleading for commands that were not sent, so each of the six calls returns
  // kScsiNotImplemented, and IsWritable leaves its output at the marker 7.
  BOOL writable = 7;
  const DWORD results[] = {aspi.TestUnitReady(nullptr, 0),        aspi.StartStopUnit(nullptr, 0, 3),
                           aspi.PreventAllowRemoval(nullptr, 0, 1), aspi.RezeroUnit(nullptr, 0),
                           aspi.IsWritable(nullptr, 0, &writable), aspi.MediaChangeNotify(nullptr, 0, 1)};
  for (DWORD r : results) EXPECT_EQ(r, kScsiNotImplemented);
  EXPECT_EQ(writable, 7);
  EXPECT_TRUE(trace().contains("StartStopUnit: not carried by ASPI"));
}

TEST_F(MeAspiDevice, SectorsAndLocksGoThroughVwin32) {
  auto player = massStorageTarget();
  attach(player, 'E');
  CAspiDevice aspi;
  HANDLE vwin32 = OpenVwin32();
  ASSERT_NE(vwin32, INVALID_HANDLE_VALUE);
  std::vector<BYTE> out(512, 0x5A), in(512);
  // Writing below the file system wants the volume lock.
  EXPECT_EQ(aspi.WriteSectors(vwin32, 'E', 10, 1, 512, out.data()), static_cast<DWORD>(-1));
  // The lock decides: the same write fails with -1 before LockVolume and succeeds after it. The
  // second unlock fails because nothing is locked any more, and the read needs no lock.
  ASSERT_TRUE(aspi.LockVolume(vwin32, 5, 0, 0));
  EXPECT_EQ(aspi.WriteSectors(vwin32, 'e', 10, 1, 512, out.data()), 0u);  // a lower-case letter is drive 5
  EXPECT_TRUE(aspi.UnlockVolume(vwin32, 5));
  EXPECT_FALSE(aspi.UnlockVolume(vwin32, 5));
  EXPECT_EQ(aspi.ReadSectors(vwin32, 'E', 10, 1, 512, in.data()), 0u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(aspi.ReadSectors(vwin32, 'Q', 0, 1, 512, in.data()), static_cast<DWORD>(-1));
  EXPECT_EQ(aspi.ReadSectors(vwin32, '#', 0, 1, 512, in.data()), static_cast<DWORD>(-1));
  CloseHandle(vwin32);
}

}  // namespace
}  // namespace utilities_test
