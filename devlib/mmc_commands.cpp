/*
 * Builds memory-card command packets, exchanges them over the channel and decodes the answers,
 * then combines these commands into clearing and formatting a card. Callers count in sectors while
 * packets carry byte addresses, so the card functions check a sector range before they send it.
 * Commands answered with a card status share one path that keeps this status apart from the
 * success of the exchange; sector data travels as separate transfers after its packet, with no
 * status read. The card functions return 1 or 0, and refused arguments also set the last error.
 */
#include "devlib/mmc_commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devlib/mmc_format.h"

namespace vqmp3 {

namespace {

// Positions in 16-bit words. Word 4 has two uses because the packets differ: a multiple-block
// packet has its count there, an erase packet its second address.
constexpr std::size_t kAddressWord = 2;
constexpr std::size_t kCountWord = 4;
constexpr std::size_t kLastAddressWord = 4;
// A byte position, unlike the word positions above, because the CSD is stored with setByte.
constexpr std::size_t kCsdAt = 6;

// The product has 32 bits: with 512-byte sectors, sector 0x800000 would wrap to address 0. The
// packet builders do not check this, so their callers must.
DWORD ByteAddress(DWORD sector) { return sector * MMC_SECTOR_BYTES; }

// The low byte comes first: 00 E8 01 00 gives 0x1E800, or 124928. Assembling single bytes also
// avoids an unaligned read.
DWORD Answer32(const BYTE* answer) {
  return static_cast<DWORD>(answer[0]) | static_cast<DWORD>(answer[1]) << 8 | static_cast<DWORD>(answer[2]) << 16 |
         static_cast<DWORD>(answer[3]) << 24;
}

int Refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// A command whose answer starts with the card's status: 1 when it arrived
// and the status is 0. The status goes out whenever an answer arrived.
int StatusCommand(CommandChannel& channel, const CommandPacket& packet, BYTE* answer, DWORD length, UCHAR* cardStatus) {
  // With a result of 0, a status of 0 means that no answer arrived, and any other status that the
  // card reported an error.
  if (cardStatus) *cardStatus = 0;
  if (!MmcTransact(channel, packet, answer, length)) return 0;
  if (cardStatus) *cardStatus = answer[0];
  return answer[0] == 0 ? 1 : 0;
}

// The data of a multiple-sector command, in pieces the drivers pass whole.
template <typename Move>
bool MovePieces(DWORD bytes, Move move) {
  for (DWORD done = 0; done < bytes;) {
    // With a limit of 4096, for example, 10240 bytes move as 4096, 4096 and 2048. Zero bytes
    // succeed without a transfer.
    const DWORD piece = std::min(bytes - done, MAX_TRANSFER_BYTES);
    if (!move(done, piece)) return false;
    done += piece;
  }
  return true;
}

// The page buffer that the higher-level operations write zeros and built
// sectors from; freed on every way out.
class SectorBuffer {
 public:
  // The page arrives zeroed, which ClearSectors relies on. Check valid() before using the data,
  // since the allocation can fail.
  SectorBuffer() : data_(static_cast<BYTE*>(VirtualAlloc(nullptr, MMC_SECTOR_BYTES, MEM_COMMIT, PAGE_READWRITE))) {}
  ~SectorBuffer() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
  }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  BYTE* data() { return data_; }
  std::span<BYTE, MMC_SECTOR_BYTES> span() { return std::span<BYTE, MMC_SECTOR_BYTES>(data_, MMC_SECTOR_BYTES); }
  void clear() { std::memset(data_, 0, MMC_SECTOR_BYTES); }

