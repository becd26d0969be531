/*
 * Converts firmware images between their file formats and the form that is written to the media.
 * ParseSRecords checks each record through CheckRecordSum, then emits a section header and the
 * data bytes; AddBootHeader later puts a summed header in front of the finished body. The
 * functions work on the caller's buffers and keep no state, so a caller may use the version
 * readers alone.
 */
#include "devlib/firmware_image.h"

#include <cstring>

namespace vqmp3 {

namespace {

constexpr std::size_t kTypeChars = 2;     // "S1"
constexpr std::size_t kAddressBytes = 2;  // 16-bit address of S0, S1, S9
constexpr std::size_t kMinRecordBytes = kAddressBytes + 1;
constexpr int kSpaceOfTwoWords = 3;  // space code 3 holds two words per item

// Words are stored low byte first: bytes 01 02 03 are 0x030201.
DWORD WordAt(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16; }
void PutWord(BYTE* p, DWORD w) {
  p[0] = static_cast<BYTE>(w);
  p[1] = static_cast<BYTE>(w >> 8);
  p[2] = static_cast<BYTE>(w >> 16);
}

// Memory-space digit of the S0 record → the code in the section header.
int SpaceCode(int digit) {
  switch (digit) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// No character is refused: 'A' gives 65 - 55 = 10, but 'a' gives 42.
BYTE HexDigit(char c) { return static_cast<BYTE>(c > '9' ? c - 55 : c - 48); }

BYTE HexByte(const char* p) { return static_cast<BYTE>(HexDigit(p[0]) << 4 | HexDigit(p[1])); }

WORD HexWord16(const char* p) { return static_cast<WORD>(HexByte(p) << 8 | HexByte(p + 2)); }

void HexToBytes(const char* p, std::size_t count, BYTE* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = HexByte(p + 2 * i);
}

bool CheckRecordSum(std::string_view text, std::size_t count) {
  // Both count digits must lie in the text before they are read.
  if (count + 2 > text.size()) return false;
  const BYTE bytes = HexByte(text.data() + count);
  // The count digits, the counted bytes and nothing past the end.
  if (bytes < kMinRecordBytes || text.size() - count < 2 + std::size_t{bytes} * 2) return false;
  BYTE sum = 0;
  // The sum starts at the count byte itself and stops before the checksum. For S9030000FC it is 03
  // + 00 + 00 = 03, whose complement is FC.
  for (std::size_t i = 0; i < bytes; ++i) sum = static_cast<BYTE>(sum + HexByte(text.data() + count + 2 * i));
  return static_cast<BYTE>(~sum) == HexByte(text.data() + count + 2 * std::size_t{bytes});
}

void WriteSectionHeader(BYTE* out, int space, WORD address, BYTE byteCount) {
  out[0] = static_cast<BYTE>(address);
  out[1] = static_cast<BYTE>(address >> 8);
  const int code = SpaceCode(space);
  // Without a known space the low four address bits take the place of the code.
  out[2] = static_cast<BYTE>(code ? code << 4 : (address & 0x0F) << 4);
  // The count includes address and checksum, so it must be at least 3 or the subtraction wraps. A
  // count of 0x0F leaves 12 data bytes: 4 items, or 2 in space 3.
  const unsigned items = (byteCount - kMinRecordBytes) / (code == kSpaceOfTwoWords ? 6u : 3u);
  out[3] = static_cast<BYTE>(items);
  out[4] = static_cast<BYTE>(items >> 8);
}

bool ParseSRecords(std::string_view text, std::span<BYTE> out, std::size_t& length) {
  length = 0;
  int space = -1;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // Records are found by their 'S' and type digit wherever they stand, so line ends need no
    // handling. Hex digits never contain an 'S', so the scan may run on through a record's own
    // bytes.
    if (text[i] != 'S') continue;
    const char type = text[i + 1];
    if (type != '0' && type != '1' && type != '9') continue;
    const std::size_t count = i + kTypeChars;
    if (!CheckRecordSum(text, count)) return false;
    const BYTE bytes = HexByte(text.data() + count);
    if (type == '0') {
      // This is the last address digit: S0030002FA selects space 2 for the S1 records after it.
      // The checked minimum of 3 bytes keeps i + 7 inside the text.
      space = HexDigit(text[i + 7]);
    } else if (type == '1') {
      const std::size_t data = bytes - kMinRecordBytes;
      if (data % 3 != 0 || out.size() - length < SECTION_HEADER_BYTES + data) return false;
      WriteSectionHeader(out.data() + length, space, HexWord16(text.data() + i + 4), bytes);
      length += SECTION_HEADER_BYTES;
      HexToBytes(text.data() + i + 8, data, out.data() + length);
      length += data;
    }
  }
  return true;
}

bool ReadSRecordVersion(std::string_view text, WORD first[2], WORD second[2]) {
  constexpr BYTE kVersionRecordBytes = 0x0B;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != 'S' || text[i + 1] != '9') continue;
    if (!CheckRecordSum(text, i + kTypeChars)) return false;
    WORD v[4] = {0, 0, 0, 0};
    // 0x0B is 2 address bytes, 8 version bytes and the checksum; the version digits start 8
    // characters after the 'S'.
    if (HexByte(text.data() + i + kTypeChars) == kVersionRecordBytes)
      for (std::size_t k = 0; k < 4; ++k) v[k] = HexWord16(text.data() + i + 8 + 4 * k);
    first[0] = v[0];
    first[1] = v[1];
    second[0] = v[2];
    second[1] = v[3];
  }
  return true;
}

