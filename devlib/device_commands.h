// The player's device commands: info table, power status, chip revision.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <span>

#include "devlib/command_channel.h"
#include "devlib/command_packet.h"

namespace vqmp3 {

inline constexpr DWORD INFO_TABLE_BYTES = 64;
// Entries of two words after the count word: no more fit into 64 bytes.
inline constexpr std::size_t INFO_TABLE_MAX_ENTRIES = 10;

// Info-table entry types.
inline constexpr DWORD INFO_CHIP_REVISION = 0;
inline constexpr DWORD INFO_DCC_VERSION = 1;
inline constexpr DWORD INFO_THIRD_VERSION = 2;

inline constexpr DWORD CHIP_MODEL_8200 = 8200;
inline constexpr DWORD CHIP_MODEL_8210 = 8210;

struct InfoTableEntry {
  DWORD type;
  DWORD value;
};

struct InfoTable {
  std::array<InfoTableEntry, INFO_TABLE_MAX_ENTRIES> entries{};
  std::size_t count = 0;  // entries that lie within the answer
};

// A device command: one word, class 0, never a direction.
CommandPacket BuildDeviceCommand(BYTE opcode);

// The entries of a 64-byte answer; a count word above 10 is cut to the
// entries that fit.
InfoTable ParseInfoTable(std::span<const BYTE, INFO_TABLE_BYTES> answer);
// Value of the first entry of a type, or `absent`.
DWORD FirstInfoValue(const InfoTable& table, DWORD type, DWORD absent);
// Chip model from the revision answer: bits 8 to 23 hold it in hex digits.
DWORD ChipModelFromRevision(DWORD revision);

// DEVICE_GET_INFO_TABLE: true when the write and the 64-byte read went.
[[nodiscard]] bool ReadDeviceInfoTable(CommandChannel& channel, std::span<BYTE, INFO_TABLE_BYTES> answer);
// The info table's values of types 0, 1 and 2, each into its pointer when
// not null; a later entry of a type overwrites an earlier one. True when the
// table was read, also with no entries.
[[nodiscard]] bool ReadChipInfo(CommandChannel& channel, DWORD* chipRevision, DWORD* dccVersion, DWORD* thirdVersion);
// DEVICE_GET_POWER_STATUS: the 24-bit status (non-zero: battery too low).
[[nodiscard]] bool ReadPowerStatus(CommandChannel& channel, DWORD& powerStatus);
// DEVICE_GET_CHIP_REVISION: the 24-bit revision word.
[[nodiscard]] bool ReadChipRevision(CommandChannel& channel, DWORD& revision);

}  // namespace vqmp3
