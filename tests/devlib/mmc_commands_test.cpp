/*
 * Checks the memory card commands at the level of single transfers, with no card behind them. A
 * FakeChannel logs what is written and read, hands out queued answers in order and can fail a
 * chosen transfer, counted from 0. The first tests compare packets, answers and refusals command
 * by command. The later ones cover the routines built from many commands, clearing and formatting,
 * whose log is reduced to opcodes and sectors and compared as a list. Most expectations therefore
 * rest on the order of transfers: a packet first, then its answer or data.
 */
#include "devlib/mmc_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "devlib/mmc_format.h"
#include "tests/devlib/fake_channel.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace vqmp3;
using devlib_test::Bytes;
using devlib_test::FakeChannel;

// A status answer: the status byte, two unused bytes, then `data`.
Bytes Answer(BYTE status, Bytes data = {}) {
  // The 0xEE filling makes the two unused bytes stand out if a command ever takes its data from
  // them.
  Bytes a(3 + data.size(), 0xEE);
  a[0] = status;
  std::copy(data.begin(), data.end(), a.begin() + 3);
  return a;
}

// Builds the 15 bytes of a detect answer: status 0, the sector count little-endian from byte 3,
// the property at 9 and the erase group at 12. 262,144 sectors, 0x40000, become 00 00 04 00.
Bytes DetectAnswer(DWORD sectors, BYTE property, BYTE eraseGroup) {
  Bytes a(15, 0);
  for (int i = 0; i < 4; ++i) a[3 + i] = static_cast<BYTE>(sectors >> (8 * i));
  a[9] = property;
  a[12] = eraseGroup;
  return a;
}

// A command as the channel saw it: the packet's opcode, the sector of its
// first byte address, and for an erase the sector of its last.
struct Command {
  BYTE opcode;
  DWORD sector;
  // Stays 0 for a packet shorter than 18 bytes, so a single-block write compares equal to {opcode,
  // sector, 0}.
  DWORD last;
  bool operator==(const Command&) const = default;
};

// Little-endian, as the packets carry their addresses. The top byte is widened first so that the
// shift cannot reach the sign bit of an int.
DWORD Address(const Bytes& packet, std::size_t at) {
  return packet[at] | packet[at + 1] << 8 | packet[at + 2] << 16 | DWORD{packet[at + 3]} << 24;
}

// The card commands in the log; a write's data transfer is skipped.
std::vector<Command> Commands(const FakeChannel& ch) {
  std::vector<Command> out;
  for (std::size_t i = 0; i < ch.log.size(); ++i) {
    const auto& t = ch.log[i];
    if (!t.isWrite) continue;
    const Bytes& p = t.bytes;
    // The packet's length tells which addresses it has: 12 bytes or more hold one at byte 6, 18 or
    // more a second at byte 12. Dividing by 512 turns bytes back into sectors, so an erase with
    // 5,120 and 6,656 reads as sectors 10 to 13.
    out.push_back({p[0], p.size() >= 12 ? Address(p, 6) / 512 : 0, p.size() >= 18 ? Address(p, 12) / 512 : 0});
    // The transfer after a single-block write is its data, whose first byte would otherwise be
    // taken for an opcode.
    if (p[0] == MMC_WRITE_BLOCK) ++i;
  }
  return out;
}

class MmcCommandsTest : public testing_support::MachineTest {
 protected:
  FakeChannel ch;
};

struct PacketCase {
  const char* what;
  std::function<int(FakeChannel&)> call;
  Bytes packet;
  // Direction and length of the one transfer that follows the packet: data going out, or an answer
  // or data coming in.
  bool thenWrite;
  DWORD thenLength;
};