 private:
  BYTE* data_;
};

// Clears `sectors` sectors from sector 0: erase groups of the card's size,
// then the sectors after the last whole group written with zeros.
int ClearSectors(CommandChannel& channel, UCHAR card, DWORD sectors, double* progress) {
  // The whole range is checked up front, so a count that is too large is refused before the first
  // group is erased.
  if (!MmcSectorsAddressable(0, sectors)) {
    *progress = PROGRESS_MAX;
    return Refuse();
  }
  // A card that does not answer leaves the default group size.
  UCHAR group = MMC_DEFAULT_ERASE_GROUP;
  (void)MmcDetectMedia(channel, card, nullptr, nullptr, nullptr, &group);
  DWORD groups = 0, rest = sectors, step = sectors / 100;
  // For 1000 sectors in groups of 32 this gives 31 groups and a rest of 8. A group size of 0
  // leaves everything in the rest, to be written with zeros.
  if (group > 0) {
    groups = sectors / group;
    rest = sectors % group;
    step = groups / 100;
  }
  // Below 100 units the division gives 0, which must not reach the modulo in the loop.
  step = std::max<DWORD>(step, 1);
  int result = 1;
  // Counting the groups still to come makes the last one always add a point: 300 groups have a
  // step of 3 and add 100 points.
  for (DWORD k = 0; result && k < groups; ++k) {
    if (!MmcErase(channel, card, k * group, group, nullptr))
      result = 0;
    else if ((groups - 1 - k) % step == 0)
      *progress += 1.0;
  }
  if (result && rest > 0) {
    SectorBuffer zeros;
    result = zeros.valid() ? 1 : 0;
    // In the example of 1000 sectors the zeros go to sectors 992 to 999.
    const DWORD from = groups * group;
    for (DWORD s = from; result && s < from + rest; ++s) result = MmcWriteBlock(channel, card, s, zeros.data());
  }
  *progress = PROGRESS_MAX;
  return result;
}

// One buffer serves every sector, so each must be written before the next is built. A failed write
// ends the format and leaves the earlier sectors on the card.
int WriteFormat(CommandChannel& channel, UCHAR card, const MmcFatLayout& layout, SectorBuffer& buffer) {
  auto write = [&](DWORD sector) { return MmcWriteBlock(channel, card, sector, buffer.data()) != 0; };
  BuildMmcMasterBootRecord(layout, buffer.span());
  if (!write(0)) return 0;
  BuildMmcBootSector(layout, buffer.span());
  if (!write(layout.bootSector())) return 0;
  // Everything from the first FAT up to the root directory is zeroed before the first sector of
  // each FAT is written; the reverse order would wipe those two sectors.
  buffer.clear();
  for (DWORD s = layout.firstFat(); s < layout.rootDirectory(); ++s)
    if (!write(s)) return 0;
  BuildMmcFirstFatSector(layout, buffer.span());
  if (!write(layout.firstFat()) || !write(layout.secondFat())) return 0;
  // The buffer still holds a FAT sector, whose bytes would otherwise land in the root directory as
  // entries.
  buffer.clear();
  for (DWORD s = layout.rootDirectory(); s < layout.dataArea(); ++s)
    if (!write(s)) return 0;
  return 1;
}

}  // namespace

CommandPacket BuildMmcHeader(BYTE opcode, BYTE card, std::size_t words) {
  CommandPacket packet(opcode, CMD_CLASS_MMC, MmcDirection(opcode), words);
  packet.setByte(3, card);
  return packet;
}

CommandPacket BuildMmcBlockPacket(BYTE opcode, BYTE card, DWORD sector) {
  CommandPacket packet = BuildMmcHeader(opcode, card, 4);
  packet.setDoubleWord(kAddressWord, ByteAddress(sector));
  return packet;
}

CommandPacket BuildMmcMultipleBlockPacket(BYTE opcode, BYTE card, DWORD sector, WORD count) {
  CommandPacket packet = BuildMmcHeader(opcode, card, 5);
  packet.setDoubleWord(kAddressWord, ByteAddress(sector));
  packet.setWord(kCountWord, count);
  return packet;
}

// Both ends are inclusive, and the second address is the start of the last sector: with 512-byte
// sectors, sectors 32 to 63 give 0x4000 and 0x7E00.
CommandPacket BuildMmcErasePacket(BYTE card, DWORD firstSector, DWORD lastSector) {
  CommandPacket packet = BuildMmcHeader(MMC_ERASE, card, 6);
  packet.setDoubleWord(kAddressWord, ByteAddress(firstSector));
  packet.setDoubleWord(kLastAddressWord, ByteAddress(lastSector));
  return packet;
}

CommandPacket BuildMmcProgramCsdPacket(BYTE card, const _MMC_CSD& csd) {
  CommandPacket packet = BuildMmcHeader(MMC_PROGRAM_CSD, card, 8);
  BYTE bytes[sizeof csd];
  std::memcpy(bytes, &csd, sizeof csd);
  for (std::size_t i = 0; i < sizeof csd; ++i) packet.setByte(kCsdAt + i, bytes[i]);
  return packet;
}

