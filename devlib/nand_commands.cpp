/*
 * Runs the NAND flash commands over a link's channel: read id, read pages, read block info, write
 * pages, erase a block. Except for the id read, each command first checks its arguments against
 * the geometry of the row's media type, so a bad address or size fails before anything is sent.
 * The packet then goes out, followed by the data or the answer. Page data passes through the row's
 * ioBuffer, which a page read or write overwrites, so its contents last only until the next one. A
 * true result mostly means that the transfers went; flash status is handed back for the caller to
 * judge.
 */
#include "devlib/nand_commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devlib/block_status.h"
#include "devlib/file_list.h"

namespace vqmp3 {

namespace {

// The direction depends on the device's version as well as the opcode, which is why each builder
// takes dccVersion. The word count passed is one more than the highest word index the builder
// sets.
CommandPacket NandPacket(BYTE opcode, DWORD dccVersion, std::size_t words) {
  return CommandPacket(opcode, CMD_CLASS_NAND, NandDirection(opcode, dccVersion), words);
}

// The geometry of a row that a scan has prepared, or null.
const MediaGeometry* ReadyGeometry(const NandRow& row) {
  const MediaGeometry* g = GeometryOf(row.mediaType);
  // A buffer of at least one raw block is what lets later code place up to pagesPerBlock raw pages
  // in it without checking again.
  if (!g || !row.ioBuffer || row.ioBufferSize < BlockRawBytes(*g)) return nullptr;
  return g;
}

DWORD PagesOnFlash(const MediaGeometry& g) { return g.physicalBlocks * g.pagesPerBlock; }

// A run of 1 to P pages from a page boundary, inside the flash.
bool PageRunFits(const MediaGeometry& g, DWORD byteAddress, DWORD pageCount) {
  // Addresses count data bytes only, without the redundant part: with 512-byte data pages, address
  // 1024 is page 2. The run need not start at a block boundary, so it may reach into the next
  // block.
  if (pageCount == 0 || pageCount > g.pagesPerBlock || byteAddress % g.dataPageSize != 0) return false;
  const DWORD first = byteAddress / g.dataPageSize;
  // The first page is tested before the subtraction, which therefore cannot wrap below zero.
  return first < PagesOnFlash(g) && pageCount <= PagesOnFlash(g) - first;
}

bool PageSizesMatch(const MediaGeometry& g, WORD rawPageSize, WORD dataPageSize) {
  return rawPageSize == g.rawPageSize && dataPageSize == g.dataPageSize;
}

// Pages lie rawPageSize apart. The index must be below pagesPerBlock, which PageRunFits ensures
// for the callers.
RawPage PageInBuffer(const NandRow& row, const MediaGeometry& g, DWORD index) {
  return RawPage(row.ioBuffer + std::size_t{index} * g.rawPageSize, RAW_PAGE_BYTES);
}

bool Send(NandLink link, const CommandPacket& packet) {
  return link.channel.write(packet.bytes().data(), packet.length());
}

}  // namespace

CommandPacket BuildReadIdPacket(DWORD dccVersion, BYTE chip) {
  CommandPacket p = NandPacket(NAND_READ_ID, dccVersion, 2);
  p.setWord(1, chip);
  return p;
}

CommandPacket BuildReadPagesPacket(DWORD dccVersion, DWORD byteAddress, WORD pageSize, DWORD pageCount, BYTE mediaRow) {
  CommandPacket p = NandPacket(NAND_READ_PAGES, dccVersion, 7);
  // The address takes words 1 and 2, so the next field is word 3.
  p.setDoubleWord(1, byteAddress);
  p.setWord(3, pageSize);
  p.setWord(4, pageCount);
  p.setWord(5, ReadUnits(pageCount * pageSize));
  p.setWord(6, mediaRow);
  return p;
}

CommandPacket BuildReadBlockInfoPacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, DWORD blockCount,
                                       DWORD blockDataBytes, BYTE mediaRow) {
  CommandPacket p = NandPacket(NAND_READ_BLOCK_INFO, dccVersion, 8);
  p.setDoubleWord(1, byteAddress);
  p.setWord(3, rawPageSize);
  p.setWord(4, blockCount);
  p.setWord(5, blockDataBytes);
  // The answer length is given in read units, matching the rounded byte count that ReadBlockInfo
  // then reads.
  p.setWord(6, ReadUnits(blockCount * BLOCK_INFO_BYTES));
  p.setWord(7, mediaRow);
  return p;
}

CommandPacket BuildWritePagePacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, BYTE mediaRow) {
  CommandPacket p = NandPacket(NAND_WRITE_PAGE, dccVersion, 5);
  p.setDoubleWord(1, byteAddress);
  p.setWord(3, rawPageSize);
  p.setWord(4, mediaRow);
  return p;
}

