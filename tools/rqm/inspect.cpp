// rqm inspect: what is on the player, read straight from its flash image the
// way the player itself maps it: blocks by kind, the card information, the
// firmware in the reserved area with its versions, the partition, and the
// FAT volume with the files in its root directory.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/machine/machine.h"
#include "sim/inspect.h"
#include "sim/inspect_versions.h"
#include "tools/rqm/commands.h"
#include "tools/rqm/machine_folder.h"
#include "utilities/common/config.h"
#include "win32/registry.h"

namespace rqm {

namespace {

using Sector = std::array<std::uint8_t, 512>;

// Both readers take the lowest byte first: 00 02 gives 512. le32 joins two unsigned halves, so a
// high top byte cannot overflow a signed shift.
std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

class Disk {
 public:
  explicit Disk(sim::Flash& flash) : map_(flash) {}
  // False means the sector could not be read and out should not be used; data the mapping had to
  // correct counts as read. The time the read takes is dropped, as only the contents matter here.
  bool read(std::uint32_t sector, Sector& out) {
    sim::SimTime time = 0;
    auto result = map_.readSector(sector, std::span<std::uint8_t, 512>(out), time);
    return result == sim::LogicalMap::Result::Ok || result == sim::LogicalMap::Result::Corrected;
  }
  std::uint32_t sectors() const { return map_.capacitySectors(); }

