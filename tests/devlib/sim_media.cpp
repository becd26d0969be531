/*
 * Builds the test data for the media operations: a firmware file list, matching image files, and
 * flash pages with chosen redundant bytes. BuiltInImages generates one image per list entry, as
 * S-record text or raw bytes, and bind then exposes them as the parallel pointer and size arrays
 * that the format calls take. The Mark functions program pages directly into the simulated flash,
 * past the player's commands. Contents depend only on the arguments, so runs repeat exactly.
 */
#include "tests/devlib/sim_media.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace media_test {

_BinaryFilesInformation BuiltInFiles() {
  _BinaryFilesInformation files{};
  const struct {
    const char* name;
    BYTE tag;
    ULONG formatType;
  } list[] = {{"Kickoff_8210.s", 'P', 1},
              {"Vqmpsys_8210.s", 0, 1},
              {"usbmsc.s", 1, 1},
              {"resource_8210.bin", 2, 0},
              {"dcc_8210.s", 3, 1}};
  files.fileCount = 5;
  for (ULONG i = 0; i < files.fileCount; ++i) {
    // strncpy adds no terminator when a name fills the limit; the zeroed structure supplies it.
    std::strncpy(files.fileName[i], list[i].name, BINARY_FILE_TEXT - 1);
    files.fileTag[i] = list[i].tag;
    files.formatType[i] = list[i].formatType;
  }
  // File numbers count from 1, so 5 is the last entry, at index 4.
  files.bootManagerFileNumber = 1;
  files.recoveryFileNumber = 5;
  files.playerFileNumber = 2;
  return files;
}

void ImageFiles::bind() {
  images.clear();
  prefixPointers.clear();
  sizes.clear();
  prefixSizes.clear();
  for (std::size_t k = 0; k < contents.size(); ++k) {
    // An empty file or prefix is passed as a null pointer with size 0. Both lists are read with
    // the same index, so prefixes needs an entry for each file.
    images.push_back(contents[k].empty() ? nullptr : contents[k].data());
    sizes.push_back(static_cast<ULONG>(contents[k].size()));
    prefixPointers.push_back(prefixes[k].empty() ? nullptr : prefixes[k].data());
    prefixSizes.push_back(static_cast<ULONG>(prefixes[k].size()));
  }
}

namespace {

void AppendRecord(std::string& text, char type, unsigned address, const std::vector<BYTE>& data) {
  char hex[3];
  const auto put = [&](unsigned v) {
    std::snprintf(hex, sizeof hex, "%02X", v & 0xFF);
    text += hex;
  };
  // The count covers two address bytes, the data and the checksum. The checksum is the inverted
  // low byte of the sum: the S0 record below adds 6 + 0 + 1 + 0xF0 = 0xF7 and ends in 08.
  const unsigned count = static_cast<unsigned>(data.size()) + 3;
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  text += 'S';
  text += type;
  put(count);
  put(address >> 8);
  put(address);
  for (BYTE b : data) {
    put(b);
    sum += b;
  }
  put(~sum);
  text += "\r\n";
}

}  // namespace

std::vector<BYTE> SRecordText(std::size_t dataBytes, unsigned seed, const WORD versions[4]) {
  std::string text;
  AppendRecord(text, '0', 0x0001, {'R', 'Q', 'M'});
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t done = 0, address = 0; done < dataBytes;) {
    const std::size_t n = std::min<std::size_t>(30, dataBytes - done);
    std::vector<BYTE> data(n);
    for (BYTE& b : data) {
      state = state * 1103515245u + 12345u;
      b = static_cast<BYTE>(state >> 16);
    }
    AppendRecord(text, '1', static_cast<unsigned>(address & 0xFFFF), data);
    done += n;
    // Addresses count 3-byte words, so a full record of 30 bytes advances by 10.
    address += n / 3;
  }
  std::vector<BYTE> version;
  for (int k = 0; k < 4; ++k) {
    // S-record versions go high byte first; RawImageBytes writes them low byte first.
    version.push_back(static_cast<BYTE>(versions[k] >> 8));
    version.push_back(static_cast<BYTE>(versions[k]));
  }
  AppendRecord(text, '9', 0, version);
  return {text.begin(), text.end()};
}

std::vector<BYTE> RawImageBytes(std::size_t payload, unsigned seed, const WORD versions[4]) {
  std::vector<BYTE> bytes(payload);
  for (std::size_t i = 0; i < payload; ++i) bytes[i] = static_cast<BYTE>(i * 7 + seed);
  for (char c : std::string("Version")) bytes.push_back(static_cast<BYTE>(c));
  for (int k = 0; k < 4; ++k) {
    bytes.push_back(static_cast<BYTE>(versions[k]));
    bytes.push_back(static_cast<BYTE>(versions[k] >> 8));
  }
  return bytes;
}

ImageFiles BuiltInImages(std::size_t dataBytes) {
  ImageFiles f;
  for (unsigned k = 0; k < 5; ++k) {
    const WORD versions[4] = {static_cast<WORD>(k + 1), 0x54, 5, static_cast<WORD>(0x8B + k)};
    // Index 3 is the entry that BuiltInFiles gives format type 0.
    if (k == 3) {
      f.contents.push_back(RawImageBytes(dataBytes, k, versions));
      f.prefixes.emplace_back();
    } else {
      f.contents.push_back(SRecordText(dataBytes, k, versions));
      f.prefixes.push_back({0x01, 0x02, 0x03, 0x10, 0x20, static_cast<BYTE>(k)});
    }
  }
  // The pointers refer to the inner vectors' buffers. Returning f by move keeps them valid, but a
  // copy needs its own bind.
  f.bind();
  return f;
}

void ProgramRaw(sim::Flash& flash, std::uint32_t page, const sim::RawPage& raw) {
  if (!flash.programPage(page, raw).ok) std::abort();
}

void MarkPage(sim::Flash& flash, std::uint32_t page, BYTE dataStatus, BYTE blockStatus, BYTE address0, BYTE address1) {
  sim::RawPage raw;
  // Programming can only clear bits, so 0xFF bytes leave what the page already holds.
  raw.fill(0xFF);
  raw[512 + 4] = dataStatus;
  raw[512 + 5] = blockStatus;
  raw[512 + 6] = address0;
  raw[512 + 7] = address1;
  ProgramRaw(flash, page, raw);
}

void MarkBlock(sim::Flash& flash, std::uint32_t block, BYTE dataStatus, BYTE blockStatus, BYTE address0,
               BYTE address1) {
  MarkPage(flash, block * flash.geometry().pagesPerBlock, dataStatus, blockStatus, address0, address1);
}

}  // namespace media_test
