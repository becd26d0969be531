#include "tools/fwgen/factory_flash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/media_format.h"

namespace fwgen {

namespace {

constexpr std::uint8_t kTagP = 'P';
constexpr std::uint32_t kBootAreaBlocks = 3;

class Writer {
 public:
  Writer(sim::Flash& flash, const FirmwareSet& set, std::string& error)
      : flash_(flash), set_(set), error_(error), pages_(flash.geometry().pagesPerBlock) {}

  bool good(std::uint32_t block) const { return !flash_.isFactoryBad(block); }

  bool program(std::uint32_t page, const sim::RawPage& raw) {
    if (flash_.programPage(page, raw).ok) return true;
    error_ = "page " + std::to_string(page) + " does not program";
    return false;
  }

  // The marker tag of a block that holds file `tag`: the tag itself when the
  // list has it, else 0xFF.
  std::uint8_t markerTag(std::uint8_t tag) const {
    for (const FirmwareFile& f : set_.files)
      if (f.tag == tag) return tag;
    return 0xFF;
  }

  // One block in system-block form: `data` (P pages, zero beyond the image)
  // or 0xFF in `count` pages.
  bool systemBlock(std::uint32_t block, const std::uint8_t* data, std::size_t size, std::uint32_t count,
                   std::uint8_t tag) {
    sim::RawPage raw;
    std::array<std::uint8_t, sim::kDataPageSize> page;
    for (std::uint32_t p = 0; p < count; ++p) {
      if (data) {
        page.fill(0);
        const std::size_t at = std::size_t{p} * sim::kDataPageSize;
        if (at < size) std::memcpy(page.data(), data + at, std::min<std::size_t>(page.size(), size - at));
      } else {
        page.fill(0xFF);
      }
      sim::buildSystemPage(page, p, markerTag(tag), raw);
      if (!program(block * pages_ + p, raw)) return false;
    }
    return true;
  }

  // The image into the next blocks of `blocks` from `next`; a last block of
  // one page is written as two, so every block carries both marker pages.
  bool image(const Bytes& bytes, std::uint8_t tag, const std::vector<std::uint32_t>& blocks, std::size_t& next) {
    const std::size_t blockBytes = std::size_t{pages_} * sim::kDataPageSize;
    const std::size_t pageCount = (bytes.size() + sim::kDataPageSize - 1) / sim::kDataPageSize;
    for (std::size_t at = 0, left = pageCount; left > 0; at += blockBytes, ++next) {
      if (next >= blocks.size()) {
        error_ = "the firmware does not fit its area";
        return false;
      }
      const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(left, pages_));
      left -= count;
      if (!systemBlock(blocks[next], bytes.data() + at, bytes.size() - at, std::max(count, 2u), tag)) return false;
    }
    return true;
  }

  // Pages 2 to 5 of the file's first block carry its four version words.
  bool versionPages(std::uint32_t block, const VersionWords& version) {
    sim::RawPage raw;
    for (std::uint32_t i = 0; i < 4; ++i) {
      sim::buildVersionPage(version[i], raw);
      if (!program(block * pages_ + 2 + i, raw)) return false;
    }
    return true;
  }

  bool cis(std::uint32_t block) {
    std::array<std::uint8_t, sim::kDataPageSize> data{};
    std::copy(sim::kCisBytes.begin(), sim::kCisBytes.end(), data.begin());
    std::copy(sim::kCisBytes.begin(), sim::kCisBytes.end(), data.begin() + 256);
    sim::RawPage raw;
    sim::buildDataPage(data, sim::kNoLogicalBlock, raw);
    return program(block * pages_, raw);
  }

 private:
  sim::Flash& flash_;
  const FirmwareSet& set_;
  std::string& error_;
  std::uint32_t pages_;
};

}  // namespace

std::uint32_t reservedBlocksFor(const sim::Flash& flash, std::uint32_t reservedKilobytes) {
  const std::uint32_t blockBytes = std::uint32_t{flash.geometry().pagesPerBlock} * sim::kDataPageSize;
  const std::uint32_t bytes = reservedKilobytes * 1024;
  return bytes / blockBytes + (bytes % blockBytes ? 1 : 0);
}

bool writeFactoryFlash(sim::Flash& flash, const FirmwareSet& set, std::uint32_t reservedKilobytes,
                       FactoryLayout& layout, std::string& error) {
  Writer w(flash, set, error);
  const std::uint32_t n = flash.blockCount();
  layout = {};
  std::uint32_t b = 0;
  while (b < n && !w.good(b)) ++b;
  if (b == n) {
    error = "no good block for the card information";
    return false;
  }
  layout.cisBlock = b;
  for (++b; b < n && layout.bootArea.size() < kBootAreaBlocks; ++b)
    if (w.good(b)) layout.bootArea.push_back(b);

  const std::uint32_t wanted = reservedBlocksFor(flash, reservedKilobytes);
  std::vector<std::uint32_t> reserved;  // from the bottom of the area up
  for (std::uint32_t top = n; top-- > layout.cisBlock + 1 && reserved.size() < wanted;)
    if (w.good(top)) reserved.insert(reserved.begin(), top);
  if (wanted == 0 || reserved.size() < wanted || layout.bootArea.size() < kBootAreaBlocks ||
      reserved.front() <= layout.bootArea.back()) {
    error = "the flash has no room for the boot and reserved areas";
    return false;
  }
  layout.firstReservedBlock = reserved.front();
  layout.reservedBlocks = static_cast<std::uint32_t>(reserved.size());
  if (set.files.empty() || set.bootManagerFileNumber < 1 || set.bootManagerFileNumber > set.files.size()) {
    error = "the firmware list has no boot manager";
    return false;
  }

  if (!w.cis(layout.cisBlock)) return false;
  // The boot area: the first file's copy, then markers of the boot manager.
  const FirmwareFile& first = set.files.front();
  const std::uint8_t bootTag = set.files[set.bootManagerFileNumber - 1].tag;
  std::size_t next = 0;
  if (!w.image(first.programmed, first.tag, layout.bootArea, next)) return false;
  for (; next < layout.bootArea.size(); ++next)
    if (!w.systemBlock(layout.bootArea[next], nullptr, 0, flash.geometry().pagesPerBlock, bootTag)) return false;

  // The reserved area: every file in list order, at least one block left over.
  next = 0;
  for (const FirmwareFile& f : set.files) {
    layout.firstBlockOf.push_back(next < reserved.size() ? reserved[next] : 0);
    if (!w.image(f.programmed, f.tag, reserved, next)) return false;
    if (!w.versionPages(layout.firstBlockOf.back(), f.version)) return false;
  }
  if (next >= reserved.size()) {
    error = "the firmware fills the reserved area";
    return false;
  }
  for (; next < reserved.size(); ++next)
    if (!w.systemBlock(reserved[next], nullptr, 0, flash.geometry().pagesPerBlock, kTagP)) return false;
  return true;
}

}  // namespace fwgen
