// The memory-card commands: each builds its packet (a 6-byte header, byte
// addresses as two words, counts as one word) and exchanges it over a
// CommandChannel; above them the file-system-sector erase, the whole-card
// erase and the card format. The exports of VqMp3 call these on the device
// channel; they take no lock.
#pragma once

#include <windows.h>

#include <cstddef>

#include "devlib/VqMp3.h"
#include "devlib/command_channel.h"
#include "devlib/command_packet.h"

namespace vqmp3 {

inline constexpr DWORD MMC_SECTOR_BYTES = 512;
inline constexpr std::size_t MMC_HEADER_WORDS = 2;
// One bulk transfer carries at most this many sectors.
inline constexpr DWORD MMC_SECTORS_PER_TRANSFER = MAX_TRANSFER_BYTES / MMC_SECTOR_BYTES;
// Byte addresses are 32 bits: sectors from here on cannot be addressed.
inline constexpr DWORD MMC_ADDRESSABLE_SECTORS = 1u << 23;
// Taken when the card does not say.
inline constexpr BYTE MMC_DEFAULT_ERASE_GROUP = 32;

// Answer lengths; the card's status is byte 0, its data starts at byte 3.
inline constexpr DWORD MMC_DETECT_ANSWER_BYTES = 15;
inline constexpr DWORD MMC_STATUS_ANSWER_BYTES = 3;
inline constexpr DWORD MMC_CID_ANSWER_BYTES = 21;
inline constexpr DWORD MMC_OCR_ANSWER_BYTES = 9;
inline constexpr DWORD MMC_CSD_ANSWER_BYTES = 21;
inline constexpr std::size_t MMC_ANSWER_DATA = 3;

// The header: opcode, class 2, the opcode's direction, the card number.
CommandPacket BuildMmcHeader(BYTE opcode, BYTE card, std::size_t words = MMC_HEADER_WORDS);
// Read or write of one sector (12 bytes) or of `count` sectors (15 bytes).
CommandPacket BuildMmcBlockPacket(BYTE opcode, BYTE card, DWORD sector);
CommandPacket BuildMmcMultipleBlockPacket(BYTE opcode, BYTE card, DWORD sector, WORD count);
CommandPacket BuildMmcErasePacket(BYTE card, DWORD firstSector, DWORD lastSector);
CommandPacket BuildMmcProgramCsdPacket(BYTE card, const _MMC_CSD& csd);

// True when sectors first .. first + count - 1 all have a 32-bit byte address.
[[nodiscard]] constexpr bool MmcSectorsAddressable(DWORD first, DWORD count) {
  return count <= MMC_ADDRESSABLE_SECTORS && first <= MMC_ADDRESSABLE_SECTORS - count;
}

// The packet, then (when it went) the answer; true when both transfers went.
[[nodiscard]] bool MmcTransact(CommandChannel& channel, const CommandPacket& packet, BYTE* answer, DWORD answerLength);

// The exports' bodies, on a given channel; same arguments and results.
[[nodiscard]] int MmcDetectMedia(CommandChannel& channel, UCHAR card, ULONG* sectorCount, UCHAR* cardStatus,
                                 UCHAR* cardProperty, UCHAR* eraseGroupSize);
[[nodiscard]] int MmcReadStatus(CommandChannel& channel, UCHAR card, USHORT* status);
[[nodiscard]] int MmcReadCid(CommandChannel& channel, UCHAR card, _MMC_CID* cid, UCHAR* cardStatus);
[[nodiscard]] int MmcReadOcr(CommandChannel& channel, UCHAR card, ULONG* ocr, UCHAR* cardStatus);
[[nodiscard]] int MmcReadCsd(CommandChannel& channel, UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus);
[[nodiscard]] int MmcProgramCsd(CommandChannel& channel, UCHAR card, const _MMC_CSD* csd, UCHAR* cardStatus);
[[nodiscard]] int MmcReadBlock(CommandChannel& channel, UCHAR card, ULONG sector, UCHAR* buffer);
[[nodiscard]] int MmcReadMultipleBlock(CommandChannel& channel, UCHAR card, ULONG sector, USHORT count, UCHAR* buffer);
[[nodiscard]] int MmcWriteBlock(CommandChannel& channel, UCHAR card, ULONG sector, const UCHAR* data);
[[nodiscard]] int MmcWriteMultipleBlock(CommandChannel& channel, UCHAR card, ULONG sector, USHORT count,
                                        const UCHAR* data);
[[nodiscard]] int MmcErase(CommandChannel& channel, UCHAR card, ULONG firstSector, ULONG sectorCount,
                           UCHAR* cardStatus);

// Sectors that the file-system-sector erase clears on a card of `sectors`.
[[nodiscard]] DWORD MmcFileSystemSectors(DWORD sectors);
[[nodiscard]] int MmcEraseFileSystemSectors(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress);
[[nodiscard]] int MmcEraseAllBlocks(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress);
[[nodiscard]] int MmcFormat(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress);

}  // namespace vqmp3
