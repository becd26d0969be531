/*
 * Builds the install files of a chip model in memory, together with the bytes the flash holds for
 * each, and writes the files to a folder. An S-record file starts from one generated program, and
 * both its text and its packed image are made from that program, so the two carry the same
 * sections. The resource file goes from payload to trailer to sectors. The filler comes from fixed
 * seeds, so another seed, size or order of draws changes the generated bytes.
 */
#include "tools/fwgen/firmware_set.h"

#include <fstream>

namespace fwgen {

namespace {

// Deterministic filler, so the files are the same on every run.
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : state_(seed) {}
  // The low bits of such a generator repeat after short periods, so the word is taken from the top
  // 24 of the 64 state bits. The multiplication wraps modulo 2^64.
  Word word() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<Word>(state_ >> 40) & 0xFFFFFF;
  }

 private:
  std::uint64_t state_;
};

std::vector<Word> words(Filler& fill, std::size_t count) {
  std::vector<Word> out(count);
  for (Word& w : out) w = fill.word();
  return out;
}

// A small program: reset vector and code in program memory, constant tables
// in X and Y memory, and coefficient pairs in long memory.
Program program(const std::string& title, std::size_t codeWords, const VersionWords& version, std::uint64_t seed) {
  // One filler runs through all the sections, so a different codeWords also changes the words that
  // the data sections get.
  Filler fill(seed);
  Program p;
  p.title = title;
  p.version = version;
  std::vector<Word> vectors{0x0C0040, 0x000000};  // jump to the code at 0x0040
  p.sections.push_back({Space::Program, 0x0000, vectors});
  p.sections.push_back({Space::Program, 0x0040, words(fill, codeWords)});
  p.sections.push_back({Space::XData, 0x0100, words(fill, 45)});
  p.sections.push_back({Space::YData, 0x0100, words(fill, 21)});
  // 13 items of two words each. An odd word count would leave a part item, which forEachRecord
  // rejects.
  p.sections.push_back({Space::Long, 0x0200, words(fill, 2 * 13)});
  return p;
}

FirmwareFile sRecordFile(const char* name, const char* description, std::uint8_t tag, const Program& p,
                         std::size_t prefixWords, std::uint64_t seed) {
  FirmwareFile f;
  f.name = name;
  f.description = description;
  f.tag = tag;
  f.format = FormatType::SRecordImage;
  const std::string text = sRecordImage(p);
  f.contents.assign(text.begin(), text.end());
  // The callers give the program and the file the same seed number. The XOR keeps the prefix from
  // repeating the first code words: seed 1 becomes 0x5051.
  Filler fill(seed ^ 0x5050);
  const std::vector<Word> prefix = words(fill, prefixWords);
  f.prefix = ppdPrefix(prefix);
  f.version = p.version;
  f.program = p;
  f.programmed = packedImage(prefix, sectionStream(p));
  return f;
}

// The resource file: strings and bitmaps the player shows, as raw bytes.
FirmwareFile resourceFile(const char* name, const VersionWords& version, std::uint64_t seed) {
  FirmwareFile f;
  f.name = name;
  f.description = "Resource";
  f.tag = 2;
  f.format = FormatType::RawImage;
  Bytes payload;
  for (const char* s : {"RQM Player", "Now playing", "Battery low", "No files", "Formatting..."}) {
    // The + 1 keeps each string's terminating zero. The five strings take 58 bytes, and filler
    // brings the payload to 3000.
    payload.insert(payload.end(), s, s + std::char_traits<char>::length(s) + 1);
  }
  Filler fill(seed);
  while (payload.size() < 3000) payload.push_back(static_cast<std::uint8_t>(fill.word()));
  f.contents = rawImage(payload, version);
  f.version = version;
  // Made from the contents, not the payload, so the trailer is programmed too: 3000 + 15 = 3015
  // bytes, which take six sectors.
  f.programmed = rawSectors(f.contents);
  return f;
}

}  // namespace

FirmwareSet makeFirmwareSet(std::uint32_t chipModel) {
  FirmwareSet set;
  // Versions: the first pair is the release (major, minor), the second the build.
  if (chipModel == 8210) {
    set.chipModel = 8210;
    set.files.push_back(sRecordFile("Kickoff_8210.s", "Boot Manager", 'P',
                                    program("Kickoff", 400, {1, 4, 0x0821, 0x0031}, 1), 12, 1));
    set.files.push_back(sRecordFile("Vqmpsys_8210.s", "Player", 0,
                                    program("Vqmpsys", 7000, {2, 17, 0x0821, 0x0112}, 2), 12, 2));
    set.files.push_back(
        sRecordFile("usbmsc.s", "USB MSC", 1, program("usbmsc", 2500, {1, 9, 0x0821, 0x0040}, 3), 12, 3));
    set.files.push_back(resourceFile("resource_8210.bin", {1, 2, 0x0821, 0x0007}, 4));
    set.files.push_back(
        sRecordFile("dcc_8210.s", "Recovery", 3, program("dcc", 900, {1, 1, 0x0821, 0x0003}, 5), 0, 5));
    // Positions in the order of the push_back calls above, counted from 1. Inserting or moving a
    // file means changing them as well.
    set.bootManagerFileNumber = 1;
    set.playerFileNumber = 2;
    set.recoveryFileNumber = 5;
  } else {
    set.chipModel = 8200;
    set.files.push_back(
        sRecordFile("Kickoff.s", "Boot Manager", 'P', program("Kickoff", 380, {1, 3, 0x0820, 0x0029}, 11), 12, 11));
    set.files.push_back(
        sRecordFile("Vqmpsys.s", "Player", 0, program("Vqmpsys", 6000, {2, 11, 0x0820, 0x0098}, 12), 12, 12));
    set.files.push_back(sRecordFile("dcc.s", "Recovery", 1, program("dcc", 850, {1, 0, 0x0820, 0x0002}, 13), 0, 13));
    set.files.push_back(resourceFile("resource.bin", {1, 1, 0x0820, 0x0005}, 14));
    set.bootManagerFileNumber = 1;
    set.playerFileNumber = 2;
    set.recoveryFileNumber = 3;
  }
  return set;
}

bool writeFirmwareFiles(const FirmwareSet& set, const std::filesystem::path& folder, std::string& error) {
  auto write = [&](const std::filesystem::path& path, const Bytes& bytes) {
    // The folder must exist, since a stream creates no directories. Binary mode keeps the CR LF of
    // the S-record text as it is.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test, because an error that first shows when the destructor closes the
    // file would go unnoticed.
    if (out.flush()) return true;
    error = path.string() + ": cannot be written";
    return false;
  };
  for (const FirmwareFile& f : set.files) {
    if (!write(folder / f.name, f.contents)) return false;
    if (!f.prefix.empty() && !write(folder / (f.name + ".ppd"), f.prefix)) return false;
  }
  return true;
}

}  // namespace fwgen
