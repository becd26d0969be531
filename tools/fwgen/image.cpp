/*
 * Turns a program description into S-record text and into the packed image, and a raw payload into
 * its file and its sectors. The text and the section stream both cut sections with forEachRecord,
 * so each S1 record has one stream header with the same address and words. packedImage then joins
 * prefix, stream and end marker, sums them and shifts the whole by one bit. Byte order differs
 * between the forms, so the helpers are not interchangeable.
 */
#include "tools/fwgen/image.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace fwgen {

namespace {

constexpr std::uint8_t kEndMarker[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
// Goes into the word sum and, halved, into the third header word. It is even, so halving loses no
// bit.
constexpr Word kBootHeaderBase = 512;

void putHex(std::string& text, std::uint8_t byte) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", byte);
  text += digits;
}

// One record: type, byte count, the bytes (address first) and the checksum.
void putRecord(std::string& text, char type, const Bytes& addressAndData) {
  // The count is a single byte and includes the checksum, so address and data together may take
  // 254 bytes at most.
  if (addressAndData.size() + 1 > 0xFF) throw std::length_error("S-record longer than 255 bytes");
  const auto count = static_cast<std::uint8_t>(addressAndData.size() + 1);
  unsigned sum = count;
  text += 'S';
  text += type;
  putHex(text, count);
  for (std::uint8_t b : addressAndData) {
    putHex(text, b);
    sum += b;
  }
  // The checksum is the complement of the low byte of the sum. Bytes 00 01 in an S0 give count 03,
  // sum 4 and checksum FB: "S0030001FB".
  putHex(text, static_cast<std::uint8_t>(~sum));
  text += "\r\n";
}

void putWord(Bytes& out, Word w) {
  out.push_back(static_cast<std::uint8_t>(w));
  out.push_back(static_cast<std::uint8_t>(w >> 8));
  out.push_back(static_cast<std::uint8_t>(w >> 16));
}

Word wordAt(const Bytes& bytes, std::size_t k) {
  return bytes[3 * k] | Word{bytes[3 * k + 1]} << 8 | Word{bytes[3 * k + 2]} << 16;
}

// Calls `record(address, first word, word count)` for each S1 record of a section.
template <typename F>
void forEachRecord(const Section& section, F record) {
  const unsigned perItem = wordsPerItem(section.space);
  if (section.words.size() % perItem) throw std::invalid_argument("section of a part item");
  const std::size_t items = section.words.size() / perItem;
  const unsigned itemsPerRecord = kRecordWords / perItem;
  // Keeps every record address within 16 bits, so the cast below cuts nothing off.
  if (section.address + items > 0x10000) throw std::invalid_argument("section beyond 16-bit addresses");
  // Addresses advance in items, word indexes in words. A long section of 26 words at 0x0200 has 13
  // items, four to a record: addresses 0x0200, 0x0204, 0x0208 and 0x020C, first words 0, 8, 16 and
  // 24, the last record holding 2 words. An empty section gives no record.
  for (std::size_t item = 0; item < items; item += itemsPerRecord) {
    const std::size_t n = std::min<std::size_t>(itemsPerRecord, items - item);
    record(static_cast<std::uint16_t>(section.address + item), item * perItem, n * perItem);
  }
}

}  // namespace

// Not the enum value: program and X memory trade places, 1 becoming 2 and 2 becoming 1.
std::uint8_t spaceCode(Space space) {
  switch (space) {
    case Space::Program: return 2;
    case Space::XData: return 1;
    case Space::Long: return 3;
    case Space::YData: return 4;
  }
  return 0;
}

unsigned wordsPerItem(Space space) { return space == Space::Long ? 2 : 1; }