TEST_F(MmcCommandsTest, EachCommandsPacketAndItsOneTransfer) {
  // Static, so that the table's lambdas can use both buffers without capturing them. 33 blocks,
  // 0x4200 bytes, are the most that move in one transfer.
  static UCHAR data[33 * 512];
  static UCHAR buffer[2 * 512];
  _MMC_CSD csd;
  // Sixteen different bytes, so that a swapped or shifted CSD byte shows in the packet.
  for (int i = 0; i < 16; ++i) reinterpret_cast<BYTE*>(&csd)[i] = static_cast<BYTE>(0xA0 + i);
  // In these packets byte 0 is the opcode and byte 3 the card; byte 2 is 0x80 where a register or
  // block is read and 0x40 where the card is changed. Block addresses are byte addresses from byte
  // 6 on: sector 1,000 is 512,000, or 0x07D000, sent as 00 D0 07 00. The second address of an
  // erase is the start of its last sector, not its last byte. The null result pointers in several
  // calls are allowed.
  const PacketCase cases[] = {
      {"detect, card 1",
       [](FakeChannel& c) { return MmcDetectMedia(c, 1, nullptr, nullptr, nullptr, nullptr); },
       {0x00, 0x02, 0x00, 0x01, 0x00, 0x00},
       false,
       15},
      {"status",
       [](FakeChannel& c) {
         USHORT s;
         return MmcReadStatus(c, 0, &s);
       },
       {0x01, 0x02, 0x00, 0, 0, 0},
       false,
       3},
      {"CID",
       [](FakeChannel& c) { return MmcReadCid(c, 0, nullptr, nullptr); },
       {0x02, 0x02, 0x80, 0, 0, 0},
       false,
       21},
      {"OCR", [](FakeChannel& c) { return MmcReadOcr(c, 0, nullptr, nullptr); }, {0x03, 0x02, 0x80, 0, 0, 0}, false, 9},
      {"CSD",
       [](FakeChannel& c) { return MmcReadCsd(c, 0, nullptr, nullptr); },
       {0x04, 0x02, 0x80, 0, 0, 0},
       false,
       21},
      {"program CSD",
       [&csd](FakeChannel& c) { return MmcProgramCsd(c, 0, &csd, nullptr); },
       {0x05, 0x02, 0x40, 0,    0,    0,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
        0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0,    0},
       false,
       3},
      {"read block: sector 1,000 at byte 512,000",
       [](FakeChannel& c) { return MmcReadBlock(c, 0, 1000, buffer); },
       {0x06, 0x02, 0x80, 0, 0, 0, 0x00, 0xD0, 0x07, 0x00, 0, 0},
       false,
       512},
      {"read two blocks",
       [](FakeChannel& c) { return MmcReadMultipleBlock(c, 2, 2, 2, buffer); },
       {0x07, 0x02, 0x80, 0x02, 0, 0, 0x00, 0x04, 0, 0, 0, 0, 0x02, 0, 0},
       false,
       1024},
      {"write the last addressable sector",
       [](FakeChannel& c) { return MmcWriteBlock(c, 0, 0x7FFFFF, data); },
       {0x08, 0x02, 0x40, 0, 0, 0, 0x00, 0xFE, 0xFF, 0xFF, 0, 0},
       true,
       512},
      {"write 33 blocks",
       [](FakeChannel& c) { return MmcWriteMultipleBlock(c, 0, 3, 33, data); },
       {0x09, 0x02, 0x40, 0, 0, 0, 0x00, 0x06, 0, 0, 0, 0, 33, 0, 0},
       true,
       0x4200},
      {"erase sectors 10 to 13: bytes 5,120 and 6,656",
       [](FakeChannel& c) { return MmcErase(c, 0, 10, 4, nullptr); },
       {0x0A, 0x02, 0x40, 0, 0, 0, 0x00, 0x14, 0, 0, 0, 0, 0x00, 0x1A, 0, 0, 0, 0},
       false,
       3},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChannel channel;
    channel.answers.push_back(Answer(0));
    EXPECT_EQ(c.call(channel), 1);
    // Exactly two entries: the packet and one transfer, with no further status read after the
    // data.
    ASSERT_EQ(channel.log.size(), 2u);
    EXPECT_EQ(channel.written(0), c.packet);
    EXPECT_EQ(channel.log[1].isWrite, c.thenWrite);
    EXPECT_EQ(channel.log[1].length, c.thenLength);
  }
}

struct StatusCase {
  const char* what;
  std::function<int(FakeChannel&, UCHAR*)> call;
};

