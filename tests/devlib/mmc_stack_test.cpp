// The memory-card exports over the whole stack: Win32 device I/O, the
// kernel, Tunedrv or VqMscDrv, the USB bus and the card in the simulated
// player's slot. The card format is checked with fsck.fat and mtools.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devlib/VqMp3.h"
#include "drivers/install.h"
#include "sim/player.h"
#include "tests/support/machine_fixture.h"
#include "usb/bus.h"

namespace {

using machine::OsVersion;
using machine::seconds;
using Bytes = std::vector<UCHAR>;

std::string SystemName(const testing::TestParamInfo<OsVersion>& info) {
  return std::string(machine::osName(info.param));
}

sim::MemoryCardConfig CardOf(DWORD megabytes, BYTE eraseGroup = 32) {
  sim::MemoryCardConfig card;
  // A megabyte is 2,048 sectors of 512 bytes, so 64 gives 131,072 sectors.
  card.sectors = megabytes * 2048;
  card.eraseGroupSectors = eraseGroup;
  return card;
}

Bytes Pattern(DWORD sectors, BYTE seed) {
  Bytes b(sectors * 512);
  // The term i / 512 makes neighbouring sectors differ. Without it each sector would be the same,
  // because 512 * 13 is a multiple of 256, and a read from the wrong sector would go unnoticed.
  // The pattern repeats after 256 sectors, more than the tests here write.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<UCHAR>(seed + i * 13 + i / 512);
  return b;
}

// Base for both suites: SetUp installs the drivers on the simulated machine, and a test then calls
// open() before it uses the exports, card() or player.
class MmcStack : public testing_support::MachineTest {
 protected:
  explicit MmcStack(OsVersion os) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    drivers::InstallPlayerDrivers(m());
  }
  void TearDown() override {
    // The driver is closed before the base fixture tears down, the reverse of the order in which
    // they were set up.
    VqMp3CloseDriver();
    MachineTest::TearDown();
  }

  // A player with `card` in its slot, opened.
  sim::Player& open(std::optional<sim::MemoryCardConfig> card) {
    sim::PlayerConfig config;
    config.card = card;
    // The fixture shares the player with the bus, so a test can change the slot or its faults and
    // look into the card while the driver talks to it.
    player = std::make_shared<sim::Player>(std::move(config));
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns a reference.
    EXPECT_NE(usb::Bus::of(m()).plug(0, player), nullptr);
    EXPECT_EQ(VqMp3OpenDriver(DEVICE_STATUS_PLAYER), 1);
    return *player;
  }
  // Needs a player from open() and a card in its slot, since both are dereferenced unchecked.
  sim::MemoryCard& card() { return *player->cardSlot().card(); }

  std::shared_ptr<sim::Player> player;
};

class MmcWholeStack : public MmcStack, public testing::WithParamInterface<OsVersion> {
 protected:
  MmcWholeStack() : MmcStack(GetParam()) {}
};

