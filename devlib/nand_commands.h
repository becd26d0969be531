// The NAND command routines: each builds its packet, moves its pages through
// the media row's I/O buffer and reads its answer over a CommandChannel.
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>

#include "devlib/VqMp3.h"
#include "devlib/command_channel.h"
#include "devlib/command_packet.h"
#include "devlib/nand_format.h"

namespace vqmp3 {

// What the routines need of a media row's scan state. A row is ready once a
// scan has set a known media type and allocated its I/O buffer.
struct NandRow {
  BYTE mediaRow = 0;                     // carried in every command's last word
  DWORD mediaType = MEDIA_TYPE_UNKNOWN;  // of the last scan
  BYTE* ioBuffer = nullptr;              // one block of raw pages, P × 528 bytes
  std::size_t ioBufferSize = 0;
};

// The channel and the player's DCC version, which decides the direction byte.
struct NandLink {
  CommandChannel& channel;
  DWORD dccVersion;
};

inline constexpr DWORD BLOCK_INFO_BYTES = 6;  // redundant bytes 4 to 9 of a block
inline constexpr DWORD FLASH_ID_ANSWER_BYTES = 6;
inline constexpr DWORD ERASE_ANSWER_BYTES = 6;

// Packets, as the player takes them.
CommandPacket BuildReadIdPacket(DWORD dccVersion, BYTE chip);
CommandPacket BuildReadPagesPacket(DWORD dccVersion, DWORD byteAddress, WORD pageSize, DWORD pageCount, BYTE mediaRow);
CommandPacket BuildReadBlockInfoPacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, DWORD blockCount,
                                       DWORD blockDataBytes, BYTE mediaRow);
CommandPacket BuildWritePagePacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, BYTE mediaRow);
CommandPacket BuildWritePagesPacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, DWORD pageCount,
                                    BYTE mediaRow);
CommandPacket BuildEraseBlockPacket(DWORD dccVersion, DWORD byteAddress, WORD pagesPerBlock, BYTE mediaRow);

struct FlashId {
  bool found;        // the answer's status word was 0
  DWORD makerClass;  // 0 maker 0x98, 1 maker 0xEC, 2 any other
  DWORD mediaType;   // 36 when the id names no known size
};

// Every routine returns false as soon as a transfer fails, and refuses (false,
// nothing sent) arguments that do not fit the row: a row that is not ready,
// page sizes other than its geometry's, a run of pages or blocks outside the
// flash or longer than a block, a buffer too small for what it must hold.

// NAND_READ_ID for a chip; `id` is written only when the exchange went.
[[nodiscard]] bool ReadFlashId(NandLink link, BYTE chip, FlashId& id);

// NAND_READ_PAGES into the I/O buffer; with a destination, the first
// `bytesToCopy` bytes of each page are copied there one after the other.
// An empty destination leaves the pages in the I/O buffer.
[[nodiscard]] bool ReadPages(NandLink link, NandRow& row, std::span<BYTE> destination, DWORD pageCount,
                             DWORD byteAddress, WORD pageSize, WORD bytesToCopy);

// NAND_READ_BLOCK_INFO: six bytes a block into `destination`, and never more
// than blockCount × 6 bytes.
[[nodiscard]] bool ReadBlockInfo(NandLink link, const NandRow& row, std::span<BYTE> destination, DWORD blockCount,
                                 DWORD byteAddress, WORD rawPageSize, WORD pagesPerBlock, WORD dataPageSize);

// NAND_WRITE_PAGE of one data page with ECC and the address field of
// `logicalBlock` (NO_LOGICAL_BLOCK: zeros); media types 3 to 35 only.
[[nodiscard]] bool WriteDataPage(NandLink link, NandRow& row, std::span<const BYTE, DATA_PAGE_BYTES> data,
                                 DWORD byteAddress, WORD rawPageSize, WORD dataPageSize, WORD logicalBlock);

// NAND_WRITE_PAGE of one version page; on media types 0 to 2 nothing is
// written and the result is true.
[[nodiscard]] bool WriteVersionPage(NandLink link, NandRow& row, DWORD byteAddress, WORD rawPageSize, WORD dataPageSize,
                                    WORD version);

// How WritePages forms the redundant areas.
struct PageForm {
  bool marker = false;  // system-block form for a block of `blockStatus`
  BYTE blockStatus = 0;
  bool zero = false;                     // all-zero redundant area
  WORD logicalBlock = NO_LOGICAL_BLOCK;  // data form
};

// NAND_WRITE_PAGES: `pageCount` raw pages from `source` (data page size bytes
// each) in one transfer. The marker form needs the file list, for the tag.
[[nodiscard]] bool WritePages(NandLink link, NandRow& row, std::span<const BYTE> source, DWORD pageCount,
                              DWORD byteAddress, WORD rawPageSize, WORD dataPageSize, const PageForm& form,
                              const _BinaryFilesInformation* files);

// NAND_ERASE_BLOCK: hands out the status word (0: erased) and the answer's
// byte 3; true when the exchange went, whatever the status.
[[nodiscard]] bool EraseBlock(NandLink link, const NandRow& row, DWORD byteAddress, WORD pagesPerBlock, DWORD& status,
                              BYTE& statusByte);

}  // namespace vqmp3
