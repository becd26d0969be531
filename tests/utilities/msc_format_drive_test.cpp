// The mass-storage formatter over the whole storage stack: a player disk as
// a SCSI target, formatted through pass-through on Windows XP and through
// ASPI and VWIN32 on Windows 98, the volume read back and checked with
// fsck.fat and mdir; and the ways a format is refused or fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "devlib/VqMp3.h"
#include "devlib/capacity_layout.h"
#include "tests/e2e/fat_check.h"
#include "tests/utilities/player_disk.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"
#include "utilities/msc_format/computed_layout.h"
#include "utilities/msc_format/drive_info.h"

namespace utilities_test {
namespace {

// The player's disk, which can also refuse its n-th write or report another
// capacity than it holds.
class MscPlayer : public PlayerTarget {
 public:
  using PlayerTarget::PlayerTarget;
  int failWrite = -1;       // this WRITE(10), counting from 0, answers a medium error
  DWORD reportBlocks = 0;   // READ CAPACITY's block count when non-zero
  int writes = 0;

  NTSTATUS execute(storage::ScsiRequest& r) override {
    if (r.cdb[0] == 0x2A && writes++ == failWrite) {
      commands.emplace_back(r.cdb.begin(), r.cdb.begin() + r.cdbLength);
      return storage::answerCheckCondition(r, 0x03, 0x0C);
    }
    if (r.cdb[0] == 0x25 && reportBlocks) {
      commands.emplace_back(r.cdb.begin(), r.cdb.begin() + r.cdbLength);
      const DWORD last = reportBlocks - 1;
      const UCHAR data[8] = {UCHAR(last >> 24), UCHAR(last >> 16), UCHAR(last >> 8), UCHAR(last), 0, 0, 2, 0};
      return storage::answerData(r, data, sizeof data);
    }
    return PlayerTarget::execute(r);
  }
  void setInquiry(BYTE mediaType, WORD megabytes) {
    vendorBytes[3] = 1;
    vendorBytes[4] = mediaType;
    vendorBytes[5] = static_cast<BYTE>(megabytes >> 8);  // the player sends it most significant byte first
    vendorBytes[6] = static_cast<BYTE>(megabytes);
  }
  DWORD le32(std::size_t at) {
    auto& d = media();
    return DWORD{d[at]} | DWORD{d[at + 1]} << 8 | DWORD{d[at + 2]} << 16 | DWORD{d[at + 3]} << 24;
  }
};

class MscMachine : public PlayerMachine {
 protected:
  explicit MscMachine(OsVersion os) : PlayerMachine(os) {}

