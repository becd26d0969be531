// The command packet: a run of 24-bit words, least significant byte first,
// that the host writes to the player's firmware in one bulk write.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <span>

namespace vqmp3 {

// Command classes (byte 1 of the header word).
inline constexpr BYTE CMD_CLASS_DEVICE = 0;
inline constexpr BYTE CMD_CLASS_NAND = 1;
inline constexpr BYTE CMD_CLASS_MMC = 2;

// Direction (byte 2 of the header word).
inline constexpr BYTE CMD_DIR_NONE = 0;
inline constexpr BYTE CMD_DIR_IN = 0x80;   // the device sends data
inline constexpr BYTE CMD_DIR_OUT = 0x40;  // the host sends data

// Device commands.
inline constexpr BYTE DEVICE_GET_INFO_TABLE = 0x03;
inline constexpr BYTE DEVICE_GET_POWER_STATUS = 0x0A;
inline constexpr BYTE DEVICE_GET_CHIP_REVISION = 0x0C;

// NAND commands.
inline constexpr BYTE NAND_WRITE_PAGE = 0x00;
inline constexpr BYTE NAND_WRITE_PAGES = 0x01;
inline constexpr BYTE NAND_READ_PAGES = 0x03;
inline constexpr BYTE NAND_ERASE_BLOCK = 0x04;
inline constexpr BYTE NAND_READ_ID = 0x06;
inline constexpr BYTE NAND_READ_BLOCK_INFO = 0x0C;
inline constexpr BYTE NAND_READ_SERIAL = 0x0D;

// Memory-card commands.
inline constexpr BYTE MMC_DETECT_MEDIA = 0x00;
inline constexpr BYTE MMC_READ_STATUS = 0x01;
inline constexpr BYTE MMC_READ_CID = 0x02;
inline constexpr BYTE MMC_READ_OCR = 0x03;
inline constexpr BYTE MMC_READ_CSD = 0x04;
inline constexpr BYTE MMC_PROGRAM_CSD = 0x05;
inline constexpr BYTE MMC_READ_BLOCK = 0x06;
inline constexpr BYTE MMC_READ_MULTIPLE_BLOCK = 0x07;
inline constexpr BYTE MMC_WRITE_BLOCK = 0x08;
inline constexpr BYTE MMC_WRITE_MULTIPLE_BLOCK = 0x09;
inline constexpr BYTE MMC_ERASE = 0x0A;
inline constexpr BYTE MMC_READ_SERIAL = 0x0B;

// Players whose DCC version is above this take a direction byte in NAND packets.
inline constexpr DWORD DCC_VERSION_WITH_DIRECTION = 0x100;

// The drivers pass at most this many bytes per transfer, and never split one.
inline constexpr DWORD MAX_TRANSFER_BYTES = 0x4200;
// Every read moves whole units of this size.
inline constexpr DWORD READ_UNIT_BYTES = 64;

inline constexpr DWORD WORD24_MAX = 0xFFFFFF;

constexpr DWORD RoundUpToReadUnits(DWORD length) {
  return (length + READ_UNIT_BYTES - 1) / READ_UNIT_BYTES * READ_UNIT_BYTES;
}
constexpr DWORD ReadUnits(DWORD length) { return (length + READ_UNIT_BYTES - 1) / READ_UNIT_BYTES; }

// Direction byte of a NAND command for a player with the given DCC version.
BYTE NandDirection(BYTE opcode, DWORD dccVersion);
// Direction byte of a memory-card command, chosen by opcode alone.
BYTE MmcDirection(BYTE opcode);

class CommandPacket {
 public:
  static constexpr std::size_t kMaxWords = 8;

  // A packet of `words` words (header included), all zero but the header.
  CommandPacket(BYTE opcode, BYTE commandClass, BYTE direction, std::size_t words);

  // Word `index` := value; a value wider than 24 bits is a builder bug.
  void setWord(std::size_t index, DWORD value);
  // Words `index` and `index` + 1 := a 32-bit value in the first four bytes.
  void setDoubleWord(std::size_t index, DWORD value);
  // One byte inside a word (the memory-card header's card number).
  void setByte(std::size_t offset, BYTE value);

  [[nodiscard]] DWORD word(std::size_t index) const;
  [[nodiscard]] std::span<const BYTE> bytes() const { return {bytes_.data(), length_}; }
  [[nodiscard]] DWORD length() const { return static_cast<DWORD>(length_); }
  [[nodiscard]] BYTE opcode() const { return bytes_[0]; }
  [[nodiscard]] BYTE commandClass() const { return bytes_[1]; }
  [[nodiscard]] BYTE direction() const { return bytes_[2]; }

 private:
  std::array<BYTE, kMaxWords * 3> bytes_{};
  std::size_t length_;
};

// The 24-bit word at word position `index` of an answer; the caller keeps
// the word within the bytes it read.
DWORD AnswerWord(std::span<const BYTE> answer, std::size_t index);

}  // namespace vqmp3
