/*
 * Builds command packets in a fixed buffer and picks their direction byte. The constructor writes
 * the header word, the setters fill the words after it, and bytes() exposes the used length for
 * sending. AnswerWord decodes the same 24-bit layout from a player's answer, and word() reuses it
 * on the packet itself.
 */
#include "devlib/command_packet.h"

#include <cassert>

namespace vqmp3 {

BYTE NandDirection(BYTE opcode, DWORD dccVersion) {
  // Version 0x100 itself still gets no direction, and neither does 0, the value the connection
  // code keeps when the version cannot be read.
  if (dccVersion <= DCC_VERSION_WITH_DIRECTION) return CMD_DIR_NONE;
  switch (opcode) {
    case NAND_READ_ID:
    case NAND_READ_PAGES:
    case NAND_READ_BLOCK_INFO:
      return CMD_DIR_IN;
    case NAND_WRITE_PAGE:
    case NAND_WRITE_PAGES:
    case NAND_ERASE_BLOCK:
      return CMD_DIR_OUT;
    default:
      return CMD_DIR_NONE;  // the serial-number read never carries one
  }
}

BYTE MmcDirection(BYTE opcode) {
  switch (opcode) {
    case MMC_READ_CID:
    case MMC_READ_OCR:
    case MMC_READ_CSD:
    case MMC_READ_BLOCK:
    case MMC_READ_MULTIPLE_BLOCK:
      return CMD_DIR_IN;
    case MMC_PROGRAM_CSD:
    case MMC_WRITE_BLOCK:
    case MMC_WRITE_MULTIPLE_BLOCK:
    case MMC_ERASE:
      return CMD_DIR_OUT;
    default:
      return CMD_DIR_NONE;
  }
}

CommandPacket::CommandPacket(BYTE opcode, BYTE commandClass, BYTE direction, std::size_t words) : length_(words * 3) {
  assert(words >= 1 && words <= kMaxWords);
  bytes_[0] = opcode;
  bytes_[1] = commandClass;
  bytes_[2] = direction;
}

void CommandPacket::setWord(std::size_t index, DWORD value) {
  // Index 0 is refused because it would overwrite the header.
  assert(index >= 1 && (index + 1) * 3 <= length_ && value <= WORD24_MAX);
  bytes_[index * 3] = static_cast<BYTE>(value);
  bytes_[index * 3 + 1] = static_cast<BYTE>(value >> 8);
  bytes_[index * 3 + 2] = static_cast<BYTE>(value >> 16);
}

// The value spans two words with the last two bytes cleared, so 0x12345678 reads back through
// word() as 0x345678 and then 0x000012.
void CommandPacket::setDoubleWord(std::size_t index, DWORD value) {
  assert(index >= 1 && (index + 2) * 3 <= length_);
  for (std::size_t i = 0; i < 4; ++i) bytes_[index * 3 + i] = static_cast<BYTE>(value >> (8 * i));
  bytes_[index * 3 + 4] = 0;
  bytes_[index * 3 + 5] = 0;
}

void CommandPacket::setByte(std::size_t offset, BYTE value) {
  assert(offset >= 3 && offset < length_);
  bytes_[offset] = value;
}

DWORD CommandPacket::word(std::size_t index) const { return AnswerWord(bytes(), index); }

DWORD AnswerWord(std::span<const BYTE> answer, std::size_t index) {
  assert((index + 1) * 3 <= answer.size());
  return static_cast<DWORD>(answer[index * 3]) | static_cast<DWORD>(answer[index * 3 + 1]) << 8 |
         static_cast<DWORD>(answer[index * 3 + 2]) << 16;
}

}  // namespace vqmp3