 private:
  sim::LogicalMap map_;
};

// Removes padding from the end only, so spaces inside a name stay: "NO NAME" followed by four
// spaces becomes "NO NAME".
std::string trimmed(const std::uint8_t* text, std::size_t length) {
  std::string s(reinterpret_cast<const char*>(text), length);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

struct Volume {
  std::uint32_t start = 0;  // sector of the boot sector on the disk
  std::uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reserved = 0, fats = 0, rootEntries = 0;
  std::uint32_t fatSectors = 0, totalSectors = 0, rootCluster = 0, clusters = 0;
  int bits = 0;  // 12, 16 or 32
  std::string label;

  // The boot area, the FATs and the fixed root directory come first. With start 32, 1 reserved
  // sector, 2 FATs of 32 sectors and 512 root entries (32 sectors) the data begins at sector 129.
  // Zero root entries, as on FAT32, add nothing.
  std::uint32_t firstDataSector() const {
    return start + reserved + fats * fatSectors + (rootEntries * 32 + 511) / 512;
  }
};

// Fills v before checking it, so v means something only when this returns true. The caller may
// pass the same v again for another sector, since the fields are overwritten.
bool readVolume(const Sector& boot, std::uint32_t start, Volume& v) {
  v.start = start;
  v.bytesPerSector = le16(&boot[11]);
  v.sectorsPerCluster = boot[13];
  v.reserved = le16(&boot[14]);
  v.fats = boot[16];
  v.rootEntries = le16(&boot[17]);
  // A 16-bit count of zero means that the real value is in the 32-bit field; the FAT size on the
  // next line works the same way.
  v.totalSectors = le16(&boot[19]) ? le16(&boot[19]) : le32(&boot[32]);
  v.fatSectors = le16(&boot[22]) ? le16(&boot[22]) : le32(&boot[36]);
  // Besides telling a FAT boot sector from other data, these tests protect the arithmetic below:
  // clusters of no sectors would divide by zero, and a total no larger than the system area would
  // make the unsigned subtraction wrap.
  if (boot[510] != 0x55 || boot[511] != 0xAA || v.bytesPerSector != 512 || v.sectorsPerCluster == 0 ||
      v.fats == 0 || v.fatSectors == 0 || v.totalSectors <= v.firstDataSector() - start)
    return false;
  // Sectors left over that do not fill a cluster are dropped: 127968 in total, less 97 before the
  // data, at 32 per cluster gives 3995.
  v.clusters = (v.totalSectors - (v.firstDataSector() - start)) / v.sectorsPerCluster;
  // The cluster count alone decides the type: 4084 is still FAT12, 4085 is FAT16, and 65525 is
  // FAT32.
  v.bits = v.clusters < 4085 ? 12 : v.clusters < 65525 ? 16 : 32;
  bool fat32 = v.bits == 32;
  v.rootCluster = fat32 ? le32(&boot[44]) : 0;
  // The boot sector's label is there only with the extended signature.
  if (boot[fat32 ? 66 : 38] == 0x29) v.label = trimmed(&boot[fat32 ? 71 : 43], 11);
  return true;
}

// The root directory's sectors: a fixed area, or FAT32's cluster chain.
std::vector<std::uint32_t> rootSectors(Disk& disk, const Volume& v) {
  std::vector<std::uint32_t> sectors;
  if (v.bits != 32) {
    // The fixed root directory follows the last FAT. With start 32, 1 reserved sector and 2 FATs
    // of 32 sectors it begins at sector 97.
    std::uint32_t first = v.start + v.reserved + v.fats * v.fatSectors;
    for (std::uint32_t i = 0; i < (v.rootEntries * 32 + 511) / 512; ++i) sectors.push_back(first + i);
    return sectors;
  }
  std::uint32_t cluster = v.rootCluster;
  // Valid clusters run from 2 to clusters + 1, so the end-of-chain marks, which are larger, stop
  // the loop by themselves. The hop limit ends a damaged chain that leads back into itself.
  for (std::uint32_t hops = 0; cluster >= 2 && cluster < v.clusters + 2 && hops < v.clusters; ++hops) {
    for (std::uint32_t i = 0; i < v.sectorsPerCluster; ++i)
      sectors.push_back(v.firstDataSector() + (cluster - 2) * v.sectorsPerCluster + i);
    Sector fat{};
    // Entries are four bytes each in the first FAT: cluster 200 is at byte 800, which is sector 1
    // of the FAT, offset 288. If that sector cannot be read, the sectors found so far are still
    // listed.
    if (!disk.read(v.start + v.reserved + cluster * 4 / 512, fat)) break;
    // The top four bits of a FAT32 entry are not part of the cluster number.
    cluster = le32(&fat[cluster * 4 % 512]) & 0x0FFFFFFF;
  }
  return sectors;
}

// Lines are collected first and printed last, because the label in the volume heading may come
// from an entry found on the way through the directory.
void listRoot(Disk& disk, Volume& v) {
  std::vector<std::string> lines;
  std::string dirLabel;
  bool ended = false;
  for (std::uint32_t sector : rootSectors(disk, v)) {
    Sector data{};
    if (!disk.read(sector, data)) {
      lines.push_back("  (root directory sector " + std::to_string(sector) + " cannot be read)");
      break;
    }
    for (std::size_t off = 0; off < 512 && !ended; off += 32) {
      const std::uint8_t* e = &data[off];
      // A zero first byte marks the end of the directory, so later entries and sectors are not
      // looked at.
      if (e[0] == 0x00) ended = true;
      // Skips deleted entries and the pieces of long names. This must come before the label test,
      // because a long-name piece also has the volume bit set and would be taken for the label.
      if (ended || e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F) continue;
      if (e[11] & 0x08) {
        dirLabel = trimmed(e, 11);
        continue;
      }
      // The name and the extension are padded separately and stored without a dot: "README  " and
      // "TXT" become README.TXT.
      std::string name = trimmed(e, 8), extension = trimmed(e + 8, 3);
      if (!extension.empty()) name += "." + extension;
      char line[96];
      if (e[11] & 0x10)
        std::snprintf(line, sizeof line, "  %-12s  <DIR>", name.c_str());
      else
        std::snprintf(line, sizeof line, "  %-12s  %10u bytes", name.c_str(), le32(e + 28));
      lines.push_back(line);
    }
    if (ended) break;
  }
  // A label entry in the root directory wins over the one in the boot sector. The cluster size can
  // use 512 directly, since readVolume accepts no other sector size.
  std::printf("volume: FAT%d, label \"%s\", %u clusters of %u bytes\n", v.bits,
              (dirLabel.empty() ? v.label : dirLabel).c_str(), v.clusters, v.sectorsPerCluster * 512);
  if (lines.empty()) std::printf("root directory: empty\n");
  else std::printf("root directory:\n");
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
}

const char* kindName(sim::BlockKind kind) {
  switch (kind) {
    case sim::BlockKind::Cis: return "CIS";
    case sim::BlockKind::Free: return "free";
    case sim::BlockKind::Logical: return "logical";
    case sim::BlockKind::Unmapped: return "unmapped";
    case sim::BlockKind::System: return "system";
    case sim::BlockKind::Bad: return "bad";
  }
  return "?";
}

// The firmware file list of the folder's chip model, as its registry holds
// it; none when the registry or the list cannot be read.
std::optional<_BinaryFilesInformation> firmwareList(const MachineFolder& folder) {
  // A failure on the way gives no list and no message; showFirmware then prints the stored files
  // by tag alone.
  std::string error;
  auto settings = folder.loadSettings(error);
  if (!settings) return std::nullopt;
  machine::Machine::Options options;
  options.os = settings->os;
  // The machine must exist before its registry is loaded and read, and it lives only as long as
  // this call; the list is returned by value.
  machine::Machine m(options);
  try {
    win32::registry::loadFile(folder.registryFile().string());
  } catch (const win32::registry::FileError&) {
    return std::nullopt;
  }
  _BinaryFilesInformation files{};
  if (!ReadBinaryFilesInfo(settings->chip, &files)) return std::nullopt;
  return files;
}

std::string tagName(std::uint8_t tag) {
  // Printable tags show as characters and the others as hex: 41 hex gives 'A', 07 gives 0x07.
  char text[8];
  if (tag >= 0x20 && tag < 0x7F) std::snprintf(text, sizeof text, "'%c'", tag);
  else std::snprintf(text, sizeof text, "0x%02X", tag);
  return text;
}

void showCis(const sim::Flash& flash, const std::vector<std::uint32_t>& cis) {
  if (cis.empty()) {
    std::printf("cis: none (no good block)\n");
    return;
  }
  sim::RawPage page;
  // Pages are numbered through the whole flash, so the block's first page is its number times the
  // pages per block: block 3 with 32 pages starts at page 96.
  flash.peekPage(cis.front() * flash.geometry().pagesPerBlock, page);
  // The card information must stand in the page twice, at byte 0 and at byte 256; one good copy is
  // not enough to be reported as written.
  const bool written = std::equal(sim::kCisBytes.begin(), sim::kCisBytes.end(), page.begin()) &&
                       std::equal(sim::kCisBytes.begin(), sim::kCisBytes.end(), page.begin() + 256);
  const bool erased = std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; });
  std::printf("cis: block %u, %s\n", cis.front(),
              written ? "card information written" : erased ? "erased (no card information)" : "not card information");
}

void showFirmware(const sim::Flash& flash, const std::optional<_BinaryFilesInformation>& list) {
  const sim::ReservedAreaView area = sim::readReservedArea(flash);
  // Without a first block there is nothing to show, and the optional must not be read below.
  if (!area.firstBlock) {
    std::printf("reserved area: none\n");
    return;
  }
  std::printf("reserved area: blocks %u to %u, %u system blocks (%u spare)\n", *area.firstBlock,
              flash.blockCount() - 1, area.systemBlocks, area.spareBlocks);
  for (const sim::StoredFirmware& f : area.files) {
    std::string name;
    // The count comes from the registry, so the array size limits the loop as well. A missing list
    // ends it at once, and a tag with no match is printed without a name.
    for (ULONG k = 0; list && k < list->fileCount && k < MAX_BINARY_FILES; ++k)
      if (list->fileTag[k] == f.tag) {
        name = std::string("  ") + list->fileName[k] + " (" + list->fileDescription[k] + ")";
        break;
      }
    std::printf("firmware: %-4s block %5u, %u block%s, version %04X.%04X %04X.%04X%s\n", tagName(f.tag).c_str(),
                f.firstBlock, f.blocks, f.blocks == 1 ? "" : "s", f.version[0], f.version[1], f.version[2],
                f.version[3], name.c_str());
  }
}

// Shows at most 16 numbers, and the dots appear only from the 17th on, so a list of exactly 16 is
// complete.
std::string blockList(const std::vector<std::uint32_t>& blocks) {
  std::string text;
  for (std::size_t i = 0; i < blocks.size() && i < 16; ++i) text += (i ? " " : "") + std::to_string(blocks[i]);
  if (blocks.size() > 16) text += " ...";
  return text;
}

}  // namespace