TEST_P(MmcWholeStack, DetectAndTheCardsRegisters) {
  // Groups of 16, not the helper's default of 32, so the size reported below must come from this
  // card.
  sim::MemoryCardConfig config = CardOf(64, 16);
  config.property = 0x03;
  config.ocr = 0x80FC0000;
  open(config);
  ULONG sectors = 0;
  UCHAR status = 0xEE, property = 0, group = 0;
  ASSERT_EQ(VqMp3MMCDetectMedia(0, &sectors, &status, &property, &group), 1);
  EXPECT_EQ(sectors, 131'072u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(property, 0x03);
  EXPECT_EQ(group, 16);

  _MMC_CID cid;
  ASSERT_EQ(VqMp3MMCReadCID(0, &cid, &status), 1);
  EXPECT_EQ(std::memcmp(&cid, card().cid().data(), sizeof cid), 0);
  _MMC_CSD csd;
  ASSERT_EQ(VqMp3MMCReadCSD(0, &csd, &status), 1);
  EXPECT_EQ(std::memcmp(&csd, card().csd().data(), sizeof csd), 0);
  ULONG ocr = 0;
  ASSERT_EQ(VqMp3MMCReadOCR(0, &ocr, &status), 1);
  EXPECT_EQ(ocr, 0x80FC0000u);
  USHORT cardStatus = 0;
  ASSERT_EQ(VqMp3MMCReadStatus(0, &cardStatus), 1);
  EXPECT_EQ(cardStatus, sim::kCardStateReady);

  // Temporary write protection, programmed: the card refuses the erase.
  reinterpret_cast<BYTE*>(&csd)[14] |= 0x10;
  // Sends back the CSD read above with one bit changed; the other fields keep the card's own
  // values.
  ASSERT_EQ(VqMp3MMCProgramCSD(0, &csd, &status), 1);
  EXPECT_TRUE(card().writeProtected());
  EXPECT_EQ(VqMp3MMCErase(0, 0, 16, &status), 0);
  EXPECT_EQ(status, sim::kCardWriteProtected);
  reinterpret_cast<BYTE*>(&csd)[0] ^= 0x40;
  // The flipped bit in byte 0 lies in a field the card does not let anyone rewrite, so the whole
  // program command is refused.
  EXPECT_EQ(VqMp3MMCProgramCSD(0, &csd, &status), 0);
  EXPECT_EQ(status, sim::kCardReadOnlyField);
}

TEST_P(MmcWholeStack, SectorsGoAndComeBackInOneAndManyBlocks) {
  open(CardOf(16));
  const Bytes one = Pattern(1, 1), many = Pattern(70, 2);
  ASSERT_EQ(VqMp3MMCWriteBlock(0, 5, const_cast<UCHAR*>(one.data())), 1);
  ASSERT_EQ(VqMp3MMCWriteMultipleBlock(0, 100, 70, const_cast<UCHAR*>(many.data())), 1);
  // 1 + 70 sectors: the exact count also shows that no sector was written twice.
  EXPECT_EQ(player->cardSlot().counters().sectorsWritten, 71u);

  Bytes back(512);
  ASSERT_EQ(VqMp3MMCReadBlock(0, 5, back.data()), 1);
  EXPECT_EQ(back, one);
  back.assign(70 * 512, 0);
  ASSERT_EQ(VqMp3MMCReadMultipleBlock(0, 100, 70, back.data()), 1);
  EXPECT_EQ(back, many);
  // The last sector of the card, and one past it: the card has no data for it.
  ASSERT_EQ(VqMp3MMCReadBlock(0, 32'767, back.data()), 1);
  // 16 MB is 32,768 sectors, numbered 0 to 32,767.
  EXPECT_EQ(VqMp3MMCReadBlock(0, 32'768, back.data()), 0);
}

TEST_P(MmcWholeStack, ARefusalIsQuickAndCarriesTheStatusAFailedExchangeTakesTheTimeOut) {
  sim::Player& p = open(CardOf(16));
  UCHAR status = 0xEE;
  machine::Time start = m().now();
  // The range starts inside the card but ends outside it: 32,760 + 16 = 32,776, and the card has
  // 32,768 sectors.
  EXPECT_EQ(VqMp3MMCErase(0, 32'760, 16, &status), 0);
  EXPECT_EQ(status, sim::kCardOutOfRange);
  EXPECT_LT(m().now() - start, seconds(1));

  p.faults().silence = sim::FaultTrigger{1, 0};
  status = 0xEE;
  start = m().now();
  EXPECT_EQ(VqMp3MMCErase(0, 0, 16, &status), 0);
  // The preset 0xEE is overwritten with 0, so a return of 0 with status 0 means a failed exchange,
  // while a refusal by the card carries a status bit.
  EXPECT_EQ(status, 0);
  EXPECT_GE(m().now() - start, seconds(1));
  p.faults().silence = sim::FaultTrigger{};
  // With the fault cleared the same erase succeeds, so the time-out has not left the stack stuck.
  EXPECT_EQ(VqMp3MMCErase(0, 0, 16, &status), 1);
}

TEST_P(MmcWholeStack, ACardGoesInComesOutAndIsSwapped) {
  sim::Player& p = open(std::nullopt);
  p.cardSlot();  // an empty slot
  ULONG sectors = 7;
  UCHAR status = 0xEE, property = 7, group = 7;
  EXPECT_EQ(VqMp3MMCDetectMedia(0, &sectors, &status, &property, &group), 0);
  EXPECT_EQ(status, sim::kCardNoCard);
  // A failed detect still writes its outputs: the preset 7s become 0 sectors and a group size of
  // 32.
  EXPECT_EQ(sectors, 0u);
  EXPECT_EQ(group, 32);

  auto first = std::make_shared<sim::MemoryCard>(CardOf(16));
  p.cardSlot().insert(first);
  ASSERT_EQ(VqMp3MMCDetectMedia(0, &sectors, &status, &property, &group), 1);
  EXPECT_EQ(sectors, 32'768u);
  const Bytes data = Pattern(1, 7);
  ASSERT_EQ(VqMp3MMCWriteBlock(0, 9, const_cast<UCHAR*>(data.data())), 1);

  auto second = std::make_shared<sim::MemoryCard>(CardOf(32));
  EXPECT_EQ(p.cardSlot().swap(second), first);
  ASSERT_EQ(VqMp3MMCDetectMedia(0, &sectors, &status, &property, &group), 1);
  EXPECT_EQ(sectors, 65'536u);
  Bytes back(512);
  ASSERT_EQ(VqMp3MMCReadBlock(0, 9, back.data()), 1);
  // Sector 9 was written on the first card only. Zeros here show that the read reached the second
  // card and not data kept from the first.
  EXPECT_EQ(back, Bytes(512, 0));

  p.cardSlot().remove();
  EXPECT_EQ(VqMp3MMCDetectMedia(0, &sectors, &status, &property, &group), 0);
  EXPECT_EQ(status, sim::kCardNoCard);
  p.cardSlot().insert(first);
  // Read without another detect after the card went back in; the first card kept its data while it
  // was out of the slot.
  ASSERT_EQ(VqMp3MMCReadBlock(0, 9, back.data()), 1);
  EXPECT_EQ(back, data);
}

TEST_P(MmcWholeStack, TheFileSystemSectorsAreClearedByGroupsAndSingleSectors) {
  // 2 MB, groups of 16: 48 sectors as three groups.
  open(CardOf(2, 16));
  const Bytes data = Pattern(60, 3);
  ASSERT_EQ(VqMp3MMCWriteMultipleBlock(0, 0, 60, const_cast<UCHAR*>(data.data())), 1);
  double progress = 0;
  ASSERT_EQ(VqMp3MMCEraseFileSystemSectors(0, 4'096, &progress), 1);
  EXPECT_EQ(progress, PROGRESS_MAX);
  // 48 sectors / 16 per group = 3 group erases, with no sectors left to clear singly.
  EXPECT_EQ(player->cardSlot().counters().groupsErased, 3u);
  Bytes back(60 * 512);
  ASSERT_EQ(VqMp3MMCReadMultipleBlock(0, 0, 60, back.data()), 1);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 48 * 512), Bytes(48 * 512, 0));
  // Sectors 48 to 59 keep the pattern, so the clearing stops exactly at its end.
  EXPECT_EQ(Bytes(back.begin() + 48 * 512, back.end()), Bytes(data.begin() + 48 * 512, data.end()));

  // The whole card: 128 groups, nothing left over.
  progress = 0;
  ASSERT_EQ(VqMp3MMCEraseAllBlocks(0, 4'096, &progress), 1);
  EXPECT_EQ(progress, PROGRESS_MAX);
  EXPECT_EQ(card().storedSectors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Systems, MmcWholeStack, testing::Values(OsVersion::Win98, OsVersion::WinXP), SystemName);

// Runs a command; its output (both streams) and exit code.
std::pair<int, std::string> RunTool(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "cannot run"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The loop above reads to the end of the output before the pipe is closed. pclose gives a wait
  // status, and callers compare it only with 0, which means the command ended with exit code 0.
  return {::pclose(pipe), output};
}

struct FormatCase {
  const char* name;
  DWORD cardSectors;
  DWORD formatSectors;   // 0: as the card says
  const char* clusters;  // as fsck.fat counts them
};

class MmcFormatOutsideCheck : public MmcStack, public testing::WithParamInterface<FormatCase> {
 protected:
  MmcFormatOutsideCheck() : MmcStack(OsVersion::WinXP) {}
};

TEST_P(MmcFormatOutsideCheck, FsckAndMtoolsAcceptTheFormattedCard) {
  if (std::system("command -v fsck.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
  if (std::system("command -v mdir >/dev/null 2>&1") != 0) GTEST_SKIP() << "mdir (mtools) is not installed";
  const FormatCase& c = GetParam();
  sim::MemoryCardConfig card;
  card.sectors = c.cardSectors;
  open(card);
  ULONG sectors = 0;
  ASSERT_EQ(VqMp3MMCDetectMedia(0, &sectors, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(sectors, c.cardSectors);
  // A smaller count than the card's makes the format see a size the card does not report. Fat12Cut
  // passes 130,765, so T = 130,764, which is in the range where the volume is cut to 4,084
  // clusters.
  if (c.formatSectors) sectors = c.formatSectors;
  double progress = 0;
  ASSERT_EQ(VqMp3MMCFormat(0, sectors, &progress), 1);
  EXPECT_EQ(progress, PROGRESS_MAX);

  // The card read back through the stack, whole.
  const std::string name = std::string(c.name) + "_" + std::to_string(::getpid());
  const std::string image = ::testing::TempDir() + "vqmp3_card_" + name + ".img";
  const std::string volume = ::testing::TempDir() + "vqmp3_card_" + name + ".vol";
  {
    // The block around this stream closes and flushes the image before it is opened again for
    // reading below.
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    constexpr USHORT kChunk = 2048;
    Bytes chunk(kChunk * 512);
    for (ULONG s = 0; s < sectors; s += kChunk) {
      // The last chunk may be short: 130,765 sectors are 63 chunks of 2,048 and one of 1,741.
      const USHORT count = static_cast<USHORT>(std::min<ULONG>(kChunk, sectors - s));
      ASSERT_EQ(VqMp3MMCReadMultipleBlock(0, s, count, chunk.data()), 1) << "sector " << s;
      out.write(reinterpret_cast<const char*>(chunk.data()), count * 512);
    }
  }
  // The partition, where the boot record says it is, for fsck.fat.
  Bytes mbr(512);
  ASSERT_EQ(VqMp3MMCReadBlock(0, 0, mbr.data()), 1);
  // The top byte is widened to DWORD first, because a set high bit shifted by 24 would land in the
  // sign bit of an int.
  const DWORD start = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | DWORD{mbr[457]} << 24;
  const DWORD count = mbr[458] | mbr[459] << 8 | mbr[460] << 16 | DWORD{mbr[461]} << 24;
  {
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff{start} * 512);
    std::ofstream out(volume, std::ios::binary | std::ios::trunc);
    Bytes sector(512);
    for (DWORD s = 0; s < count && in.read(reinterpret_cast<char*>(sector.data()), 512); ++s)
      out.write(reinterpret_cast<const char*>(sector.data()), 512);
    ASSERT_TRUE(out.good());
    // The copy also stops when the image ends, so a partition that reaches past the sectors read
    // back shows up here as too few sectors.
    ASSERT_EQ(static_cast<DWORD>(out.tellp() / 512), count);
  }

  // fsck.fat expects the file system at the start of its file, hence the separate volume file; -n
  // keeps it from changing anything.
  const auto [fsckCode, fsck] = RunTool("fsck.fat -n " + volume);
  EXPECT_EQ(fsckCode, 0) << fsck;
  EXPECT_NE(fsck.find(std::string("0 files, ") + c.clusters), std::string::npos) << fsck;
  // mdir works on the whole image instead, and @@512 points it at the volume in sector 1.
  const auto [mdirCode, mdir] = RunTool("MTOOLS_NO_VFAT=1 mdir -i " + image + "@@512 ::");
  EXPECT_EQ(mdirCode, 0) << mdir;
  EXPECT_NE(mdir.find("No files"), std::string::npos) << mdir;
  std::printf("%s, fsck.fat:\n%smdir:\n%s", c.name, fsck.c_str(), mdir.c_str());
  // A failed EXPECT still gets here, but a failed ASSERT leaves the test earlier and the files
  // stay behind.
  std::remove(image.c_str());
  std::remove(volume.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cards, MmcFormatOutsideCheck,
                         testing::Values(FormatCase{"16MB", 32'768, 0, "0/1023 clusters"},
                                         FormatCase{"32MB", 65'536, 0, "0/2047 clusters"},
                                         FormatCase{"64MB", 131'072, 0, "0/4094 clusters"},
                                         FormatCase{"128MB", 262'144, 0, "0/8189 clusters"},
                                         FormatCase{"Fat12Largest", 130'752, 0, "0/4084 clusters"},
                                         FormatCase{"Fat16Smallest", 130'784, 0, "0/4085 clusters"},
                                         FormatCase{"Fat12Cut", 131'072, 130'765, "0/4084 clusters"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
