/*
 * Pins the byte layout of command packets, the direction byte chosen for NAND and memory card
 * opcodes, and the rounding of read lengths to 64-byte units. Each test compares the results with
 * literal values, so a change to the wire format shows up here.
 */
#include "devlib/command_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vqmp3;

TEST(CommandPacket, WordsAreThreeBytesLeastSignificantFirst) {
  // The first word holds opcode, class and direction, one byte each (03 01 80); the last argument
  // counts words, so 5 * 3 = 15 bytes.
  CommandPacket p(NAND_READ_PAGES, CMD_CLASS_NAND, CMD_DIR_IN, 5);
  p.setWord(1, 0x123456);
  // A double word takes two word slots: its four bytes fill bytes 6 to 9, and bytes 10 and 11 stay
  // zero.
  p.setDoubleWord(2, 0xA1B2C3D4);
  p.setWord(4, 0x07);
  const std::vector<BYTE> expected = {0x03, 0x01, 0x80, 0x56, 0x34, 0x12, 0xD4, 0xC3,
                                      0xB2, 0xA1, 0x00, 0x00, 0x07, 0x00, 0x00};
  EXPECT_EQ(std::vector<BYTE>(p.bytes().begin(), p.bytes().end()), expected);
  EXPECT_EQ(p.word(1), 0x123456u);
  EXPECT_EQ(p.length(), 15u);
}

struct NandDirectionCase {
  BYTE opcode;
  BYTE withDirection;  // for a DCC version above 0x100
};

TEST(CommandPacket, NandDirectionOnlyAboveDccVersion0x100) {
  const NandDirectionCase cases[] = {
      {NAND_READ_ID, CMD_DIR_IN},       {NAND_READ_PAGES, CMD_DIR_IN},   {NAND_READ_BLOCK_INFO, CMD_DIR_IN},
      {NAND_WRITE_PAGE, CMD_DIR_OUT},   {NAND_WRITE_PAGES, CMD_DIR_OUT}, {NAND_ERASE_BLOCK, CMD_DIR_OUT},
      {NAND_READ_SERIAL, CMD_DIR_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NandDirection(c.opcode, 0), CMD_DIR_NONE) << int(c.opcode);
    EXPECT_EQ(NandDirection(c.opcode, 0x100), CMD_DIR_NONE) << int(c.opcode);
    EXPECT_EQ(NandDirection(c.opcode, 0x101), c.withDirection) << int(c.opcode);
    EXPECT_EQ(NandDirection(c.opcode, 0xFFFFFF), c.withDirection) << int(c.opcode);
  }
}

TEST(CommandPacket, MemoryCardDirectionByOpcode) {
  const BYTE expected[] = {0, 0, 0x80, 0x80, 0x80, 0x40, 0x80, 0x80, 0x40, 0x40, 0x40, 0, 0};
  for (BYTE op = 0; op < 13; ++op) EXPECT_EQ(MmcDirection(op), expected[op]) << int(op);
  EXPECT_EQ(MmcDirection(0xFF), 0);
}

TEST(CommandPacket, ReadsAreWholeUnitsOf64Bytes) {
  EXPECT_EQ(RoundUpToReadUnits(3), 64u);
  EXPECT_EQ(RoundUpToReadUnits(64), 64u);
  // 528 is 8 * 64 + 16, so a ninth unit is needed: 9 * 64 = 576.
  EXPECT_EQ(RoundUpToReadUnits(528), 576u);
  EXPECT_EQ(ReadUnits(256 * 6), 24u);
}

}  // namespace
