/*
 * Builds one-word device commands, sends them over a command channel and decodes the answers. The
 * reading functions share one path: write the packet, then read an answer of fixed length. Parsing
 * is kept apart from the channel, so ParseInfoTable and FirstInfoValue work on bytes already in
 * memory. No state is kept between calls.
 */
#include "devlib/device_commands.h"

#include <algorithm>

namespace vqmp3 {

namespace {

constexpr DWORD kWordAnswerBytes = 3;

bool SendDeviceCommand(CommandChannel& channel, BYTE opcode, BYTE* answer, DWORD answerLength) {
  const CommandPacket packet = BuildDeviceCommand(opcode);
  // The answer is asked for only after the command has gone out; a failed write ends the exchange.
  if (!channel.write(packet.bytes().data(), packet.length())) return false;
  return channel.read(answer, answerLength);
}

bool ReadWordAnswer(CommandChannel& channel, BYTE opcode, DWORD& value) {
  std::array<BYTE, kWordAnswerBytes> answer{};
  // On failure `value` keeps what the caller had in it.
  if (!SendDeviceCommand(channel, opcode, answer.data(), kWordAnswerBytes)) return false;
  value = AnswerWord(answer, 0);
  return true;
}

}  // namespace

CommandPacket BuildDeviceCommand(BYTE opcode) { return CommandPacket(opcode, CMD_CLASS_DEVICE, CMD_DIR_NONE, 1); }

InfoTable ParseInfoTable(std::span<const BYTE, INFO_TABLE_BYTES> answer) {
  InfoTable table;
  // The device's count word is trusted only as far as the 64 bytes reach.
  table.count = std::min<std::size_t>(AnswerWord(answer, 0), INFO_TABLE_MAX_ENTRIES);
  // Word 0 is the count, so entry i lies in words 1 + 2i and 2 + 2i. Ten entries end with word 20:
  // 21 words of 3 bytes, 63 of the 64.
  for (std::size_t i = 0; i < table.count; ++i)
    table.entries[i] = {AnswerWord(answer, 1 + 2 * i), AnswerWord(answer, 2 + 2 * i)};
  return table;
}

DWORD FirstInfoValue(const InfoTable& table, DWORD type, DWORD absent) {
  for (std::size_t i = 0; i < table.count; ++i)
    if (table.entries[i].type == type) return table.entries[i].value;
  return absent;
}

DWORD ChipModelFromRevision(DWORD revision) {
  // 0x821005 masks to 0x821000 and gives 8210; every other pattern falls back to 8200.
  return (revision & 0xFFFF00) == 0x821000 ? CHIP_MODEL_8210 : CHIP_MODEL_8200;
}

bool ReadDeviceInfoTable(CommandChannel& channel, std::span<BYTE, INFO_TABLE_BYTES> answer) {
  return SendDeviceCommand(channel, DEVICE_GET_INFO_TABLE, answer.data(), INFO_TABLE_BYTES);
}

bool ReadChipInfo(CommandChannel& channel, DWORD* chipRevision, DWORD* dccVersion, DWORD* thirdVersion) {
  std::array<BYTE, INFO_TABLE_BYTES> answer{};
  if (!ReadDeviceInfoTable(channel, answer)) return false;
  const InfoTable table = ParseInfoTable(answer);
  DWORD* const targets[] = {chipRevision, dccVersion, thirdVersion};
  for (std::size_t i = 0; i < table.count; ++i) {
    const InfoTableEntry& e = table.entries[i];
    // The type comes from the device, so its range is checked before it indexes `targets`.
    if (e.type <= INFO_THIRD_VERSION && targets[e.type]) *targets[e.type] = e.value;
  }
  return true;
}

bool ReadPowerStatus(CommandChannel& channel, DWORD& powerStatus) {
  return ReadWordAnswer(channel, DEVICE_GET_POWER_STATUS, powerStatus);
}

bool ReadChipRevision(CommandChannel& channel, DWORD& revision) {
  return ReadWordAnswer(channel, DEVICE_GET_CHIP_REVISION, revision);
}

}  // namespace vqmp3
