/*
 * Runs the device commands against a scripted channel and checks the bytes sent, the length asked
 * for and the values decoded from the answer. A command is one write followed by one read, so the
 * channel's log holds two entries on success and one if the write fails. The rest covers the info
 * table, a count word followed by type and value pairs, and the chip model derived from the
 * revision.
 */
#include "devlib/device_commands.h"

#include <gtest/gtest.h>

#include "tests/devlib/fake_channel.h"

namespace {

using namespace vqmp3;
using devlib_test::Bytes;
using devlib_test::FakeChannel;

// A 64-byte info-table answer with the given count word and entries.
Bytes InfoAnswer(DWORD count, std::initializer_list<InfoTableEntry> entries) {
  Bytes a(64, 0);
  auto put = [&a](std::size_t at, DWORD v) {
    for (int i = 0; i < 3; ++i) a[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put(0, count);
  // Entries follow the 3-byte count and take 6 bytes each, so ten of them end at 3 + 60 = 63 and
  // leave one byte of the 64 over.
  std::size_t at = 3;
  for (const auto& e : entries) {
    put(at, e.type);
    put(at + 3, e.value);
    at += 6;
  }
  return a;
}

struct DeviceCommandCase {
  BYTE opcode;
  DWORD answerLength;
};

TEST(DeviceCommands, EachIsOneThreeByteWordAndOneRead) {
  const DeviceCommandCase cases[] = {
      {DEVICE_GET_INFO_TABLE, 64}, {DEVICE_GET_POWER_STATUS, 3}, {DEVICE_GET_CHIP_REVISION, 3}};
  for (const auto& c : cases) {
    FakeChannel ch;
    ch.answers.push_back(Bytes{0x01, 0x02, 0x03});
    DWORD value = 0;
    std::array<BYTE, 64> table{};
    bool ok = c.opcode == DEVICE_GET_INFO_TABLE     ? ReadDeviceInfoTable(ch, table)
              : c.opcode == DEVICE_GET_POWER_STATUS ? ReadPowerStatus(ch, value)
                                                    : ReadChipRevision(ch, value);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ch.log.size(), 2u);
    EXPECT_EQ(ch.written(0), (Bytes{c.opcode, 0x00, 0x00}));
    EXPECT_FALSE(ch.log[1].isWrite);
    EXPECT_EQ(ch.log[1].length, c.answerLength);
    if (c.answerLength == 3) {
      EXPECT_EQ(value, 0x030201u);
    }
  }
}

TEST(DeviceCommands, FailedWriteSendsNoReadAndFails) {
  FakeChannel ch;
  // Transfer 0 is the command's write. The output must then keep its old value, here 7.
  ch.failTransfer = 0;
  DWORD power = 7;
  EXPECT_FALSE(ReadPowerStatus(ch, power));
  EXPECT_EQ(ch.log.size(), 1u);
  EXPECT_EQ(power, 7u);
}

// An empty table is a success that leaves the outputs alone, so a caller has to set its defaults
// beforehand. A null output is skipped.
TEST(DeviceCommands, InfoTableWithNoEntriesStillCountsAsRead) {
  FakeChannel ch;
  ch.answers.push_back(InfoAnswer(0, {}));
  DWORD revision = 0xAA, dcc = 0xBB;
  EXPECT_TRUE(ReadChipInfo(ch, &revision, &dcc, nullptr));
  EXPECT_EQ(revision, 0xAAu);
  EXPECT_EQ(dcc, 0xBBu);
}

// With two type-1 entries the two readers disagree: FirstInfoValue stops at 0x0101, while
// ReadChipInfo goes on and ends with 0x0099.
TEST(DeviceCommands, DccVersionTakesTheFirstEntryChipInfoTheLast) {
  const Bytes answer = InfoAnswer(4, {{0, 0x0200}, {1, 0x0101}, {2, 0x5}, {1, 0x0099}});
  const InfoTable table = ParseInfoTable(std::span<const BYTE, 64>(answer.data(), 64));
  EXPECT_EQ(FirstInfoValue(table, INFO_DCC_VERSION, 0), 0x0101u);
  FakeChannel ch;
  ch.answers.push_back(answer);
  DWORD revision = 0, dcc = 0, third = 0;
  ASSERT_TRUE(ReadChipInfo(ch, &revision, &dcc, &third));
  EXPECT_EQ(revision, 0x0200u);
  EXPECT_EQ(dcc, 0x0099u);
  EXPECT_EQ(third, 5u);
}

// The count word comes from the device: it never takes the parser past the
// 64 bytes it read, and entries of unknown types are skipped.
TEST(DeviceCommands, InfoTableCountIsBoundedByTheAnswer) {
  // The count claims 0xFFFFFF entries, but only ten fit. The one known type sits in the tenth
  // place, so a parser that stopped too early would miss it.
  Bytes answer =
      InfoAnswer(0xFFFFFF, {{7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}, {1, 0x0123}});
  answer[63] = 1;  // what an eleventh entry's type would start with
  const InfoTable table = ParseInfoTable(std::span<const BYTE, 64>(answer.data(), 64));
  EXPECT_EQ(table.count, INFO_TABLE_MAX_ENTRIES);
  EXPECT_EQ(FirstInfoValue(table, INFO_DCC_VERSION, 0), 0x0123u);
  FakeChannel ch;
  ch.answers.push_back(answer);
  DWORD dcc = 0;
  ASSERT_TRUE(ReadChipInfo(ch, nullptr, &dcc, nullptr));
  EXPECT_EQ(dcc, 0x0123u);
}

// The low byte is dropped first: 0x8210AB becomes 0x821000, model 8210. Every other revision here,
// 0 included, gives 8200.
TEST(DeviceCommands, ChipModelFromRevisionMaskedWith0xFFFF00) {
  const std::pair<DWORD, DWORD> cases[] = {
      {0x8210AB, 8210}, {0x821000, 8210}, {0x8200AB, 8200}, {0x0, 8200}, {0x821100, 8200}};
  for (const auto& [revision, model] : cases) EXPECT_EQ(ChipModelFromRevision(revision), model) << revision;
}

TEST(DeviceCommands, PowerStatusOfOneIsHandedOut) {
  FakeChannel ch;
  ch.answers.push_back(Bytes{1, 0, 0});
  DWORD power = 0;
  ASSERT_TRUE(ReadPowerStatus(ch, power));
  EXPECT_EQ(power, 1u);
}

}  // namespace