  // A player disk at `letter` whose flash still holds an old volume's bytes;
  // on Windows 98 its partition starts at `partitionStart` (the volume that
  // the system knows), on XP the master boot record is garbage too.
  std::shared_ptr<MscPlayer> player(DWORD sectors, BYTE mediaType, WORD megabytes, DWORD partitionStart = 0,
                                    char letter = 'E') {
    auto t = std::make_shared<MscPlayer>(storage::DiskClass::of(m()).allocatePortNumber(), sectors);
    t->vendor = "Tamrick ";
    t->product = "RQM Player      ";
    t->revision = "1.00";
    t->setInquiry(mediaType, megabytes);
    std::fill(t->media().begin(), t->media().end(), UCHAR{0x5A});
    if (partitionStart) {
      auto& d = t->media();
      std::fill(d.begin(), d.begin() + 512, UCHAR{0});
      d[0] = 0xFA;  // boot code the formatter must leave alone
      d[446] = 0x80;
      d[450] = 6;
      const DWORD count = sectors - partitionStart;
      for (int i = 0; i < 4; ++i) {
        d[454 + i] = static_cast<UCHAR>(partitionStart >> (8 * i));
        d[458 + i] = static_cast<UCHAR>(count >> (8 * i));
      }
      d[510] = 0x55;
      d[511] = 0xAA;
    }
    attach(t, letter);
    return t;
  }
  void scan() {
    if (IsWindowsNT())
      scsi_ = std::make_unique<CSptiDevice>();
    else
      scsi_ = std::make_unique<CAspiDevice>();
    scsi_->ScanDrives();
  }
  bool traced(const std::string& line) {
    const auto& lines = trace().lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static ULONG phase(double* percentage) {
    ULONG p = 0;
    VqMp3GetProgress(percentage, &p);
    return p;
  }

  std::unique_ptr<CScsiDevice> scsi_;
};

// fsck.fat's findings and mdir's listing of the partition that the master
// boot record names; "" when both are content.
std::string CheckVolume(MscPlayer& t, const std::string& name) {
  const DWORD first = t.le32(454), count = t.le32(458);
  if (count == 0 || std::size_t{first} + count > t.media().size() / 512) return "no partition";
  const std::string path = testing::TempDir() + "msc_" + name + ".img";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(t.media().data() + std::size_t{first} * 512),
              static_cast<std::streamsize>(std::size_t{count} * 512));
  }
  const e2e::ToolRun fsck = e2e::RunTool("fsck.fat -n '" + path + "'");
  // A fresh volume has no label yet: the format page sets it next.
  const std::string noLabel = "Label '' stored in boot sector is not valid.\n  Auto-removing label from boot sector.\n";
  std::string problems = e2e::FsckFindings(fsck.output);
  const bool onlyNoLabel = problems == noLabel;
  if (onlyNoLabel) problems.clear();
  if (fsck.code != 0 && !onlyNoLabel) problems += "fsck.fat exit " + std::to_string(fsck.code) + "\n";
  const e2e::ToolRun mdir = e2e::RunTool("MTOOLS_SKIP_CHECK=1 mdir -i '" + path + "' ::/");
  if (mdir.code != 0) problems += "mdir: " + mdir.output;
  std::remove(path.c_str());
  return problems;
}

struct FormatCase {
  const char* name;
  OsVersion os;
  BYTE mediaType;  // INQUIRY byte 40
  WORD megabytes;  // INQUIRY bytes 41-42
  DWORD sectors;
  DWORD capacityIndex;
  DWORD bootLba;   // where the boot sector lands
  DWORD writes;    // WRITE(10) commands of the format
  bool fat16;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class MscFormatRun : public MscMachine, public ::testing::WithParamInterface<FormatCase> {
 protected:
  MscFormatRun() : MscMachine(GetParam().os) {}
};

TEST_P(MscFormatRun, WritesAVolumeThatFsckAndMtoolsAccept) {
  if (auto missing = e2e::MissingFatTools(); !missing.empty()) GTEST_SKIP() << missing;
  const FormatCase& c = GetParam();
  const bool nt = c.os == OsVersion::WinXP;
  auto t = player(c.sectors, c.mediaType, c.megabytes, nt ? 0 : c.bootLba);
  const std::vector<UCHAR> oldMbr(t->media().begin(), t->media().begin() + 512);
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("e:\\", scsi_.get()));
  EXPECT_EQ(drive.driveLetter, 'E');
  EXPECT_EQ(drive.capacityIndex, c.capacityIndex);
  EXPECT_EQ(drive.vendorFlag, 1u);
  EXPECT_EQ(drive.totalSectors, c.sectors);
  EXPECT_EQ(drive.sectorSize, 512u);
  EXPECT_EQ(drive.adapter, nt ? 255 : 0);
  if (c.mediaType < 0x10) {
    EXPECT_EQ(drive.bootSector, c.bootLba);
  }

  const std::size_t writesBefore = t->sent(0x2A).size();
  ASSERT_TRUE(drive.FormatDrive());
  EXPECT_EQ(t->sent(0x2A).size() - writesBefore, c.writes);
  double percentage = 0;
  EXPECT_EQ(phase(&percentage), 7u);
  EXPECT_DOUBLE_EQ(percentage, 100.0);

