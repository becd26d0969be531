// Firmware image files come from the installation folder: whatever their
// bytes, the parsers must stay inside them and inside their output.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "devlib/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<BYTE> out(size);
  std::size_t length = 0;
  (void)vqmp3::ParseSRecords(text, out, length);
  WORD first[2] = {}, second[2] = {};
  (void)vqmp3::ReadSRecordVersion(text, first, second);
  vqmp3::ReadRawImageVersion(std::span<const BYTE>(data, size), first, second);
  std::vector<BYTE> words(data, data + size);
  words.resize(words.size() + 9);
  std::size_t body = size - size % 3;
  (void)vqmp3::SwapWordBytes(std::span<BYTE>(words.data(), body));
  (void)vqmp3::AddBootHeader(words, body);
  return 0;
}