int inspectCommand(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: rqm inspect DIR\n");
    return 2;
  }
  auto folder = openMachine(args[0]);
  if (!folder) return 1;
  auto flash = folder->loadFlash();
  if (!flash) {
    std::fprintf(stderr, "rqm: the player's flash %s cannot be read\n", folder->flashImage().c_str());
    return 1;
  }
  const auto& geometry = flash->geometry();
  // Widened to 64 bits before multiplying, so the byte count cannot overflow 32 bits on a large
  // flash; 131072 pages make 64 MB.
  std::printf("player: %u MB flash, media type %u, %u blocks of %u pages\n",
              static_cast<unsigned>(std::uint64_t{flash->pageCount()} * 512 / (1024 * 1024)),
              static_cast<unsigned>(geometry.mediaType), flash->blockCount(),
              static_cast<unsigned>(geometry.pagesPerBlock));
  auto kinds = sim::FlashInspector(*flash).blocksByKind();
  for (auto kind : {sim::BlockKind::Logical, sim::BlockKind::Free, sim::BlockKind::System, sim::BlockKind::Bad,
                    sim::BlockKind::Unmapped, sim::BlockKind::Cis}) {
    // Indexing adds an empty list for a kind the flash does not have, so its line shows 0, and the
    // card information lookup further down always finds an entry.
    const auto& blocks = kinds[kind];
    bool listed = kind == sim::BlockKind::Bad || kind == sim::BlockKind::Cis || kind == sim::BlockKind::System;
    std::printf("blocks: %-8s %5zu%s%s\n", kindName(kind), blocks.size(), listed && !blocks.empty() ? ": " : "",
                listed ? blockList(blocks).c_str() : "");
  }

  showCis(*flash, kinds[sim::BlockKind::Cis]);
  showFirmware(*flash, firmwareList(*folder));

  Disk disk(*flash);
  std::printf("logical disk: %u sectors\n", disk.sectors());
  Sector first{};
  // An empty disk is tested before the read. Having no volume is a valid state for a player, so it
  // is reported with exit code 0.
  if (disk.sectors() == 0 || !disk.read(0, first)) {
    std::printf("no volume: the logical disk %s\n", disk.sectors() ? "cannot be read" : "is empty");
    return 0;
  }
  Volume volume;
  std::uint32_t start = le32(&first[0x1C6]);
  Sector boot{};
  // The start sector must lie on the disk before it is read. If the partition entry or its boot
  // sector does not hold up, sector 0 itself is tried as a boot sector, for a volume without a
  // partition table.
  if (first[510] == 0x55 && first[511] == 0xAA && first[0x1C2] != 0 && start != 0 && start < disk.sectors() &&
      disk.read(start, boot) && readVolume(boot, start, volume)) {
    std::printf("partition: type %02X from sector %u, %u sectors\n", first[0x1C2], start, le32(&first[0x1CA]));
  } else if (readVolume(first, 0, volume)) {
    std::printf("partition: none (the volume starts at sector 0)\n");
  } else {
    std::printf("no volume: no FAT volume on the logical disk\n");
    return 0;
  }
  listRoot(disk, volume);
  return 0;
}

}  // namespace rqm