  auto& d = t->media();
  if (nt) {
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[446], 0x80);
    EXPECT_EQ(t->le32(454), c.bootLba);
    EXPECT_EQ(t->le32(458), c.sectors - c.bootLba);
    EXPECT_EQ(d[450], c.fat16 ? 6 : 1);
  } else {
    EXPECT_EQ(std::vector<UCHAR>(d.begin(), d.begin() + 512), oldMbr);  // Windows 98 leaves it alone
  }
  const std::size_t boot = std::size_t{c.bootLba} * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[boot + 54]), 8), c.fat16 ? "FAT16   " : "FAT12   ");
  EXPECT_EQ(CheckVolume(*t, c.name), "");
}

const FormatCase kFormats[] = {
    // The table layout: the disk is the table's base count plus its boot sector.
    {"xp16", OsVersion::WinXP, 7, 16, 32000, 1, 41, 96, false},
    {"xp64", OsVersion::WinXP, 7, 64, 128000, 4, 55, 128, false},
    {"xp128", OsVersion::WinXP, 1, 128, 256000, 8, 47, 128, true},  // writes the last root sector, 127
    {"w98_16", OsVersion::Win98, 7, 16, 32000, 1, 41, 96 - 41, false},
    {"w98_64", OsVersion::Win98, 7, 64, 128000, 4, 55, 128 - 55, false},
    {"w98_128", OsVersion::Win98, 1, 128, 256000, 8, 47, 128 - 47, true},
    // Computed from the capacity: MBR (XP), boot sector, 2 × F, two FAT heads, 16 root sectors.
    {"xp_c200k", OsVersion::WinXP, 0x20, 0, 200000, 8, 1, 1 + 1 + 50 + 2 + 16, true},
    {"xp_c100k", OsVersion::WinXP, 0x13, 0, 100000, 4, 1, 1 + 1 + 20 + 2 + 16, false},
    {"xp_c64m", OsVersion::WinXP, 0x21, 0, 131072, 4, 1, 1 + 1 + 32 + 2 + 16, true},  // FAT12 by the rule: too many clusters
    {"xp_c16m", OsVersion::WinXP, 0x10, 0, 32768, 1, 1, 1 + 1 + 8 + 2 + 16, false},   // a FAT one entry short by the rule
    {"w98_c200k", OsVersion::Win98, 0x20, 0, 200000, 8, 1, 1 + 50 + 2 + 16, true},
    {"w98_c100k", OsVersion::Win98, 0x13, 0, 100000, 4, 1, 1 + 20 + 2 + 16, false},
};
INSTANTIATE_TEST_SUITE_P(Sizes, MscFormatRun, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

class MscXp : public MscMachine {
 protected:
  MscXp() : MscMachine(OsVersion::WinXP) {}
};
class Msc98 : public MscMachine {
 protected:
  Msc98() : MscMachine(OsVersion::Win98) {}
};

TEST_F(MscXp, AVolumeThatDoesNotOpenFailsInitWithItsError) {
  scan();
  CDriveInfo drive;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(drive.Init("Q:\\", scsi_.get()));
  EXPECT_TRUE(traced("CreateFile failed with error: " + std::to_string(GetLastError())));
  EXPECT_NE(GetLastError(), 0xdeadbeefu);
  EXPECT_FALSE(drive.Init(nullptr, scsi_.get()));
  EXPECT_FALSE(drive.Init("E:\\", nullptr));
}

TEST_F(MscXp, SizesWithoutATableRowLeaveTheDriveUnformattable) {
  const struct {
    BYTE mediaType;
    WORD megabytes;
    DWORD sectors;
    DWORD reportBlocks;
  } cases[] = {
      {7, 100, 204800, 0},      // an INQUIRY size between rows
      {7, 16, 128000, 0},       // INQUIRY says 16 MB, the disk is too big for its FATs
      {0x20, 0, 4096, 0x820000},  // 4,160 MB: its 32-bit byte count would read as 64 MB
      {0x20, 0, 4096, 0x2000},    // 4 MB
  };
  char letter = 'E';
  for (const auto& c : cases) {
    auto t = player(c.sectors, c.mediaType, c.megabytes, 0, letter);
    t->reportBlocks = c.reportBlocks;
    scan();
    CDriveInfo drive;
    const char root[4] = {letter, ':', '\\', 0};
    ASSERT_TRUE(drive.Init(root, scsi_.get())) << root;
    EXPECT_EQ(drive.capacityIndex, 0xFFFFu) << root;
    EXPECT_EQ(drive.bootSector + drive.fat1Sector + drive.fat2Sector + drive.lastSector, 0u) << root;
    EXPECT_FALSE(drive.FormatDrive()) << root;
    EXPECT_TRUE(t->sent(0x2A).empty()) << root;
    ++letter;
  }
}

TEST_F(MscXp, ADiskThatIsNotThePlayersIsNeitherAskedNorWritten) {
  auto other = player(32000, 7, 16);
  other->vendor = "Other   ";
  scan();
  const std::size_t capacityAsked = other->sent(0x25).size();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  EXPECT_EQ(drive.capacityIndex, 0xFFFFu);
  EXPECT_EQ(drive.inquiryMediaType, 0);
  EXPECT_EQ(other->sent(0x25).size(), capacityAsked);
  EXPECT_FALSE(drive.FormatDrive());
  EXPECT_TRUE(other->sent(0x2A).empty());
}

TEST_F(MscXp, ARefusedWriteFailsTheFormatWhereItStood) {
  auto t = player(128000, 7, 64);
  t->failWrite = 10;
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  ASSERT_EQ(drive.capacityIndex, 4u);
  EXPECT_FALSE(drive.FormatDrive());
  EXPECT_EQ(t->sent(0x2A).size(), 11u);  // nothing after the refused one
  double percentage = 0;
  EXPECT_EQ(phase(&percentage), 7u);
  EXPECT_NEAR(percentage, 10 * 100.0 / 127, 1e-9);
  // The volume was closed: it locks again.
  HANDLE v = OpenVolumeNt('E');
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(LockVolumeNt(v, TRUE));
  CloseHandle(v);
}

TEST_F(MscXp, AComputedDriveWithoutASectorSizeIsRefused) {
  auto t = player(200000, 0x20, 0);
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  ASSERT_EQ(drive.capacityIndex, 8u);
  for (DWORD size : {0u, 520u, 8192u}) {
    drive.sectorSize = size;
    EXPECT_FALSE(drive.FormatDrive()) << size;
  }
  EXPECT_TRUE(t->sent(0x2A).empty());
  drive.sectorSize = 512;
  drive.capacityIndex = 33;  // past the table: refused before anything is touched
  EXPECT_FALSE(drive.FormatDrive());
  EXPECT_TRUE(t->sent(0x2A).empty());
}

TEST_F(Msc98, ARefusedWriteUnlocksAndFails) {
  auto t = player(128000, 7, 64, 55);
  t->failWrite = 3;
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  ASSERT_EQ(drive.adapter, 0);
  EXPECT_FALSE(drive.FormatDrive());
  EXPECT_EQ(t->sent(0x2A).size(), 4u);
  HANDLE vwin32 = OpenVwin32();
  EXPECT_TRUE(LockLogicalVolume9x(vwin32, 5, 0, 0));  // the format's lock is gone
  EXPECT_TRUE(UnlockLogicalVolume9x(vwin32, 5));
  CloseHandle(vwin32);
}

TEST_F(Msc98, AVolumeLockedByAnotherProgramIsNotWritten) {
  auto t = player(128000, 7, 64, 55);
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, "msc_locked");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "msc_release");
  auto& other = m().startProcess("scandskw.exe", "", [](const std::string&) {
    HANDLE vwin32 = OpenVwin32();
    const BOOL ok = LockLogicalVolume9x(vwin32, 5, 0, 0);
    HANDLE lockedEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, "msc_locked");
    HANDLE releaseEvent = OpenEventA(SYNCHRONIZE, FALSE, "msc_release");
    SetEvent(lockedEvent);
    WaitForSingleObject(releaseEvent, INFINITE);
    if (ok) (void)UnlockLogicalVolume9x(vwin32, 5);
    CloseHandle(lockedEvent);
    CloseHandle(releaseEvent);
    CloseHandle(vwin32);
    return ok ? 0u : 1u;
  });
  ASSERT_EQ(WaitForSingleObject(locked, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(drive.FormatDrive());
  EXPECT_TRUE(traced("Volume is in use by another application"));
  EXPECT_TRUE(t->sent(0x2A).empty());
  SetEvent(release);
  m().waitOne(other, std::nullopt, "scandskw.exe");
  EXPECT_EQ(other.exitCode(), 0u);
  CloseHandle(locked);
  CloseHandle(release);
}

TEST_F(Msc98, AVolumeLargerThanItsPartitionIsRefused) {
  // Windows 98 writes into the partition it knows; a boot sector that
  // claims more than that would let the file system run off the disk.
  const struct {
    BYTE mediaType;
    WORD megabytes;
    DWORD sectors;
    DWORD partitionStart;
  } cases[] = {
      {0x20, 0, 200000, 55},  // computed: the whole disk less one sector, from an earlier table format
      {7, 48, 96000, 62},     // the table's boot sector is 61
  };
  char letter = 'E';
  for (const auto& c : cases) {
    auto t = player(c.sectors, c.mediaType, c.megabytes, c.partitionStart, letter);
    scan();
    CDriveInfo drive;
    const char root[4] = {letter, ':', '\\', 0};
    ASSERT_TRUE(drive.Init(root, scsi_.get())) << root;
    ASSERT_NE(drive.capacityIndex, 0xFFFFu) << root;
    EXPECT_FALSE(drive.FormatDrive()) << root;
    EXPECT_TRUE(t->sent(0x2A).empty()) << root;
    ++letter;
  }
}

TEST_F(MscXp, InitReadsTheLabelAndFormatWaitsForThePagesPolls) {
  auto t = player(128000, 7, 64);
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  EXPECT_TRUE(drive.volumeLabel.IsEmpty());  // nothing readable on the old flash
  // A pacing event that no progress thread signals: each phase call waits 2 s.
  HANDLE pacing = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetFormatPacingEvent(pacing);
  const machine::Time start = m().now();
  ASSERT_TRUE(drive.FormatDrive());
  EXPECT_GE(elapsedMs(start), 4000.0);
  SetFormatPacingEvent(nullptr);
  CloseHandle(pacing);

  ASSERT_TRUE(SetVolumeLabelA("E:\\", "MUSIC"));
  ASSERT_TRUE(drive.Reset());
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  EXPECT_EQ(drive.volumeLabel, "MUSIC");
  EXPECT_EQ(drive.capacityIndex, 4u);
}

TEST_F(MscXp, ResetForgetsTheDrivesLayout) {
  auto t = player(128000, 7, 64);
  scan();
  CDriveInfo drive;
  ASSERT_TRUE(drive.Init("E:\\", scsi_.get()));
  drive.auxText = "x";
  EXPECT_TRUE(drive.Reset());
  EXPECT_EQ(drive.adapter, 255);
  EXPECT_EQ(drive.capacityIndex, 0xFFFFu);
  EXPECT_EQ(drive.bootSector + drive.fat1Sector + drive.fat2Sector + drive.lastSector + drive.vendorFlag, 0u);
  EXPECT_TRUE(drive.volumeLabel.IsEmpty());
  EXPECT_TRUE(drive.auxText.IsEmpty());
  char path[8] = {};
  EXPECT_TRUE(drive.MakeDevicePath(path));
  EXPECT_STREQ(path, "\\\\.\\E:");
}

}  // namespace
}  // namespace utilities_test
