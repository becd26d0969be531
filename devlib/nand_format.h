// The player's NAND media format (SmartMedia physical format): geometry by
// media type, flash-id decoding, raw page and redundant-area layout and its
// forms, the block-address field and the card-information block.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace vqmp3 {

inline constexpr WORD RAW_PAGE_BYTES = 528;
inline constexpr WORD DATA_PAGE_BYTES = 512;
inline constexpr WORD REDUNDANT_BYTES = 16;
inline constexpr DWORD PHYSICAL_BLOCKS_PER_ZONE = 1024;
inline constexpr DWORD LOGICAL_BLOCKS_PER_ZONE = 1000;
inline constexpr DWORD MEDIA_TYPE_COUNT = 36;
inline constexpr DWORD MEDIA_TYPE_UNKNOWN = 36;
// The logical block number meaning "this page belongs to no logical block".
inline constexpr WORD NO_LOGICAL_BLOCK = 0xFFFF;

struct MediaGeometry {
  DWORD mediaType;   // the row's own index
  WORD rawPageSize;  // data and redundant area
  WORD dataPageSize;
  BYTE pagesPerBlock;    // P
  DWORD physicalBlocks;  // N
  DWORD logicalBlocks;   // 1000 per zone of 1024
};

extern const std::array<MediaGeometry, MEDIA_TYPE_COUNT> MediaGeometryTable;

// The row of a media type, or null for 36 and above (no known geometry).
const MediaGeometry* GeometryOf(DWORD mediaType);
// Data bytes of one block, P × 512.
constexpr DWORD BlockDataBytes(const MediaGeometry& g) { return DWORD{g.pagesPerBlock} * g.dataPageSize; }
// Raw bytes of one block, P × 528: the size of a row's I/O buffer.
constexpr DWORD BlockRawBytes(const MediaGeometry& g) { return DWORD{g.pagesPerBlock} * g.rawPageSize; }
// The NAND commands address data bytes: page p of block b is at (b × P + p) × 512.
constexpr DWORD PageAddress(const MediaGeometry& g, DWORD block, DWORD page) {
  return (block * g.pagesPerBlock + page) * g.dataPageSize;
}
constexpr DWORD BlockAddress(const MediaGeometry& g, DWORD block) { return PageAddress(g, block, 0); }

// Flash id decoding: maker class 0 for maker 0x98, 1 for 0xEC, 2 otherwise.
struct FlashKind {
  DWORD makerClass;
  DWORD mediaType;  // 36 when the id names no known size
};
FlashKind DecodeFlashId(BYTE makerCode, BYTE deviceCode);

// Redundant-area byte numbers (within the 16 bytes after the data).
inline constexpr std::size_t RA_DATA_STATUS = 4;
inline constexpr std::size_t RA_BLOCK_STATUS = 5;
inline constexpr std::size_t RA_ADDRESS_1 = 6;
inline constexpr std::size_t RA_ECC_HIGH = 8;  // ECC of data bytes 256-511
inline constexpr std::size_t RA_ADDRESS_2 = 11;
inline constexpr std::size_t RA_ECC_LOW = 13;  // ECC of data bytes 0-255

using RawPage = std::span<BYTE, RAW_PAGE_BYTES>;
using Redundant = std::span<const BYTE, REDUNDANT_BYTES>;

// The block-address field of logical block n (below 1,000 within a zone):
// 0x10 | n bits 7-9, then n bits 0-6 and an even-parity bit. Nothing for
// numbers of 1,000 and more, which the ten bits would alias.
std::optional<std::array<BYTE, 2>> EncodeBlockAddress(WORD logicalBlock);
// The logical block of a field, or nothing when it is no valid field.
std::optional<WORD> DecodeBlockAddress(BYTE first, BYTE second);

// Redundant-area forms, written into the last 16 bytes of a raw page.
// Data page: 0xFF status bytes, the address field twice (zeros for
// NO_LOGICAL_BLOCK) and the ECC of both halves. False, with the page
// untouched, for a logical block that has no field.
[[nodiscard]] bool FormDataPage(RawPage page, WORD logicalBlock);
// System-block page `pageInBlock`: status bytes 0, "VQ" in page 0, 'M' and
// the tag byte in page 1, 0xFF 0xFF elsewhere.
void FormSystemPage(RawPage page, DWORD pageInBlock, BYTE tagByte);
// Version page: 0xFF data, status bytes 0, the version in bytes 6-7.
void FormVersionPage(RawPage page, WORD version);
// Invalidated page: all 16 redundant bytes 0 (the data is left as given).
void FormZeroRedundant(RawPage page);

// Readers of the redundant bytes.
bool IsDataStatusValid(BYTE dataStatus);      // fewer than 4 bits are 0
bool IsBlockStatusGood(BYTE blockStatus);     // 0xFF
WORD AddressFieldValue(Redundant redundant);  // bytes 6-7, low byte first

inline constexpr BYTE SYSTEM_MARKER_PAGE0[2] = {'V', 'Q'};
inline constexpr BYTE SYSTEM_MARKER_PAGE1 = 'M';

// The card-information record, stored at data bytes 0 and 256 of the CIS
// block's page 0.
inline constexpr std::size_t CIS_BYTES = 112;
extern const std::array<BYTE, CIS_BYTES> CardInformation;
// The CIS page's 512 data bytes: the record twice, zeros elsewhere.
void BuildCisData(std::span<BYTE, DATA_PAGE_BYTES> data);

}  // namespace vqmp3