bool MmcTransact(CommandChannel& channel, const CommandPacket& packet, BYTE* answer, DWORD answerLength) {
  // If the packet does not go out, no answer is awaited.
  if (!channel.write(packet.bytes().data(), packet.length())) return false;
  return channel.read(answer, answerLength);
}

int MmcDetectMedia(CommandChannel& channel, UCHAR card, ULONG* sectorCount, UCHAR* cardStatus, UCHAR* cardProperty,
                   UCHAR* eraseGroupSize) {
  std::array<BYTE, MMC_DETECT_ANSWER_BYTES> answer{};
  const int result = StatusCommand(channel, BuildMmcHeader(MMC_DETECT_MEDIA, card), answer.data(),
                                   MMC_DETECT_ANSWER_BYTES, cardStatus);
  // A failed detection still fills the outputs with defaults, which is how ClearSectors gets its
  // group size from a silent card.
  if (sectorCount) *sectorCount = result ? Answer32(&answer[MMC_ANSWER_DATA]) : 0;
  if (cardProperty) *cardProperty = result ? answer[9] : 0;
  if (eraseGroupSize) *eraseGroupSize = result ? answer[12] : MMC_DEFAULT_ERASE_GROUP;
  return result;
}

int MmcReadStatus(CommandChannel& channel, UCHAR card, USHORT* status) {
  std::array<BYTE, MMC_STATUS_ANSWER_BYTES> answer{};
  if (!MmcTransact(channel, BuildMmcHeader(MMC_READ_STATUS, card), answer.data(), MMC_STATUS_ANSWER_BYTES)) return 0;
  // These two bytes are the requested status itself, so a nonzero value is still a success.
  if (status) *status = static_cast<USHORT>(answer[0] | answer[1] << 8);
  return 1;
}

int MmcReadCid(CommandChannel& channel, UCHAR card, _MMC_CID* cid, UCHAR* cardStatus) {
  std::array<BYTE, MMC_CID_ANSWER_BYTES> answer{};
  const int result =
      StatusCommand(channel, BuildMmcHeader(MMC_READ_CID, card), answer.data(), MMC_CID_ANSWER_BYTES, cardStatus);
  // On failure the caller's structure stays as it was, unlike the outputs of MmcDetectMedia.
  if (result && cid) std::memcpy(cid, &answer[MMC_ANSWER_DATA], sizeof *cid);
  return result;
}

int MmcReadOcr(CommandChannel& channel, UCHAR card, ULONG* ocr, UCHAR* cardStatus) {
  std::array<BYTE, MMC_OCR_ANSWER_BYTES> answer{};
  const int result =
      StatusCommand(channel, BuildMmcHeader(MMC_READ_OCR, card), answer.data(), MMC_OCR_ANSWER_BYTES, cardStatus);
  if (result && ocr) *ocr = Answer32(&answer[MMC_ANSWER_DATA]);
  return result;
}

int MmcReadCsd(CommandChannel& channel, UCHAR card, _MMC_CSD* csd, UCHAR* cardStatus) {
  std::array<BYTE, MMC_CSD_ANSWER_BYTES> answer{};
  const int result =
      StatusCommand(channel, BuildMmcHeader(MMC_READ_CSD, card), answer.data(), MMC_CSD_ANSWER_BYTES, cardStatus);
  if (result && csd) std::memcpy(csd, &answer[MMC_ANSWER_DATA], sizeof *csd);
  return result;
}

int MmcProgramCsd(CommandChannel& channel, UCHAR card, const _MMC_CSD* csd, UCHAR* cardStatus) {
  if (cardStatus) *cardStatus = 0;
  if (!csd) return Refuse();
  std::array<BYTE, MMC_STATUS_ANSWER_BYTES> answer{};
  return StatusCommand(channel, BuildMmcProgramCsdPacket(card, *csd), answer.data(), MMC_STATUS_ANSWER_BYTES,
                       cardStatus);
}

int MmcReadBlock(CommandChannel& channel, UCHAR card, ULONG sector, UCHAR* buffer) {
  if (!buffer || !MmcSectorsAddressable(sector, 1)) return Refuse();
  // The answer is the sector itself without a status byte, so 1 means that all its bytes arrived.
  return MmcTransact(channel, BuildMmcBlockPacket(MMC_READ_BLOCK, card, sector), buffer, MMC_SECTOR_BYTES) ? 1 : 0;
}

