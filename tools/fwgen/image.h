// Firmware images as the install folder holds them, made from a description
// of what they load: S-record text (sections of 24-bit words per memory
// space, version words in the end record), raw images with their "Version"
// trailer, ".ppd" prefix files, and the packed form that is programmed into
// the player's flash or sent to a chip in recovery mode.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fwgen {

using Bytes = std::vector<std::uint8_t>;
using Word = std::uint32_t;  // 24 bits used
using VersionWords = std::array<std::uint16_t, 4>;

// The chip's memory spaces by the digit that an S0 record's address ends in.
// Items of the long space are two words (the X and the Y half).
enum class Space : std::uint8_t { Program = 1, XData = 2, Long = 3, YData = 4 };

// The code a space has in a section header.
std::uint8_t spaceCode(Space space);
// Words per item: 2 in the long space, 1 elsewhere.
unsigned wordsPerItem(Space space);

struct Section {
  Space space = Space::Program;
  std::uint16_t address = 0;  // of the first item, in items of the space
  std::vector<Word> words;    // a whole number of items
};

struct Program {
  std::string title;  // carried by the S0 records
  std::vector<Section> sections;
  VersionWords version{};
};

// Data words per S1 record at most: 8 words, 24 data bytes.
inline constexpr unsigned kRecordWords = 8;

// The S-record text: per section an S0 naming its space, S1 records of at
// most kRecordWords words (least significant byte first, as the chip takes
// them), and one S9 that carries the four version words. Lines end in CR LF.
std::string sRecordImage(const Program& program);

// What the S1 records load, as a section stream: per record a 6-byte header
// (address, space code x 16, item count, and `headerPad` in byte 5) and its
// data bytes.
Bytes sectionStream(const Program& program, std::uint8_t headerPad = 0);

// A ".ppd" prefix file: the words most significant byte first.
Bytes ppdPrefix(std::span<const Word> words);

// The packed image: 9-byte boot header (word sum and the bit shifted out),
// then prefix words, section stream and end marker shifted right by one bit.
Bytes packedImage(std::span<const Word> prefix, const Bytes& stream);

// A raw image: `payload` followed by "Version" and the four words, least
// significant byte first.
Bytes rawImage(std::span<const std::uint8_t> payload, const VersionWords& version);
// A raw image as programmed: 510 bytes in every 512-byte sector, the last two
// bytes of each sector zero.
Bytes rawSectors(std::span<const std::uint8_t> image);

}  // namespace fwgen
