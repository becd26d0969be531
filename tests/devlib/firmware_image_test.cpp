// S-record parsing, version words, the prefix's byte order and the boot
// header of the packed image; srec_cat reads the same records for a check.
#include "devlib/firmware_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using namespace vqmp3;

// Masks to the low byte, so callers can pass a whole address or an inverted sum as it is.
std::string Hex2(unsigned v) {
  char s[3];
  std::snprintf(s, sizeof s, "%02X", v & 0xFF);
  return s;
}

// A record with its byte count and checksum.
std::string Record(char type, unsigned address, const Bytes& data) {
  // The byte count covers two address bytes, the data and the checksum itself: three data bytes
  // give 2 + 3 + 1 = 6.
  const unsigned count = 2 + data.size() + 1;
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  std::string r = std::string("S") + type + Hex2(count) + Hex2(address >> 8) + Hex2(address);
  for (BYTE b : data) {
    r += Hex2(b);
    sum += b;
  }
  // The checksum is the low byte of the inverted sum. For address 0x0100 and data AA BB CC the sum
  // is 06 + 01 + 00 + AA + BB + CC = 0x238, and inverting 0x38 gives C7, the value in the first
  // case below.
  return r + Hex2(~sum) + "\n";
}

struct ParseCase {
  const char* name;
  std::string text;
  bool parses;
  Bytes stream;
};

TEST(ParseSRecords, Cases) {
  // In an expected stream each record becomes a six-byte header and its data: the address low byte
  // first, a code in the high nibble of the third byte, the item count low byte first, and a zero.
  // Address 0x1234 in space 2 thus starts 34 12 10.
  const ParseCase cases[] = {
      {"example record after an S0 of space 1",
       "S0030001FB\nS1060100AABBCCC7\n",
       true,
       {0x00, 0x01, 0x20, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC}},
      {"space 2 gives code 1",
       Record('0', 0x0002, {}) + Record('1', 0x1234, {1, 2, 3}),
       true,
       {0x34, 0x12, 0x10, 0x01, 0x00, 0x00, 1, 2, 3}},
      {"space 3 counts two words an item", Record('0', 0x0003, {}) + Record('1', 0, Bytes(24, 7)), true,
       [] {
         // 24 data bytes are 8 words of three bytes; at two words an item the count is 4.
         Bytes b = {0x00, 0x00, 0x30, 0x04, 0x00, 0x00};
         b.insert(b.end(), 24, 7);
         return b;
       }()},
      {"space 1 counts one word an item", Record('0', 0x0001, {}) + Record('1', 0, Bytes(24, 7)), true,
       [] {
         // The same 24 bytes at one word an item give a count of 8, and the code is 2 instead of
         // 3.
         Bytes b = {0x00, 0x00, 0x20, 0x08, 0x00, 0x00};
         b.insert(b.end(), 24, 7);
         return b;
       }()},
      {"before any S0 the address nibble",
       Record('1', 0x0105, {9, 9, 9}),
       true,
       {0x05, 0x01, 0x50, 0x01, 0x00, 0x00, 9, 9, 9}},
      {"other record types and text are skipped",
       "junk " + Record('5', 3, {}) + Record('2', 0, {1, 2, 3}) + Record('9', 0, {}),
       true,
       {}},
      {"records need no line breaks",
       Record('1', 0, {1, 2, 3}).substr(0, 16) + Record('1', 3, {4, 5, 6}),
       true,
       {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 0x03, 0x00, 0x30, 0x01, 0x00, 0x00, 4, 5, 6}},
      {"lower-case digits fail the checksum", "S1060100aabbccC7\n", false, {}},
      {"a bad checksum fails", "S1060100AABBCCC8\n", false, {}},
      {"a record cut off by the end of the text", "S1060100AABBCC", false, {}},
      {"a byte count that does not reach the end", "S1FF0100AABBCCC7", false, {}},
      {"a byte count below 3", "S10200FD\n", false, {}},
      {"data that is no whole number of words", Record('1', 0, {1, 2, 3, 4}), false, {}},
      {"a bad S0 fails too", "S0030001FC\n", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(256, 0);
    // Starts at a wrong value, so the case with an empty stream passes only if the parser sets the
    // length to 0 itself.
    std::size_t length = 99;
    ASSERT_EQ(ParseSRecords(c.text, out, length), c.parses);
    if (c.parses) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.stream);
    }
  }
}

