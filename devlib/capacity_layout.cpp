/*
 * Lays out a small FAT volume per media type and produces the sectors ahead of its data area.
 * LayoutOf picks the row, PartitionSectorCount settles the volume size and has ClusterCount check
 * it, and BuildSystemSector turns row, count and sector number into bytes. The same row and count
 * must be used for the whole run, or the partition entry and the boot sector would disagree on
 * size and start.
 */
#include "devlib/capacity_layout.h"

#include <algorithm>
#include <cstring>

namespace vqmp3 {

namespace {

// Keeps only the low 16 bits of v, which Put32 relies on for its lower half: 0x12345678 is stored
// as 78 56 34 12, at any alignment.
void Put16(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, DWORD v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Master boot record: one partition entry.
constexpr std::size_t kPartitionEntry = 446;
constexpr std::size_t kSignature = 510;
// Boot sector fields.
constexpr std::size_t kOemName = 3;
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kRootEntries = 17;
constexpr std::size_t kTotalSectors16 = 19;
constexpr std::size_t kMediaDescriptor = 21;
constexpr std::size_t kFatSize = 22;
constexpr std::size_t kSectorsPerTrack = 24;
constexpr std::size_t kHeads = 26;
constexpr std::size_t kHiddenSectors = 28;
constexpr std::size_t kTotalSectors32 = 32;
constexpr std::size_t kFileSystemType = 54;

void PutSignature(Sector out) {
  out[kSignature] = 0x55;
  out[kSignature + 1] = 0xAA;
}

}  // namespace

// The rows as the player's format has them; the CHS bytes are written as
// they stand, not computed.
constinit const std::array<CapacityLayout, MEDIA_TYPE_COUNT> CapacityLayoutTable = {{
    {0, 1, 13, 14, 15, 31, 8, 1, 4, 4, 1987, {0x03, 0x02, 0x00}, 1, {0x03, 0x04, 0x7C}},
    {1, 2, 11, 12, 14, 31, 8, 2, 8, 4, 3989, {0x01, 0x04, 0x00}, 1, {0x03, 0x08, 0x7C}},
    {2, 4, 27, 28, 30, 47, 16, 2, 8, 4, 7973, {0x03, 0x04, 0x00}, 1, {0x03, 0x08, 0xF9}},
    {3, 8, 25, 26, 29, 63, 16, 3, 16, 4, 15975, {0x01, 0x0A, 0x00}, 1, {0x03, 0x10, 0xF9}},
    {4, 16, 41, 42, 45, 95, 32, 3, 16, 4, 31959, {0x02, 0x0A, 0x00}, 1, {0x03, 0x50, 0xF3}},
    {5, 32, 35, 36, 42, 95, 32, 6, 16, 8, 63965, {0x02, 0x04, 0x00}, 1, {0x07, 0x50, 0xF3}},
    {6, 48, 61, 62, 71, 127, 32, 9, 16, 8, 95939, {0x03, 0x0E, 0x00}, 1, {0x07, 0x90, 0xED}},
    {7, 64, 55, 56, 68, 127, 32, 12, 32, 8, 127945, {0x01, 0x18, 0x00}, 1, {0x07, 0x60, 0xF3}},
    {8, 80, 39, 40, 60, 127, 32, 20, 32, 8, 159961, {0x01, 0x08, 0x00}, 6, {0x07, 0xA0, 0x70}},
    {9, 96, 63, 64, 88, 160, 32, 24, 32, 8, 191937, {0x02, 0x00, 0x00}, 6, {0x07, 0xA0, 0xED}},
    {10, 112, 55, 56, 84, 160, 32, 28, 32, 8, 223945, {0x01, 0x18, 0x00}, 6, {0x07, 0xE0, 0x6A}},
    {11, 128, 47, 48, 80, 127, 32, 32, 32, 16, 255953, {0x01, 0x10, 0x00}, 6, {0x0F, 0x60, 0xF3}},
    {12, 144, 39, 40, 76, 160, 32, 36, 16, 16, 287961, {0x02, 0x08, 0x00}, 6, {0x0F, 0xA0, 0x31}},
    {13, 160, 63, 64, 104, 192, 32, 40, 32, 16, 319937, {0x02, 0x00, 0x00}, 6, {0x0F, 0xA0, 0x70}},
    {14, 176, 57, 58, 101, 192, 32, 43, 32, 16, 351687, {0x01, 0x1A, 0x00}, 6, {0x0F, 0xA0, 0xAE}},
    {15, 192, 49, 50, 97, 192, 32, 47, 32, 16, 383951, {0x01, 0x12, 0x00}, 6, {0x0F, 0xA0, 0xED}},
    {16, 208, 41, 42, 93, 192, 32, 51, 32, 16, 415703, {0x01, 0x0A, 0x00}, 6, {0x0F, 0xE0, 0x2B}},
    {17, 224, 33, 34, 89, 192, 32, 55, 32, 16, 447967, {0x01, 0x02, 0x00}, 6, {0x0F, 0xE0, 0x6A}},
    {18, 240, 57, 58, 117, 224, 32, 59, 32, 16, 479687, {0x01, 0x1A, 0x00}, 6, {0x0F, 0xE0, 0xA8}},
    {19, 256, 49, 50, 113, 224, 32, 63, 32, 16, 511951, {0x01, 0x12, 0x00}, 6, {0x0F, 0xE0, 0xE7}},
    {20, 272, 41, 42, 109, 224, 32, 67, 32, 16, 543703, {0x01, 0x0A, 0x00}, 6, {0x0F, 0xE0, 0x25}},
    {21, 288, 33, 34, 105, 224, 32, 71, 32, 32, 575967, {0x01, 0x02, 0x00}, 6, {0x1F, 0xA0, 0x31}},
    {22, 304, 57, 58, 133, 256, 32, 75, 32, 32, 607175, {0x01, 0x1A, 0x00}, 6, {0x1F, 0xA0, 0x50}},
    {23, 320, 49, 50, 129, 256, 32, 79, 32, 32, 639951, {0x01, 0x12, 0x00}, 6, {0x1F, 0xA0, 0x70}},
    {24, 336, 43, 44, 126, 256, 32, 82, 32, 32, 671701, {0x01, 0x0C, 0x00}, 6, {0x1F, 0xA0, 0x8F}},
    {25, 352, 35, 36, 122, 256, 32, 86, 32, 32, 703453, {0x01, 0x04, 0x00}, 6, {0x1F, 0xA0, 0xAE}},
    {26, 368, 59, 60, 150, 288, 32, 90, 32, 32, 735173, {0x01, 0x1C, 0x00}, 6, {0x1F, 0xA0, 0xCD}},
    {27, 384, 51, 52, 146, 288, 32, 94, 32, 32, 767949, {0x01, 0x14, 0x00}, 6, {0x1F, 0xA0, 0xED}},
    {28, 400, 43, 44, 142, 288, 32, 98, 32, 32, 799701, {0x01, 0x0C, 0x00}, 6, {0x1F, 0xE0, 0x0C}},
    {29, 416, 35, 36, 138, 288, 32, 102, 32, 32, 831453, {0x01, 0x04, 0x00}, 6, {0x1F, 0xE0, 0x2B}},
    {30, 432, 59, 60, 166, 320, 32, 106, 32, 32, 863173, {0x01, 0x1C, 0x00}, 6, {0x1F, 0xE0, 0x4A}},
    {31, 448, 51, 52, 162, 320, 32, 110, 32, 32, 895949, {0x01, 0x14, 0x00}, 6, {0x1F, 0xE0, 0x6A}},
    {32, 464, 43, 44, 158, 320, 32, 114, 32, 32, 927701, {0x01, 0x0C, 0x00}, 6, {0x1F, 0xE0, 0x89}},
    {33, 480, 35, 36, 154, 320, 32, 118, 32, 32, 959453, {0x01, 0x04, 0x00}, 6, {0x1F, 0xE0, 0xA8}},
    {34, 496, 61, 62, 183, 352, 32, 121, 32, 32, 991171, {0x01, 0x1E, 0x00}, 6, {0x1F, 0xE0, 0xC7}},
    {35, 512, 53, 54, 179, 352, 32, 125, 32, 32, 1023947, {0x01, 0x16, 0x00}, 6, {0x1F, 0xE0, 0xE7}},
}};

// The media type is the index itself, so the rows must stay in mediaType order. An unknown type
// gives null; otherwise the pointer refers to the constant table.
const CapacityLayout* LayoutOf(DWORD mediaType) {
  return mediaType < MEDIA_TYPE_COUNT ? &CapacityLayoutTable[mediaType] : nullptr;
}

// Row 0 with 512-byte pages: the data area starts at 15 + 1 + 16 = 32, which is 19 sectors past
// boot sector 13, so 1987 sectors give (1987 - 19) / 8 = 246 clusters. A partial cluster at the
// end is dropped.
std::optional<DWORD> ClusterCount(const CapacityLayout& l, DWORD sectorCount) {
  const DWORD systemSectors = DataAreaSector(l) - l.bootSector;
  // Asking for room for one whole cluster also keeps the unsigned subtraction below from wrapping.
  if (l.sectorsPerCluster == 0 || sectorCount < systemSectors + l.sectorsPerCluster) return std::nullopt;
  const DWORD clusters = (sectorCount - systemSectors) / l.sectorsPerCluster;
  // FAT entries 0 and 1 are not clusters.
  const DWORD entries =
      IsFat16(l) ? DWORD{l.fatSectors} * DATA_PAGE_BYTES / 2 : DWORD{l.fatSectors} * DATA_PAGE_BYTES * 2 / 3;
  if (clusters + 2 > entries) return std::nullopt;
  // FAT drivers tell the type from the cluster count, not from the partition type, so a count on
  // the wrong side of 4084 would have its entries read at the wrong width.
  if (IsFat16(l) ? clusters <= FAT12_MAX_CLUSTERS || clusters > FAT16_MAX_CLUSTERS : clusters > FAT12_MAX_CLUSTERS)
    return std::nullopt;
  return clusters;
}

std::optional<DWORD> PartitionSectorCount(const CapacityLayout& l, const MediaGeometry& g, bool fromConfiguration,
                                          DWORD reservedSectors, DWORD systemBlockCount) {
  ULONGLONG count = 0;
  if (HasFixedSectorCount(l)) {
    count = l.baseSectorCount;
  } else if (fromConfiguration) {
    if (reservedSectors >= l.baseSectorCount) return std::nullopt;
    count = l.baseSectorCount - reservedSectors;
  } else {
    // The min keeps the subtraction from wrapping when system blocks outnumber logical ones; the
    // next line then refuses that case.
    const ULONGLONG sectors =
        ULONGLONG{g.logicalBlocks - std::min(systemBlockCount, g.logicalBlocks)} * g.pagesPerBlock;
    if (systemBlockCount >= g.logicalBlocks || sectors <= l.bootSector) return std::nullopt;
    count = sectors - l.bootSector;
  }
  // The short field holds what it can; it is only used up to row 5.
  if (HasShortTotal(l) && count > 0xFFFF) return std::nullopt;
  const DWORD sectors = static_cast<DWORD>(count);
  // Only the existence of a cluster count matters here. With 512-byte pages row 8 needs 57 + 4085
  // * 32 = 130777 sectors to stay FAT16, so its base of 159961 allows at most 29184 reserved ones.
  if (!ClusterCount(l, sectors)) return std::nullopt;
  return sectors;
}

// Fills the first of the four partition entries; the others stay zero, which marks them unused.
void BuildMasterBootRecord(const CapacityLayout& l, DWORD sectorCount, Sector out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  BYTE* entry = out.data() + kPartitionEntry;
  entry[0] = 0x80;
  std::copy(l.startChs, l.startChs + 3, entry + 1);
  entry[4] = l.partitionType;
  std::copy(l.endChs, l.endChs + 3, entry + 5);
  Put32(entry + 8, l.bootSector);
  Put32(entry + 12, sectorCount);
  PutSignature(out);
}

void BuildBootSector(const CapacityLayout& l, DWORD sectorCount, Sector out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  BYTE* b = out.data();
  b[0] = 0xE9;
  std::fill(b + kOemName, b + kOemName + 8, BYTE{' '});
  Put16(b + kBytesPerSector, DATA_PAGE_BYTES);
  b[kSectorsPerCluster] = l.sectorsPerCluster;
  // The one reserved sector is the boot sector itself, so the FATs must follow it directly. The
  // rows keep fat1 = bootSector + 1 and fat2 = fat1 + fatSectors: 13, 14, 15 in row 0.
  Put16(b + kReservedSectors, 1);
  b[kFatCount] = 2;
  Put16(b + kRootEntries, ROOT_ENTRIES);
  // Just one total is set; a zero 16-bit field sends readers to the 32-bit one. Row 5's base of
  // 63965 fits in 16 bits, row 6's 95939 does not.
  if (HasShortTotal(l))
    Put16(b + kTotalSectors16, sectorCount);
  else
    Put32(b + kTotalSectors32, sectorCount);
  b[kMediaDescriptor] = MEDIA_DESCRIPTOR;
  Put16(b + kFatSize, l.fatSectors);
  Put16(b + kSectorsPerTrack, l.sectorsPerTrack);
  Put16(b + kHeads, l.heads);
  Put32(b + kHiddenSectors, l.bootSector);
  std::memcpy(b + kFileSystemType, IsFat16(l) ? "FAT16   " : "FAT12   ", 8);
  PutSignature(out);
}

void BuildFatFirstSector(const CapacityLayout& l, Sector out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  out[0] = MEDIA_DESCRIPTOR;
  out[1] = 0xFF;
  out[2] = 0xFF;
  // Entries 0 and 1 fill four bytes in FAT16 but three in FAT12, where this byte belongs to entry
  // 2 and must be zero, or cluster 2 would look used.
  out[3] = IsFat16(l) ? 0xFF : 0x00;
}

// Sectors matching no case come out as zeros: the gap before the boot sector, the rest of each
// FAT, whose zero entries mean free clusters, and the empty root directory.
void BuildSystemSector(const CapacityLayout& l, DWORD sectorCount, DWORD s, Sector out) {
  if (s == 0)
    BuildMasterBootRecord(l, sectorCount, out);
  else if (s == l.bootSector)
    BuildBootSector(l, sectorCount, out);
  else if (s == l.fat1 || s == l.fat2)
    BuildFatFirstSector(l, out);
  else
    std::fill(out.begin(), out.end(), BYTE{0});
}

}  // namespace vqmp3