// A caller can tell the two failures apart by the status: nonzero comes from the card, zero with a
// result of 0 means that the exchange itself broke.
TEST_F(MmcCommandsTest, ARefusalByTheCardHandsOutItsStatusAFailedExchangeLeavesItZero) {
  const StatusCase cases[] = {
      {"detect", [](FakeChannel& c, UCHAR* s) { return MmcDetectMedia(c, 0, nullptr, s, nullptr, nullptr); }},
      {"CID",
       [](FakeChannel& c, UCHAR* s) {
         _MMC_CID cid;
         return MmcReadCid(c, 0, &cid, s);
       }},
      {"OCR",
       [](FakeChannel& c, UCHAR* s) {
         ULONG ocr;
         return MmcReadOcr(c, 0, &ocr, s);
       }},
      {"CSD",
       [](FakeChannel& c, UCHAR* s) {
         _MMC_CSD csd;
         return MmcReadCsd(c, 0, &csd, s);
       }},
      {"program CSD",
       [](FakeChannel& c, UCHAR* s) {
         _MMC_CSD csd{};
         return MmcProgramCsd(c, 0, &csd, s);
       }},
      {"erase", [](FakeChannel& c, UCHAR* s) { return MmcErase(c, 0, 0, 32, s); }},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChannel refused;
    refused.answers.push_back(Answer(0x08));
    // Preset to a value that no case expects, so a routine that leaves the status alone is
    // noticed.
    UCHAR status = 0xEE;
    EXPECT_EQ(c.call(refused, &status), 0);
    EXPECT_EQ(status, 0x08);

    // 0 fails the packet and 1 the answer. The failing transfer is logged too, hence failing + 1
    // entries and nothing sent after it.
    for (int failing : {0, 1}) {
      FakeChannel broken;
      broken.answers.push_back(Answer(0));
      broken.failTransfer = failing;
      status = 0xEE;
      EXPECT_EQ(c.call(broken, &status), 0);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(broken.log.size(), static_cast<std::size_t>(failing + 1));
    }
  }
}