CommandPacket BuildWritePagesPacket(DWORD dccVersion, DWORD byteAddress, WORD rawPageSize, DWORD pageCount,
                                    BYTE mediaRow) {
  CommandPacket p = NandPacket(NAND_WRITE_PAGES, dccVersion, 7);
  p.setDoubleWord(1, byteAddress);
  p.setWord(3, rawPageSize);
  p.setWord(4, pageCount);
  p.setWord(5, ReadUnits(pageCount * rawPageSize));
  p.setWord(6, mediaRow);
  return p;
}

CommandPacket BuildEraseBlockPacket(DWORD dccVersion, DWORD byteAddress, WORD pagesPerBlock, BYTE mediaRow) {
  CommandPacket p = NandPacket(NAND_ERASE_BLOCK, dccVersion, 5);
  p.setDoubleWord(1, byteAddress);
  p.setWord(3, pagesPerBlock);
  p.setWord(4, mediaRow);
  return p;
}

// True means only that both transfers went. Whether the device reported success is the first
// member of id, set when the answer's first word is zero; on false, id is left untouched.
bool ReadFlashId(NandLink link, BYTE chip, FlashId& id) {
  std::array<BYTE, FLASH_ID_ANSWER_BYTES> answer{};
  if (!Send(link, BuildReadIdPacket(link.dccVersion, chip))) return false;
  if (!link.channel.read(answer.data(), FLASH_ID_ANSWER_BYTES)) return false;
  const FlashKind kind = DecodeFlashId(answer[3], answer[4]);
  id = {AnswerWord(answer, 0) == 0, kind.makerClass, kind.mediaType};
  return true;
}

// An empty destination leaves the pages in the row's ioBuffer, packed pageSize apart. Otherwise
// the first bytesToCopy bytes of each page are copied out, closed up without gaps.
bool ReadPages(NandLink link, NandRow& row, std::span<BYTE> destination, DWORD pageCount, DWORD byteAddress,
               WORD pageSize, WORD bytesToCopy) {
  const MediaGeometry* g = ReadyGeometry(row);
  if (!g || !PageRunFits(*g, byteAddress, pageCount)) return false;
  if (pageSize == 0 || pageSize > g->rawPageSize || bytesToCopy > pageSize) return false;
  if (!destination.empty() && destination.size() < std::size_t{pageCount} * bytesToCopy) return false;
  // The device answers in whole units, so the buffer needs room for the padding too: one page of
  // 528 bytes is read as 576.
  const DWORD answerBytes = RoundUpToReadUnits(pageCount * pageSize);
  if (answerBytes > row.ioBufferSize) return false;
  if (!Send(link, BuildReadPagesPacket(link.dccVersion, byteAddress, pageSize, pageCount, row.mediaRow))) return false;
  if (!link.channel.read(row.ioBuffer, answerBytes)) return false;
  if (!destination.empty())
    for (DWORD i = 0; i < pageCount; ++i)
      std::memcpy(destination.data() + std::size_t{i} * bytesToCopy, row.ioBuffer + std::size_t{i} * pageSize,
                  bytesToCopy);
  return true;
}

bool ReadBlockInfo(NandLink link, const NandRow& row, std::span<BYTE> destination, DWORD blockCount, DWORD byteAddress,
                   WORD rawPageSize, WORD pagesPerBlock, WORD dataPageSize) {
  const MediaGeometry* g = ReadyGeometry(row);
  if (!g || !PageSizesMatch(*g, rawPageSize, dataPageSize) || pagesPerBlock != g->pagesPerBlock) return false;
  const DWORD blockBytes = BlockDataBytes(*g);
  if (blockCount == 0 || byteAddress % blockBytes != 0) return false;
  const DWORD firstBlock = byteAddress / blockBytes;
  if (firstBlock >= g->physicalBlocks || blockCount > g->physicalBlocks - firstBlock) return false;
  const DWORD infoBytes = blockCount * BLOCK_INFO_BYTES;
  const DWORD answerBytes = RoundUpToReadUnits(infoBytes);
  // The first limit also keeps the answer within the local array below.
  if (answerBytes > MAX_TRANSFER_BYTES || destination.size() < infoBytes) return false;
  if (!Send(link,
            BuildReadBlockInfoPacket(link.dccVersion, byteAddress, rawPageSize, blockCount, blockBytes, row.mediaRow)))
    return false;
  // The answer comes in whole 64-byte units; only count × 6 bytes are the caller's.
  if (infoBytes == answerBytes) return link.channel.read(destination.data(), answerBytes);
  // The padding must not run past the caller's span: 10 blocks give 60 bytes but a 64-byte answer,
  // so it lands here first. With 32 blocks, 192 bytes are three full units and are read straight
  // into the destination.
  std::array<BYTE, MAX_TRANSFER_BYTES> answer;
  if (!link.channel.read(answer.data(), answerBytes)) return false;
  std::memcpy(destination.data(), answer.data(), infoBytes);
  return true;
}