TEST(ParseSRecords, NeverWritesPastItsBuffer) {
  const std::string text = Record('1', 0, Bytes(30, 1)) + Record('1', 10, Bytes(30, 2));
  // Each record needs 6 + 30 = 36 bytes. The span below ends at byte 66, which leaves the second
  // record 30 bytes: enough for its data but not for its header as well. The five bytes after the
  // span keep 0xEE if nothing is written beyond it.
  Bytes out(36 + 35, 0xEE);
  std::size_t length = 0;
  EXPECT_FALSE(ParseSRecords(text, std::span<BYTE>(out).first(36 + 30), length));
  EXPECT_EQ(Bytes(out.begin() + 66, out.end()), Bytes(5, 0xEE));
}

TEST(ReadSRecordVersion, TheLastS9Decides) {
  // The 7s tell words that were left alone from words that were set to zero.
  WORD first[2] = {7, 7}, second[2] = {7, 7};
  ASSERT_TRUE(ReadSRecordVersion(Record('1', 0, {1, 2, 3}), first, second));
  EXPECT_EQ(first[0], 7) << "no S9: untouched";
  // The eight data bytes are four words with the high byte first, two for each output: 00 54 is
  // read as 0x54.
  ASSERT_TRUE(ReadSRecordVersion(Record('9', 0, {0x00, 0x01, 0x00, 0x54, 0x00, 0x05, 0x00, 0x8B}), first, second));
  EXPECT_EQ((std::vector<WORD>{first[0], first[1], second[0], second[1]}), (std::vector<WORD>{1, 0x54, 5, 0x8B}));
  // An S9 without data still counts as the last one, so it clears the words that the full S9
  // before it supplied.
  ASSERT_TRUE(ReadSRecordVersion(Record('9', 0, {1, 2, 3, 4, 5, 6, 7, 8}) + Record('9', 0, {}), first, second));
  EXPECT_EQ((std::vector<WORD>{first[0], first[1], second[0], second[1]}), (std::vector<WORD>{0, 0, 0, 0}));
  // The bytes 03 00 00 add up to 3, so the right checksum is FC and FD must be refused.
  EXPECT_FALSE(ReadSRecordVersion("S9030000FD", first, second));
  EXPECT_FALSE(ReadSRecordVersion("S90B0000", first, second)) << "cut off";
}

TEST(ReadRawImageVersion, TrailerOrZeros) {
  Bytes image(40, 0x11);
  // The trailer is the word "Version" and four words with the low byte first, the opposite order
  // to the S9 record.
  const Bytes trailer = {'V', 'e', 'r', 's', 'i', 'o', 'n', 1, 0, 0x54, 0, 5, 0, 0x8B, 0};
  image.insert(image.end(), trailer.begin(), trailer.end());
  WORD first[2] = {9, 9}, second[2] = {9, 9};
  ReadRawImageVersion(image, first, second);
  EXPECT_EQ((std::vector<WORD>{first[0], first[1], second[0], second[1]}), (std::vector<WORD>{1, 0x54, 5, 0x8B}));
  // No trailer, a trailer without its first letter, and an empty image: each must give zeros
  // rather than an error or leftover values.
  for (const Bytes& other : {Bytes(40, 0x11), Bytes(trailer.begin() + 1, trailer.end()), Bytes{}}) {
    first[0] = first[1] = second[0] = second[1] = 9;
    ReadRawImageVersion(other, first, second);
    EXPECT_EQ((std::vector<WORD>{first[0], first[1], second[0], second[1]}), (std::vector<WORD>{0, 0, 0, 0}))
        << other.size() << " bytes";
  }
}

TEST(SwapWordBytes, WholeWordsOnly) {
  Bytes b = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(SwapWordBytes(b));
  // The outer bytes of each three-byte word change places and the middle one stays.
  EXPECT_EQ(b, (Bytes{3, 2, 1, 6, 5, 4}));
  Bytes four = {1, 2, 3, 4};
  // The length is tested before anything is swapped, so a refused buffer keeps its first word too.
  EXPECT_FALSE(SwapWordBytes(four));
  EXPECT_EQ(four, (Bytes{1, 2, 3, 4}));
}

// Reads the 24-bit word number i, which is stored low byte first.
DWORD Word(const Bytes& b, std::size_t i) { return b[3 * i] | b[3 * i + 1] << 8 | DWORD{b[3 * i + 2]} << 16; }

TEST(AddBootHeader, EndMarkerAlone) {
  // The header takes three words, so the buffer needs nine bytes beyond the body.
  Bytes buffer(6 + 9, 0);
  std::copy(std::begin(END_MARKER), std::end(END_MARKER), buffer.begin());
  std::size_t length = 6;
  ASSERT_TRUE(AddBootHeader(buffer, length));
  EXPECT_EQ(length, 15u);
  // The third header word reads 0x800100: the value 256 with its top bit taken from bit 0 of the
  // first body word. That body word, 0xFFFFFF, then moves right by one bit and becomes 0x7FFFFF.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 9), (Bytes{0x01, 0, 0, 0xFF, 0, 0, 0x00, 0x01, 0x80}));
  EXPECT_EQ(Word(buffer, 3), 0x7FFFFFu);
  EXPECT_EQ(Word(buffer, 4), 0u);
}