std::string sRecordImage(const Program& program) {
  std::string text;
  for (const Section& section : program.sections) {
    Bytes header{0x00, static_cast<std::uint8_t>(section.space)};
    header.insert(header.end(), program.title.begin(), program.title.end());
    putRecord(text, '0', header);
    forEachRecord(section, [&](std::uint16_t address, std::size_t first, std::size_t count) {
      Bytes record{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
      for (std::size_t i = 0; i < count; ++i) putWord(record, section.words[first + i]);
      putRecord(text, '1', record);
    });
  }
  Bytes end{0x00, 0x00};
  // Version words go most significant byte first here, unlike the data words of the S1 records and
  // the trailer of a raw image.
  for (std::uint16_t v : program.version) {
    end.push_back(static_cast<std::uint8_t>(v >> 8));
    end.push_back(static_cast<std::uint8_t>(v));
  }
  putRecord(text, '9', end);
  return text;
}

Bytes sectionStream(const Program& program, std::uint8_t headerPad) {
  Bytes out;
  for (const Section& section : program.sections) {
    forEachRecord(section, [&](std::uint16_t address, std::size_t first, std::size_t count) {
      // The header counts items, so 8 words of long memory are entered as 4. Header and data are
      // both multiples of three bytes, which packedImage requires of the stream.
      const std::size_t items = count / wordsPerItem(section.space);
      out.push_back(static_cast<std::uint8_t>(address));
      out.push_back(static_cast<std::uint8_t>(address >> 8));
      out.push_back(static_cast<std::uint8_t>(spaceCode(section.space) << 4));
      out.push_back(static_cast<std::uint8_t>(items));
      out.push_back(static_cast<std::uint8_t>(items >> 8));
      out.push_back(headerPad);
      for (std::size_t i = 0; i < count; ++i) putWord(out, section.words[first + i]);
    });
  }
  return out;
}

Bytes ppdPrefix(std::span<const Word> words) {
  Bytes out;
  for (Word w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

Bytes packedImage(std::span<const Word> prefix, const Bytes& stream) {
  Bytes body;
  for (Word w : prefix) putWord(body, w);
  body.insert(body.end(), stream.begin(), stream.end());
  body.insert(body.end(), std::begin(kEndMarker), std::end(kEndMarker));
  if (body.size() % 3) throw std::invalid_argument("section stream of a part word");
  const std::size_t words = body.size() / 3;
  Word sum = kBootHeaderBase;
  // The sum covers prefix, stream and end marker. Wrapping at 32 bits does no harm, as only the
  // low 24 are kept.
  for (std::size_t k = 0; k < words; ++k) sum += wordAt(body, k);
  sum &= 0xFFFFFF;
  const Word shiftedOut = wordAt(body, 0) & 1;
  Bytes out;
  // Sum, base and body are shifted as one number, and the sum's lowest bit, which falls out, gets
  // a word of its own. With no prefix and an empty stream the sum is 0x0001FF and the header words
  // are 0x000001, 0x0000FF and 0x800100.
  putWord(out, sum & 1);
  putWord(out, sum >> 1);
  putWord(out, (kBootHeaderBase >> 1) | shiftedOut << 23);
  // The body as one little-endian number, shifted right by one bit.
  for (std::size_t k = 0; k < words; ++k) {
    // Each word takes the lowest bit of the next as its bit 23; the last one takes zero.
    const Word next = k + 1 < words ? wordAt(body, k + 1) : 0;
    putWord(out, (wordAt(body, k) >> 1) | (next & 1) << 23);
  }
  return out;
}

Bytes rawImage(std::span<const std::uint8_t> payload, const VersionWords& version) {
  Bytes out(payload.begin(), payload.end());
  for (char c : std::string_view("Version")) out.push_back(static_cast<std::uint8_t>(c));
  for (std::uint16_t v : version) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

Bytes rawSectors(std::span<const std::uint8_t> image) {
  constexpr std::size_t kPayload = 510, kSector = 512;
  // Rounded up to whole sectors and zeroed first, so the two spare bytes and the tail need no
  // writing. 3015 bytes give 6 sectors, the last with 465 bytes of image.
  Bytes out((image.size() + kPayload - 1) / kPayload * kSector, 0);
  for (std::size_t at = 0, sector = 0; at < image.size(); at += kPayload, ++sector) {
    const std::size_t n = std::min(kPayload, image.size() - at);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin() + static_cast<std::ptrdiff_t>(sector * kSector));
  }
  return out;
}

}  // namespace fwgen