TEST_F(MmcCommandsTest, DetectHandsOutTheCardOrTheDefaults) {
  ch.answers.push_back(DetectAnswer(262'144, 0x5A, 16));
  ULONG sectors = 0;
  UCHAR status = 0xEE, property = 0, group = 0;
  ASSERT_EQ(MmcDetectMedia(ch, 0, &sectors, &status, &property, &group), 1);
  EXPECT_EQ(sectors, 262'144u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(property, 0x5A);
  EXPECT_EQ(group, 16);

  // No card: the card's numbers are not taken.
  Bytes none = DetectAnswer(262'144, 0x5A, 16);
  none[0] = 1;
  ch.answers.push_back(none);
  // The variables still hold the numbers of the first card, so the checks below prove that the
  // defaults are written and not merely left in place.
  EXPECT_EQ(MmcDetectMedia(ch, 0, &sectors, &status, &property, &group), 0);
  EXPECT_EQ(sectors, 0u);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(property, 0);
  EXPECT_EQ(group, MMC_DEFAULT_ERASE_GROUP);
}

TEST_F(MmcCommandsTest, RegistersComeFromTheirAnswerBytes) {
  Bytes cid(18);
  for (int i = 0; i < 18; ++i) cid[i] = static_cast<BYTE>(i + 1);
  ch.answers.push_back(Answer(0, cid));
  // Little-endian: 00 80 FF 80 reads as 0x80FF8000.
  ch.answers.push_back(Answer(0, {0x00, 0x80, 0xFF, 0x80}));
  // The status command takes its 16 bits from bytes 0 and 1, not from the data after byte 3, so 34
  // 12 gives 0x1234.
  ch.answers.push_back(Bytes{0x34, 0x12, 0x00});
  _MMC_CID got;
  ASSERT_EQ(MmcReadCid(ch, 0, &got, nullptr), 1);
  EXPECT_EQ(std::memcmp(&got, cid.data(), 18), 0);
  ULONG ocr = 0;
  ASSERT_EQ(MmcReadOcr(ch, 0, &ocr, nullptr), 1);
  EXPECT_EQ(ocr, 0x80FF8000u);
  // The status is handed out unjudged.
  USHORT status = 0;
  EXPECT_EQ(MmcReadStatus(ch, 0, &status), 1);
  EXPECT_EQ(status, 0x1234);
  EXPECT_EQ(MmcReadStatus(ch, 0, &status), 0) << "no answer";
}

// Success comes before the pointer check: a null buffer passes with a count of 0 but is refused
// with a count of 2 in the next test. For the erase it also avoids a last sector that would lie
// before the first.
TEST_F(MmcCommandsTest, ACountOfZeroSendsNothing) {
  UCHAR status = 0xEE;
  EXPECT_EQ(MmcReadMultipleBlock(ch, 0, 5, 0, nullptr), 1);
  EXPECT_EQ(MmcWriteMultipleBlock(ch, 0, 5, 0, nullptr), 1);
  EXPECT_EQ(MmcErase(ch, 0, 5, 0, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ch.log.empty());
}

struct RefusedCase {
  const char* what;
  std::function<int(FakeChannel&)> call;
};

// Sector addresses travel as 32-bit byte addresses, so sector 2^23 is the first that does not fit.
// A range must be checked without a sum that wraps: 5 + 0xFFFFFFFF is 4 in 32 bits and would look
// harmless.
TEST_F(MmcCommandsTest, NullPointersAndSectorsPastTheByteAddressesAreRefused) {
  static UCHAR buffer[2 * 512];
  const RefusedCase cases[] = {
      {"read into null", [](FakeChannel& c) { return MmcReadBlock(c, 0, 0, nullptr); }},
      {"read blocks into null", [](FakeChannel& c) { return MmcReadMultipleBlock(c, 0, 0, 2, nullptr); }},
      {"write null", [](FakeChannel& c) { return MmcWriteBlock(c, 0, 0, nullptr); }},
      {"write blocks from null", [](FakeChannel& c) { return MmcWriteMultipleBlock(c, 0, 0, 2, nullptr); }},
      {"program a null CSD", [](FakeChannel& c) { return MmcProgramCsd(c, 0, nullptr, nullptr); }},
      {"read sector 2^23: byte 2^32", [](FakeChannel& c) { return MmcReadBlock(c, 0, 0x800000, buffer); }},
      {"write sector 2^23", [](FakeChannel& c) { return MmcWriteBlock(c, 0, 0x800000, buffer); }},
      {"sector 2^32 / 512 + 1 would wrap onto sector 1",
       [](FakeChannel& c) { return MmcReadBlock(c, 0, 0x800001, buffer); }},
      {"read blocks across 2^32", [](FakeChannel& c) { return MmcReadMultipleBlock(c, 0, 0x7FFFFF, 2, buffer); }},
      {"write blocks across 2^32", [](FakeChannel& c) { return MmcWriteMultipleBlock(c, 0, 0x7FFFFF, 2, buffer); }},
      {"erase across 2^32", [](FakeChannel& c) { return MmcErase(c, 0, 0x7FFFFF, 2, nullptr); }},
      {"erase count wrapping", [](FakeChannel& c) { return MmcErase(c, 0, 5, 0xFFFFFFFF, nullptr); }},
      {"file-system erase, null progress",
       [](FakeChannel& c) { return MmcEraseFileSystemSectors(c, 0, 32'768, nullptr); }},
      {"whole-card erase, null progress", [](FakeChannel& c) { return MmcEraseAllBlocks(c, 0, 32'768, nullptr); }},
      {"whole-card erase past 2^32 bytes",
       [](FakeChannel& c) {
         static double progress;
         return MmcEraseAllBlocks(c, 0, 0x800001, &progress);
       }},
      {"format, null progress", [](FakeChannel& c) { return MmcFormat(c, 0, 32'768, nullptr); }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChannel channel;
    // A planted error code, so that an ERROR_INVALID_PARAMETER left over from the previous case
    // cannot pass for this one.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(c.call(channel), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The refusal must come before the first transfer, or the card would be left waiting in the
    // middle of a command.
    EXPECT_TRUE(channel.log.empty());
  }
}

// 70 sectors split into 33 + 33 + 4, that is 0x4200, 0x4200 and 2,048 bytes, but the one packet
// announces all 70. Each answer has its own fill byte, so the checks at the seams show that the
// pieces lie end to end.
TEST_F(MmcCommandsTest, MoreThan33SectorsMoveInPiecesAfterOnePacket) {
  Bytes first(0x4200, 0x11), second(0x4200, 0x22), third(2048, 0x33);
  ch.answers = {first, second, third};
  // Sixteen bytes more than the read needs; they must keep their 0xEE.
  Bytes buffer(70 * 512 + 16, 0xEE);
  ASSERT_EQ(MmcReadMultipleBlock(ch, 0, 0, 70, buffer.data()), 1);
  ASSERT_EQ(ch.log.size(), 4u);
  EXPECT_EQ(ch.written(0)[12], 70);
  EXPECT_EQ(ch.log[1].length, 0x4200u);
  EXPECT_EQ(ch.log[2].length, 0x4200u);
  EXPECT_EQ(ch.log[3].length, 2048u);
  EXPECT_EQ(buffer[0x4200 - 1], 0x11);
  EXPECT_EQ(buffer[0x4200], 0x22);
  EXPECT_EQ(buffer[70 * 512 - 1], 0x33);
  EXPECT_EQ(buffer[70 * 512], 0xEE);

  FakeChannel writes;
  Bytes data(40 * 512);
  // Every sector is filled with its own number, so a piece sent from the wrong offset differs. 40
  // sectors go out as 33 + 7.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i / 512);
  ASSERT_EQ(MmcWriteMultipleBlock(writes, 0, 0, 40, data.data()), 1);
  ASSERT_EQ(writes.log.size(), 3u);
  EXPECT_EQ(writes.written(1), Bytes(data.begin(), data.begin() + 0x4200));
  EXPECT_EQ(writes.written(2), Bytes(data.begin() + 0x4200, data.end()));
}

TEST_F(MmcCommandsTest, TheFileSystemSectorsByCardSize) {
  struct Case {
    DWORD sectors, clear;
  };
  // Pairs on both sides of each step. The size counts in whole megabytes of 2,048 sectors: 2,047
  // is still 0 MB, and the steps lie at 1, 2, 5, 33 and 65 MB. The result is capped by the card,
  // so 20 sectors give 20 and not 48.
  const Case cases[] = {
      {2'047, 48},  {2'048, 32},   {4'095, 32},    {4'096, 48},    {10'239, 48}, {10'240, 64},    {67'583, 64},
      {67'584, 96}, {133'119, 96}, {133'120, 128}, {262'144, 128}, {20, 20},     {0x800000, 128},  // 4 GB: 2^32 bytes
                                                                                                   // would read as 0 MB
                                                                                                   // in 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(MmcFileSystemSectors(c.sectors), c.clear) << c.sectors;
}

// Records the caller's progress as it stood at every packet the routine sent.
class ProgressChannel : public FakeChannel {
 public:
  bool write(const BYTE* data, DWORD length) override {
    // 18 bytes is an erase packet and 12 a single-block one; the 6-byte detect and the 512-byte
    // data are left out. The value is noted before the packet goes on, so seen[k] is the progress
    // after k commands.
    if (progress && (length == 18 || length == 12)) seen.push_back(*progress);
    return FakeChannel::write(data, length);
  }
  // Borrowed from the test, which sets it before the call; while it is null nothing is recorded.
  double* progress = nullptr;
  std::vector<double> seen;
};

struct ClearCase {
  const char* what;
  bool wholeCard;
  DWORD sectors;
  std::optional<BYTE> eraseGroup;  // none: the card does not answer the detect
  std::vector<Command> commands;   // after the detect
};

Command Erase(DWORD first, DWORD last) { return {MMC_ERASE, first, last}; }
// The end is exclusive: Writes(32, 48) is sectors 32 to 47, while Erase names its last sector.
std::vector<Command> Writes(DWORD from, DWORD to) {
  std::vector<Command> out;
  for (DWORD s = from; s < to; ++s) out.push_back({MMC_WRITE_BLOCK, s, 0});
  return out;
}
std::vector<Command> Join(std::vector<Command> a, const std::vector<Command>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sectors to clear are divided by the card's erase group: 48 sectors with groups of 32 give
// one erase and 16 single writes, and 128 with groups of 48 give two erases and 32 writes. A group
// of 0 must not become a divisor; everything is then written singly.
TEST_F(MmcCommandsTest, ClearingErasesWholeGroupsThenWritesTheRest) {
  const ClearCase cases[] = {
      {"16 MB, groups of 32: two groups", false, 32'768, 32, {Erase(0, 31), Erase(32, 63)}},
      {"1 MB: one group", false, 2'048, 32, {Erase(0, 31)}},
      {"2 MB: a group and 16 sectors", false, 4'096, 32, Join({Erase(0, 31)}, Writes(32, 48))},
      {"64 MB: three groups", false, 131'072, 32, {Erase(0, 31), Erase(32, 63), Erase(64, 95)}},
      {"128 MB, groups of 48", false, 262'144, 48, Join({Erase(0, 47), Erase(48, 95)}, Writes(96, 128))},
      {"groups of 0: every sector written", false, 32'768, 0, Writes(0, 64)},
      {"no answer: groups of 32", false, 32'768, std::nullopt, {Erase(0, 31), Erase(32, 63)}},
      {"a card of 20 sectors", false, 20, 32, Writes(0, 20)},
      {"the whole card of 100 sectors", true, 100, 32,
       Join({Erase(0, 31), Erase(32, 63), Erase(64, 95)}, Writes(96, 100))},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChannel channel;
    // Without a group the detect's packet goes out but its answer, transfer 1, fails. Clearing
    // carries on with the default group of 32 and does not give up.
    if (c.eraseGroup)
      channel.answers.push_back(DetectAnswer(c.sectors, 0, *c.eraseGroup));
    else
      channel.failTransfer = 1;
    // Enough for the erases of any case; the single writes read no answer. Unused answers do no
    // harm.
    for (int i = 0; i < 8; ++i) channel.answers.push_back(Answer(0));
    double progress = 0;
    const int result = c.wholeCard ? MmcEraseAllBlocks(channel, 0, c.sectors, &progress)
                                   : MmcEraseFileSystemSectors(channel, 0, c.sectors, &progress);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(progress, PROGRESS_MAX);
    std::vector<Command> sent = Commands(channel);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().opcode, MMC_DETECT_MEDIA);
    // Every run starts with the detect, so it is checked once here and left out of the tables.
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.commands);
  }
}

TEST_F(MmcCommandsTest, ProgressRisesByOneEveryHundredthGroup) {
  ProgressChannel channel;
  channel.answers.push_back(DetectAnswer(6'400, 0, 32));
  for (int i = 0; i < 200; ++i) channel.answers.push_back(Answer(0));
  double progress = 0;
  channel.progress = &progress;
  ASSERT_EQ(MmcEraseAllBlocks(channel, 0, 6'400, &progress), 1);
  // 200 groups, a step of 2: after groups 1, 3, ... 199.
  ASSERT_EQ(channel.seen.size(), 200u);
  // The recorded value is the one before the group is erased, so the rise after group 1, counted
  // from 0, first shows at index 2. Before group 199 there have been 99 rises, after groups 1, 3
  // and so on to 197.
  EXPECT_EQ(channel.seen[0], 0.0);
  EXPECT_EQ(channel.seen[1], 0.0);
  EXPECT_EQ(channel.seen[2], 1.0);
  EXPECT_EQ(channel.seen[199], 99.0);
  EXPECT_EQ(progress, PROGRESS_MAX);
}

TEST_F(MmcCommandsTest, ClearingStopsAtTheFirstFailure) {
  FakeChannel refused;
  // 128 sectors would take four erases. The second answer refuses, so the third erase is never
  // sent and the last answer stays unused.
  refused.answers = {DetectAnswer(262'144, 0, 32), Answer(0), Answer(1), Answer(0)};
  double progress = 0;
  EXPECT_EQ(MmcEraseFileSystemSectors(refused, 0, 262'144, &progress), 0);
  EXPECT_EQ(Commands(refused).size(), 3u) << "detect and two erases";
  // The progress goes to its end on failure as well, so a display that waits for the maximum does
  // not hang.
  EXPECT_EQ(progress, PROGRESS_MAX);

  FakeChannel failedWrite;
  failedWrite.answers = {DetectAnswer(4'096, 0, 32), Answer(0)};
  // Transfers 0 and 1 are the detect, 2 and 3 the erase, 4 and 5 the packet and data of sector 32;
  // 6 is therefore the packet of sector 33.
  failedWrite.failTransfer = 6;  // the packet of the second single sector
  progress = 0;
  EXPECT_EQ(MmcEraseFileSystemSectors(failedWrite, 0, 4'096, &progress), 0);
  EXPECT_EQ(failedWrite.log.size(), 7u);
  EXPECT_EQ(progress, PROGRESS_MAX);

  FakeChannel noBuffer;
  noBuffer.answers = {DetectAnswer(4'096, 0, 32), Answer(0)};
  // Only the single writes need the buffer, so the erase has already gone out when the allocation
  // fails.
  m().faults().arm("VirtualAlloc", machine::FaultPlan{0, 0, true, 0});
  progress = 0;
  EXPECT_EQ(MmcEraseFileSystemSectors(noBuffer, 0, 4'096, &progress), 0);
  m().faults().disarm("VirtualAlloc");
  EXPECT_EQ(Commands(noBuffer).size(), 2u) << "detect and the one erase";
  EXPECT_EQ(progress, PROGRESS_MAX);
}

TEST_F(MmcCommandsTest, FormatWritesTheSystemAreaInOrder) {
  double progress = 0;
  ASSERT_EQ(MmcFormat(ch, 0, 32'768, &progress), 1);
  EXPECT_EQ(progress, PROGRESS_MAX);
  // F = 4: boot record, boot sector, both FATs cleared, their first
  // sectors, the root directory.
  std::vector<Command> expected = {{MMC_WRITE_BLOCK, 0, 0}, {MMC_WRITE_BLOCK, 1, 0}};
  // Two FATs of four sectors lie at 2 to 5 and 6 to 9. Both are cleared before their first sectors
  // are written again, since the other way round the clearing would wipe the opening entries. The
  // root directory follows in sectors 10 to 25.
  expected = Join(expected, Writes(2, 10));
  expected = Join(expected, {{MMC_WRITE_BLOCK, 2, 0}, {MMC_WRITE_BLOCK, 6, 0}});
  expected = Join(expected, Writes(10, 26));
  EXPECT_EQ(Commands(ch), expected);
  // The format reads nothing back, which is why this test queues no answers.
  EXPECT_TRUE(std::all_of(ch.log.begin(), ch.log.end(), [](const auto& t) { return t.isWrite; }));
  // Each write is a packet and its data, so the data of write n, counted from 0, is entry 2n + 1:
  // 1 is the boot record, 3 the boot sector, 5 the first cleared FAT sector and 21 the first FAT's
  // opening sector.
  const Bytes& mbr = ch.written(1);
  EXPECT_EQ(mbr[450], PARTITION_TYPE_FAT12);
  // The partition covers the card except for the boot record in sector 0: 32,768 - 1.
  EXPECT_EQ(Address(mbr, 458), 32'767u);
  EXPECT_EQ(ch.written(3)[22], 4) << "sectors per FAT";
  EXPECT_EQ(ch.written(5), Bytes(512, 0));
  // The first two FAT12 entries of 12 bits fill three bytes; the fourth byte belongs to free
  // clusters and is 0.
  EXPECT_EQ(Bytes(ch.written(21).begin(), ch.written(21).begin() + 4), (Bytes{0xF8, 0xFF, 0xFF, 0x00}));
}

TEST_F(MmcCommandsTest, FormatFailures) {
  // Past FAT16: refused, nothing written, the progress at its end.
  double progress = 42;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MmcFormat(ch, 0, 0x800000, &progress), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(ch.log.empty());
  EXPECT_EQ(progress, PROGRESS_MAX);

  // No buffer: nothing happens at all.
  m().faults().arm("VirtualAlloc", machine::FaultPlan{0, 0, true, 0});
  // Set back to 42, because the refusal above moved it to the end. Without a buffer the format
  // leaves even the progress alone, unlike clearing, which ends at PROGRESS_MAX.
  progress = 42;
  EXPECT_EQ(MmcFormat(ch, 0, 32'768, &progress), 0);
  EXPECT_EQ(progress, 42.0);
  EXPECT_TRUE(ch.log.empty());
  m().faults().disarm("VirtualAlloc");

  // A failed write ends the format there.
  ch.failTransfer = 5;
  // The log is still empty, so transfer 5 is the data of the third write, the first cleared FAT
  // sector. Six entries mean that nothing was sent after it.
  EXPECT_EQ(MmcFormat(ch, 0, 32'768, &progress), 0);
  EXPECT_EQ(ch.log.size(), 6u);
  EXPECT_EQ(progress, PROGRESS_MAX);
}

}  // namespace