TEST(AddBootHeader, RoundTripGivesBackTheBodyAndItsSum) {
  std::srand(7);
  for (std::size_t words : {1u, 2u, 5u, 300u}) {
    Bytes body(words * 3);
    for (BYTE& b : body) b = static_cast<BYTE>(std::rand());
    Bytes buffer = body;
    buffer.resize(body.size() + 9);
    std::size_t length = body.size();
    ASSERT_TRUE(AddBootHeader(buffer, length));
    // Undo the shift: bit 23 of word 2 is bit 0 of the first body word.
    Bytes back(body.size());
    DWORD carry = Word(buffer, 2) >> 23;
    for (std::size_t k = 0; k < words; ++k) {
      const DWORD shifted = Word(buffer, k + 3);
      // Moves the word back up by one and puts in the bit that the word before it was carrying in
      // its top position.
      const DWORD original = ((shifted << 1) & 0xFFFFFF) | carry;
      carry = shifted >> 23;
      back[3 * k] = static_cast<BYTE>(original);
      back[3 * k + 1] = static_cast<BYTE>(original >> 8);
      back[3 * k + 2] = static_cast<BYTE>(original >> 16);
    }
    EXPECT_EQ(carry, 0u) << "nothing shifted into the last word's top bit";
    EXPECT_EQ(back, body);
    // The sum is spread over two header words and joined by moving word 1 up by one bit: 0xFF and
    // 1 give 0x1FF.
    EXPECT_EQ((Word(buffer, 1) << 1 | Word(buffer, 0)) & 0xFFFFFF, BootHeaderSum(body));
    // The top bit belongs to the body, so it is masked off before the comparison with 256.
    EXPECT_EQ(Word(buffer, 2) & 0x7FFFFF, 256u);
  }
}

TEST(AddBootHeader, RefusesPartWordsAndMissingRoom) {
  Bytes buffer(20, 0);
  std::size_t length = 4;
  EXPECT_FALSE(AddBootHeader(buffer, length));
  // 12 bytes are four whole words, but 12 + 9 = 21 is one more than the buffer holds; the length
  // must stay as it was after the refusal.
  length = 12;
  EXPECT_FALSE(AddBootHeader(buffer, length));
  EXPECT_EQ(length, 12u);
}

// srec_cat turns the same records into the bytes at their addresses; the
// payload this parser takes from each record must be those bytes.
TEST(ParseSRecords, AgreesWithSrecCat) {
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (srecord) is not installed";
  std::string text = Record('0', 0x0001, {'R', 'Q', 'M'});
  Bytes payload;
  unsigned address = 0;
  std::srand(11);
  for (int r = 0; r < 40; ++r) {
    // Three to 30 bytes, in whole words, since the parser refuses a record with part of a word.
    Bytes data(3 * (1 + std::rand() % 10));
    for (BYTE& b : data) b = static_cast<BYTE>(std::rand());
    text += Record('1', address, data);
    payload.insert(payload.end(), data.begin(), data.end());
    // The records follow each other from address 0 without gaps, so the binary file can be
    // compared with the joined data directly.
    address += data.size();
  }
  text += Record('9', 0, {});
  const std::string dir = ::testing::TempDir();
  const std::string stem = dir + "vqmp3_srec_" + std::to_string(::getpid());
  const std::string in = stem + ".s19", out = stem + ".bin";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before
  // srec_cat opens it.
  std::ofstream(in) << text;
  ASSERT_EQ(std::system(("srec_cat " + in + " -o " + out + " -binary").c_str()), 0);
  std::ifstream file(out, std::ios::binary);
  const Bytes expected{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(expected, payload);

  // The text length is room enough: a record with n data bytes takes 2n + 11 characters but gives
  // only n + 6 bytes of stream.
  Bytes stream(text.size(), 0);
  std::size_t length = 0;
  ASSERT_TRUE(ParseSRecords(text, stream, length));
  Bytes parsed;
  for (std::size_t at = 0; at < length;) {
    // The S0 record selects space 1, where an item is one word, so the section's data is three
    // bytes an item.
    const std::size_t items = stream[at + 3] | stream[at + 4] << 8;
    parsed.insert(parsed.end(), stream.begin() + at + 6, stream.begin() + at + 6 + items * 3);
    at += 6 + items * 3;
  }
  EXPECT_EQ(parsed, payload);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
