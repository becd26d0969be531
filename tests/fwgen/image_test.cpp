// The generated firmware files read back by the system's own parsers, by the
// chip's recovery loader and by srec_cat.
#include "tools/fwgen/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "devlib/firmware_image.h"
#include "sim/recovery_loader.h"
#include "tools/fwgen/firmware_set.h"

namespace {

using fwgen::Bytes;

// The packed image as the system builds it for programming: the section
// stream behind the prefix, the prefix swapped, the end marker, the header.
Bytes SystemPackedImage(const fwgen::FirmwareFile& f, BYTE fill) {
  const std::string_view text(reinterpret_cast<const char*>(f.contents.data()), f.contents.size());
  Bytes buffer(3 * f.contents.size() + f.prefix.size() + 64, fill);
  std::size_t length = 0;
  EXPECT_TRUE(vqmp3::ParseSRecords(text, std::span(buffer).subspan(f.prefix.size()), length));
  std::copy(f.prefix.begin(), f.prefix.end(), buffer.begin());
  EXPECT_TRUE(vqmp3::SwapWordBytes(std::span(buffer).first(f.prefix.size())));
  length += f.prefix.size();
  std::copy(std::begin(vqmp3::END_MARKER), std::end(vqmp3::END_MARKER), buffer.begin() + length);
  length += sizeof vqmp3::END_MARKER;
  EXPECT_TRUE(vqmp3::AddBootHeader(buffer, length));
  buffer.resize(length);
  return buffer;
}

struct FileCase {
  std::uint32_t chip;
  std::size_t index;
};

std::string Name(const testing::TestParamInfo<FileCase>& info) {
  return std::to_string(info.param.chip) + "_file" + std::to_string(info.param.index + 1);
}

class FirmwareFileTest : public testing::TestWithParam<FileCase> {
 protected:
  const fwgen::FirmwareSet set = fwgen::makeFirmwareSet(GetParam().chip);
  const fwgen::FirmwareFile& file = set.files.at(GetParam().index);
};

// What the flash is to hold of each file is what the system makes of it,
// and its version words are the ones the system reads.
TEST_P(FirmwareFileTest, SystemReadsTheFile) {
  WORD first[2] = {0xdead, 0xdead}, second[2] = {0xdead, 0xdead};
  if (file.format == fwgen::FormatType::SRecordImage) {
    EXPECT_EQ(SystemPackedImage(file, 0), file.programmed);
    ASSERT_TRUE(vqmp3::ReadSRecordVersion(
        std::string_view(reinterpret_cast<const char*>(file.contents.data()), file.contents.size()), first, second));
    EXPECT_EQ(file.prefix.size() % 3, 0u);
  } else {
    vqmp3::ReadRawImageVersion(file.contents, first, second);
    ASSERT_EQ(file.programmed.size(), (file.contents.size() + 509) / 510 * 512);
    for (std::size_t s = 0; s * 510 < file.contents.size(); ++s) {
      const std::size_t n = std::min<std::size_t>(510, file.contents.size() - s * 510);
      EXPECT_TRUE(std::equal(file.contents.begin() + s * 510, file.contents.begin() + s * 510 + n,
                             file.programmed.begin() + s * 512))
          << "sector " << s;
      EXPECT_EQ(file.programmed[s * 512 + 510] | file.programmed[s * 512 + 511], 0) << "sector " << s;
    }
  }
  EXPECT_EQ(first[0], file.version[0]);
  EXPECT_EQ(first[1], file.version[1]);
  EXPECT_EQ(second[0], file.version[2]);
  EXPECT_EQ(second[1], file.version[3]);
}

// Per memory space, srec_cat takes each record to the words the file was
// meant to load there. Addresses count items, so srec_cat reads them as
// 4-byte words; in the long space (6-byte items) every other record is read
// at a time, so that each record has room of its own.
TEST_P(FirmwareFileTest, SrecCatAgrees) {
  if (file.format != fwgen::FormatType::SRecordImage) GTEST_SKIP() << "a raw image";
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat (srecord) is not installed";
  std::vector<std::string> lines;
  {
    std::istringstream text(std::string(file.contents.begin(), file.contents.end()));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
  }
  ASSERT_TRUE(lines.back().starts_with("S9"));
  const std::string stem = testing::TempDir() + "fwgen_" + std::to_string(::getpid()) + "_" + Name({GetParam(), 0});
  std::size_t line = 0;
  for (const fwgen::Section& section : file.program.sections) {
    SCOPED_TRACE("section at " + std::to_string(section.address));
    ASSERT_TRUE(lines.at(line).starts_with("S0"));
    const std::size_t first = ++line;
    while (lines.at(line).starts_with("S1")) ++line;
    const unsigned perItem = fwgen::wordsPerItem(section.space), itemsPerRecord = fwgen::kRecordWords / perItem;
    for (unsigned part = 0; part < perItem; ++part) {
      std::string text = lines[first - 1];
      Bytes expected;
      for (std::size_t r = part; first + r < line; r += perItem) {
        text += lines[first + r];
        const std::size_t at = 4 * (section.address + r * itemsPerRecord);
        for (std::size_t w = r * fwgen::kRecordWords; w < std::min(section.words.size(), (r + 1) * fwgen::kRecordWords); ++w) {
          expected.resize(std::max(expected.size(), at + 3 * (w - r * fwgen::kRecordWords) + 3), 0);
          for (unsigned b = 0; b < 3; ++b)
            expected[at + 3 * (w - r * fwgen::kRecordWords) + b] = static_cast<std::uint8_t>(section.words[w] >> (8 * b));
        }
      }
      std::ofstream(stem + ".s") << text << lines.back();
      const std::string command = "srec_cat " + stem + ".s -Motorola 4 -o " + stem + ".bin -binary 2>" + stem + ".err";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::ifstream err(stem + ".err");
      std::string messages{std::istreambuf_iterator<char>(err), {}};
      // srec_cat folds long messages onto indented lines.
      for (std::size_t fold; (fold = messages.find("\n    ")) != std::string::npos;) messages.replace(fold, 5, " ");
      std::istringstream warnings(messages);
      // Only what the format itself carries: the space in the S0 address, the versions in the S9.
      for (std::string warning; std::getline(warnings, warning);)
        EXPECT_TRUE(warning.find("address in header record ignored") != std::string::npos ||
                    warning.find("data in termination record ignored") != std::string::npos)
            << warning;
      std::ifstream bin(stem + ".bin", std::ios::binary);
      EXPECT_EQ((Bytes{std::istreambuf_iterator<char>(bin), {}}), expected);
    }
  }
  EXPECT_EQ(line + 1, lines.size()) << "nothing but the S9 after the sections";
  for (const char* ext : {".s", ".bin", ".err"}) std::remove((stem + ext).c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, FirmwareFileTest,
                         testing::Values(FileCase{8210, 0}, FileCase{8210, 1}, FileCase{8210, 2}, FileCase{8210, 3},
                                         FileCase{8210, 4}, FileCase{8200, 0}, FileCase{8200, 1}, FileCase{8200, 2},
                                         FileCase{8200, 3}),
                         Name);

// The recovery image, packed by the utilities (work buffer of '0') and by
// VqMp3 and the miniport (zeros), is taken by the chip's loader.
TEST(RecoveryImage, ChipLoaderAcceptsIt) {
  for (std::uint32_t chip : {8200u, 8210u}) {
    const fwgen::FirmwareSet set = fwgen::makeFirmwareSet(chip);
    const fwgen::FirmwareFile& file = set.files.at(set.recoveryFileNumber - 1);
    EXPECT_TRUE(file.prefix.empty()) << "no prefix goes with a recovery download";
    for (BYTE fill : {BYTE{'0'}, BYTE{0}}) {
      SCOPED_TRACE(std::to_string(chip) + " fill " + std::to_string(fill));
      const Bytes image = SystemPackedImage(file, fill);
      sim::RecoveryLoader loader(sim::kSecond);
      sim::RecoveryVerdict verdict = sim::RecoveryVerdict::None;
      for (std::size_t at = 0; at < image.size(); at += 4096)
        verdict = loader.take(std::span(image).subspan(at, std::min<std::size_t>(4096, image.size() - at)), 0, 0);
      EXPECT_EQ(verdict, sim::RecoveryVerdict::Accepted);
    }
  }
}

// Fixed vectors: a record of one word, and a packed image of the end marker alone.
TEST(Image, KnownBytes) {
  fwgen::Program p;
  p.sections.push_back({fwgen::Space::Program, 0x0100, {0xCCBBAA}});
  p.version = {1, 2, 3, 4};
  EXPECT_EQ(fwgen::sRecordImage(p), "S0030001FB\r\nS1060100AABBCCC7\r\nS90B00000001000200030004EA\r\n");
  EXPECT_EQ(fwgen::sectionStream(p), (Bytes{0x00, 0x01, 0x20, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(fwgen::packedImage({}, {}),
            (Bytes{0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}));
  EXPECT_EQ(fwgen::ppdPrefix(std::vector<fwgen::Word>{0x010203}), (Bytes{0x01, 0x02, 0x03}));
}

}  // namespace