int MmcReadMultipleBlock(CommandChannel& channel, UCHAR card, ULONG sector, USHORT count, UCHAR* buffer) {
  // Checked first, so a count of 0 succeeds even with a null buffer.
  if (count == 0) return 1;
  if (!buffer || !MmcSectorsAddressable(sector, count)) return Refuse();
  const CommandPacket packet = BuildMmcMultipleBlockPacket(MMC_READ_MULTIPLE_BLOCK, card, sector, count);
  if (!channel.write(packet.bytes().data(), packet.length())) return 0;
  // One command covers all the pieces. The buffer must hold count whole sectors; even 65535
  // sectors of 512 bytes fit a 32-bit length.
  return MovePieces(count * MMC_SECTOR_BYTES, [&](DWORD at, DWORD piece) { return channel.read(buffer + at, piece); })
             ? 1
             : 0;
}

int MmcWriteBlock(CommandChannel& channel, UCHAR card, ULONG sector, const UCHAR* data) {
  if (!data || !MmcSectorsAddressable(sector, 1)) return Refuse();
  const CommandPacket packet = BuildMmcBlockPacket(MMC_WRITE_BLOCK, card, sector);
  if (!channel.write(packet.bytes().data(), packet.length())) return 0;
  // The data follows as a second transfer, and 1 means that the channel took it.
  return channel.write(data, MMC_SECTOR_BYTES) ? 1 : 0;
}

int MmcWriteMultipleBlock(CommandChannel& channel, UCHAR card, ULONG sector, USHORT count, const UCHAR* data) {
  if (count == 0) return 1;
  if (!data || !MmcSectorsAddressable(sector, count)) return Refuse();
  const CommandPacket packet = BuildMmcMultipleBlockPacket(MMC_WRITE_MULTIPLE_BLOCK, card, sector, count);
  if (!channel.write(packet.bytes().data(), packet.length())) return 0;
  return MovePieces(count * MMC_SECTOR_BYTES, [&](DWORD at, DWORD piece) { return channel.write(data + at, piece); })
             ? 1
             : 0;
}

int MmcErase(CommandChannel& channel, UCHAR card, ULONG firstSector, ULONG sectorCount, UCHAR* cardStatus) {
  if (cardStatus) *cardStatus = 0;
  // With a count of 0, the last sector computed below would lie before the first: 31 for an erase
  // from sector 32.
  if (sectorCount == 0) return 1;
  if (!MmcSectorsAddressable(firstSector, sectorCount)) return Refuse();
  std::array<BYTE, MMC_STATUS_ANSWER_BYTES> answer{};
  return StatusCommand(channel, BuildMmcErasePacket(card, firstSector, firstSector + sectorCount - 1), answer.data(),
                       MMC_STATUS_ANSWER_BYTES, cardStatus);
}

DWORD MmcFileSystemSectors(DWORD sectors) {
  // Whole megabytes, rounded down: 124928 sectors of 512 bytes are 61, so 96 sectors are cleared.
  // A card below 1 MB gives 0 and falls under the limit of 4, for 48.
  const DWORD megabytes = sectors / (0x100000 / MMC_SECTOR_BYTES);
  DWORD clear = 128;
  if (megabytes == 1)
    clear = 32;
  else if (megabytes <= 4)
    clear = 48;
  else if (megabytes <= 32)
    clear = 64;
  else if (megabytes <= 64)
    clear = 96;
  // Never past the card's end.
  return std::min(clear, sectors);
}

int MmcEraseFileSystemSectors(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress) {
  if (!progress) return Refuse();
  return ClearSectors(channel, card, MmcFileSystemSectors(sectorCount), progress);
}

int MmcEraseAllBlocks(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress) {
  if (!progress) return Refuse();
  return ClearSectors(channel, card, sectorCount, progress);
}

int MmcFormat(CommandChannel& channel, UCHAR card, ULONG sectorCount, double* progress) {
  if (!progress) return Refuse();
  SectorBuffer buffer;
  if (!buffer.valid()) return 0;
  const std::optional<MmcFatLayout> layout = PlanMmcFat(sectorCount);
  // A size for which no layout can be planned is refused before anything is written.
  const int result = layout ? WriteFormat(channel, card, *layout, buffer) : Refuse();
  *progress = PROGRESS_MAX;
  return result;
}

}  // namespace vqmp3