void ReadRawImageVersion(std::span<const BYTE> image, WORD first[2], WORD second[2]) {
  WORD v[4] = {0, 0, 0, 0};
  const std::size_t n = image.size();
  // The size test must come first, or the trailer's address would lie before the image. The
  // version words are low byte first here, high byte first in S-records.
  if (n >= RAW_VERSION_TRAILER_BYTES &&
      std::memcmp(image.data() + n - RAW_VERSION_TRAILER_BYTES, RAW_VERSION_MARK, sizeof RAW_VERSION_MARK - 1) == 0)
    for (std::size_t k = 0; k < 4; ++k) v[k] = static_cast<WORD>(image[n - 8 + 2 * k] | image[n - 7 + 2 * k] << 8);
  first[0] = v[0];
  first[1] = v[1];
  second[0] = v[2];
  second[1] = v[3];
}

bool SwapWordBytes(std::span<BYTE> bytes) {
  if (bytes.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 3) std::swap(bytes[i], bytes[i + 2]);
  return true;
}

DWORD BootHeaderSum(std::span<const BYTE> body) {
  DWORD sum = BOOT_HEADER_BASE;
  // Overflow of the 32-bit sum does no harm, since only its low 24 bits are returned.
  for (std::size_t i = 0; i + 3 <= body.size(); i += 3) sum += WordAt(body.data() + i);
  return sum & 0xFFFFFF;
}

bool AddBootHeader(std::span<BYTE> buffer, std::size_t& length) {
  if (length % 3 != 0 || length > buffer.size() || buffer.size() - length < BOOT_HEADER_BYTES) return false;
  const std::size_t words = length / 3;
  BYTE* p = buffer.data();
  // The sum and the first word's low bit must be taken before the loop, which writes over the
  // body.
  const DWORD sum = BootHeaderSum(buffer.first(length));
  const DWORD shiftedOut = words ? WordAt(p) & 1 : 0;
  // From the last word down, so that no word is overwritten before it is read.
  for (std::size_t k = words; k-- > 0;) {
    // Each word's top bit receives the low bit of the word after it; the last word gets 0.
    const DWORD next = k + 1 < words ? WordAt(p + 3 * (k + 1)) : 0;
    PutWord(p + 3 * (k + 3), (WordAt(p + 3 * k) >> 1) | (next & 1) << 23);
  }
  // For a body of the single word 3 the sum is 515 (0x203), and the four words become 0x000001,
  // 0x000101, 0x800100 and 0x000001.
  PutWord(p, sum & 1);
  PutWord(p + 3, sum >> 1);
  PutWord(p + 6, (BOOT_HEADER_BASE >> 1) | shiftedOut << 23);
  length += BOOT_HEADER_BYTES;
  return true;
}

}  // namespace vqmp3