bool WriteDataPage(NandLink link, NandRow& row, std::span<const BYTE, DATA_PAGE_BYTES> data, DWORD byteAddress,
                   WORD rawPageSize, WORD dataPageSize, WORD logicalBlock) {
  const MediaGeometry* g = ReadyGeometry(row);
  // Media types 0 to 2 have a page layout of their own, which no flash id yields.
  if (!g || row.mediaType < 3 || !PageSizesMatch(*g, rawPageSize, dataPageSize)) return false;
  if (!PageRunFits(*g, byteAddress, 1)) return false;
  // Tested before the packet goes, so a block number that cannot be encoded fails without starting
  // a transfer.
  if (logicalBlock != NO_LOGICAL_BLOCK && !EncodeBlockAddress(logicalBlock)) return false;
  if (!Send(link, BuildWritePagePacket(link.dccVersion, byteAddress, rawPageSize, row.mediaRow))) return false;
  const RawPage page = PageInBuffer(row, *g, 0);
  std::memmove(page.data(), data.data(), data.size());
  if (!FormDataPage(page, logicalBlock)) return false;
  return link.channel.write(page.data(), rawPageSize);
}

bool WriteVersionPage(NandLink link, NandRow& row, DWORD byteAddress, WORD rawPageSize, WORD dataPageSize,
                      WORD version) {
  const MediaGeometry* g = ReadyGeometry(row);
  if (!g) return false;
  // For these media types nothing is written and the call still succeeds, whereas WriteDataPage
  // refuses them.
  if (row.mediaType < 3) return true;
  if (!PageSizesMatch(*g, rawPageSize, dataPageSize) || !PageRunFits(*g, byteAddress, 1)) return false;
  if (!Send(link, BuildWritePagePacket(link.dccVersion, byteAddress, rawPageSize, row.mediaRow))) return false;
  const RawPage page = PageInBuffer(row, *g, 0);
  FormVersionPage(page, version);
  return link.channel.write(page.data(), rawPageSize);
}

// The form picks the redundant part: marker comes first, then zero, then the logical block number.
// The files list is used only for a marker.
bool WritePages(NandLink link, NandRow& row, std::span<const BYTE> source, DWORD pageCount, DWORD byteAddress,
                WORD rawPageSize, WORD dataPageSize, const PageForm& form, const _BinaryFilesInformation* files) {
  const MediaGeometry* g = ReadyGeometry(row);
  if (!g || !PageSizesMatch(*g, rawPageSize, dataPageSize) || !PageRunFits(*g, byteAddress, pageCount)) return false;
  if (source.size() < std::size_t{pageCount} * dataPageSize) return false;
  BYTE tagByte = 0xFF;
  if (form.marker) {
    // The tag byte comes from the list; without a readable list none can be chosen.
    if (!files || !FileCount(*files) || !IsFirmwareStatus(form.blockStatus)) return false;
    // The tag byte stays 0xFF when the list has no file with this tag.
    if (HasFileTag(*files, TagFromStatus(form.blockStatus))) tagByte = TagFromStatus(form.blockStatus);
  } else if (!form.zero) {
    if (form.logicalBlock != NO_LOGICAL_BLOCK && !EncodeBlockAddress(form.logicalBlock)) return false;
  }
  const DWORD firstPage = byteAddress / dataPageSize;
  // Every page is formed before the packet is sent, so a failure here leaves the device untouched,
  // though ioBuffer has changed. A system page gets its index within its block: with 32 pages per
  // block, page 43 of the flash is index 11.
  for (DWORD i = 0; i < pageCount; ++i) {
    const RawPage page = PageInBuffer(row, *g, i);
    std::memmove(page.data(), source.data() + std::size_t{i} * dataPageSize, dataPageSize);
    if (form.marker)
      FormSystemPage(page, (firstPage + i) % g->pagesPerBlock, tagByte);
    else if (form.zero)
      FormZeroRedundant(page);
    else if (!FormDataPage(page, form.logicalBlock))
      return false;
  }
  if (!Send(link, BuildWritePagesPacket(link.dccVersion, byteAddress, rawPageSize, pageCount, row.mediaRow)))
    return false;
  return link.channel.write(row.ioBuffer, pageCount * rawPageSize);
}

// True means that the command was answered, not that the erase worked; the caller must judge
// status and statusByte, which are set only then.
bool EraseBlock(NandLink link, const NandRow& row, DWORD byteAddress, WORD pagesPerBlock, DWORD& status,
                BYTE& statusByte) {
  const MediaGeometry* g = ReadyGeometry(row);
  if (!g || pagesPerBlock != g->pagesPerBlock) return false;
  const DWORD blockBytes = BlockDataBytes(*g);
  // The address must be the first byte of a block, counted in data bytes.
  if (byteAddress % blockBytes != 0 || byteAddress / blockBytes >= g->physicalBlocks) return false;
  std::array<BYTE, ERASE_ANSWER_BYTES> answer{};
  if (!Send(link, BuildEraseBlockPacket(link.dccVersion, byteAddress, pagesPerBlock, row.mediaRow))) return false;
  if (!link.channel.read(answer.data(), ERASE_ANSWER_BYTES)) return false;
  status = AnswerWord(answer, 0);
  statusByte = answer[3];
  return true;
}

}  // namespace vqmp3
