/*
 * Holds the flash geometry by media type and converts flash ids, block numbers and versions to and
 * from the bytes on the media. The geometry table is computed at compile time and read through
 * GeometryOf, which bounds the index. The Form functions write into a raw page the caller owns.
 * Apart from the version form they leave its 512 data bytes alone, and FormDataPage needs the data
 * in place first, because it takes the ECC from it.
 */
#include "devlib/nand_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "devlib/ecc.h"

namespace vqmp3 {

namespace {

constexpr std::size_t kRedundantStart = DATA_PAGE_BYTES;

constexpr MediaGeometry Row(DWORD type) {
  const auto make = [type](BYTE pages, DWORD physical, DWORD logical) {
    return MediaGeometry{type, RAW_PAGE_BYTES, DATA_PAGE_BYTES, pages, physical, logical};
  };
  switch (type) {
    case 0:
      return make(8, 256, 250);
    case 1:
      return make(8, 512, 250);
    case 2:
      return make(8, 512, 250);
    case 3:
      return make(16, 1024, 1000);
    case 4:
      return make(32, 1024, 1000);
    default:
      // Types 5 to 35 have one zone for each step above 3: type 5 gives 2 × 1024 = 2048 physical
      // and 2000 logical blocks, type 35 gives 32768 and 32000.
      return make(32, (type - 3) * PHYSICAL_BLOCKS_PER_ZONE, (type - 3) * LOGICAL_BLOCKS_PER_ZONE);
  }
}

constexpr std::array<MediaGeometry, MEDIA_TYPE_COUNT> BuildTable() {
  std::array<MediaGeometry, MEDIA_TYPE_COUNT> rows{};
  for (DWORD t = 0; t < MEDIA_TYPE_COUNT; ++t) rows[t] = Row(t);
  return rows;
}

BYTE* RedundantOf(RawPage page) { return page.data() + kRedundantStart; }

void PutAddressField(BYTE* redundant, BYTE first, BYTE second) {
  redundant[RA_ADDRESS_1] = first;
  redundant[RA_ADDRESS_1 + 1] = second;
  redundant[RA_ADDRESS_2] = first;
  redundant[RA_ADDRESS_2 + 1] = second;
}

}  // namespace

constinit const std::array<MediaGeometry, MEDIA_TYPE_COUNT> MediaGeometryTable = BuildTable();

const MediaGeometry* GeometryOf(DWORD mediaType) {
  return mediaType < MEDIA_TYPE_COUNT ? &MediaGeometryTable[mediaType] : nullptr;
}

FlashKind DecodeFlashId(BYTE makerCode, BYTE deviceCode) {
  FlashKind kind{makerCode == 0x98 ? 0u : makerCode == 0xEC ? 1u : 2u, MEDIA_TYPE_UNKNOWN};
  // With a maker code the device code is looked up; with maker 0 it is itself the capacity in 4 MB
  // units. Both ways meet in the same rows: 0x76 gives type 7, and so does maker 0 with code 16,
  // as 16 / 4 + 3 = 7.
  if (makerCode != 0) {
    switch (deviceCode) {
      case 0xE6:
        kind.mediaType = 3;
        break;
      case 0x73:
        kind.mediaType = 4;
        break;
      case 0x75:
        kind.mediaType = 5;
        break;
      case 0x76:
        kind.mediaType = 7;
        break;
      case 0x79:
        kind.mediaType = 11;
        break;
      default:
        break;
    }
  } else if (deviceCode == 2) {
    // Two units, 8 MB, are 1024 blocks of 16 pages. The branch is needed because 2 fails the
    // multiple-of-4 test below.
    kind.mediaType = 3;
  } else if (deviceCode >= 4 && deviceCode <= 128 && deviceCode % 4 == 0) {
    // Capacity in 4 MB units; beyond 512 MB no row exists.
    kind.mediaType = deviceCode / 4u + 3u;
  }
  return kind;
}

std::optional<std::array<BYTE, 2>> EncodeBlockAddress(WORD logicalBlock) {
  if (logicalBlock >= LOGICAL_BLOCKS_PER_ZONE) return std::nullopt;
  const unsigned n = logicalBlock;
  // The fixed 0x10 adds one set bit, so the parity bit is 1 when n has an even count, which makes
  // the total over both bytes even. Block 5 has two set bits and becomes 0x10 0x0B, four set bits
  // together.
  const unsigned parity = (std::popcount(n) % 2 == 0) ? 1u : 0u;
  return std::array<BYTE, 2>{static_cast<BYTE>(0x10 | ((n >> 7) & 7)), static_cast<BYTE>(((n & 0x7F) << 1) | parity)};
}

std::optional<WORD> DecodeBlockAddress(BYTE first, BYTE second) {
  // The five fixed bits 00010 tell a block address from an erased 0xFF 0xFF, the two zeros of
  // NO_LOGICAL_BLOCK and the system markers.
  if ((first & 0xF8) != 0x10) return std::nullopt;
  if (std::popcount(static_cast<unsigned>(first) << 8 | second) % 2 != 0) return std::nullopt;
  const unsigned n = (static_cast<unsigned>(first & 7) << 7) | (second >> 1);
  if (n >= LOGICAL_BLOCKS_PER_ZONE) return std::nullopt;
  return static_cast<WORD>(n);
}

bool FormDataPage(RawPage page, WORD logicalBlock) {
  std::array<BYTE, 2> field{0, 0};
  if (logicalBlock != NO_LOGICAL_BLOCK) {
    const auto encoded = EncodeBlockAddress(logicalBlock);
    if (!encoded) return false;
    field = *encoded;
  }
  BYTE* r = RedundantOf(page);
  std::fill(r, r + RA_ADDRESS_1, BYTE{0xFF});
  PutAddressField(r, field[0], field[1]);
  ComputeEcc256(page.first<ECC_BLOCK_BYTES>(), std::span<BYTE, ECC_BYTES>(r + RA_ECC_LOW, ECC_BYTES));
  ComputeEcc256(page.subspan<ECC_BLOCK_BYTES, ECC_BLOCK_BYTES>(),
                std::span<BYTE, ECC_BYTES>(r + RA_ECC_HIGH, ECC_BYTES));
  return true;
}

void FormSystemPage(RawPage page, DWORD pageInBlock, BYTE tagByte) {
  BYTE* r = RedundantOf(page);
  // Bytes 8-15 have no meaning here; 0xFF leaves them as the flash has them.
  std::fill(r, r + REDUNDANT_BYTES, BYTE{0xFF});
  r[RA_DATA_STATUS] = 0;
  r[RA_BLOCK_STATUS] = 0;
  if (pageInBlock == 0) {
    r[RA_ADDRESS_1] = SYSTEM_MARKER_PAGE0[0];
    r[RA_ADDRESS_1 + 1] = SYSTEM_MARKER_PAGE0[1];
  } else if (pageInBlock == 1) {
    r[RA_ADDRESS_1] = SYSTEM_MARKER_PAGE1;
    r[RA_ADDRESS_1 + 1] = tagByte;
  }
}

void FormVersionPage(RawPage page, WORD version) {
  // Programmed over a written page: every 0xFF keeps what is there.
  std::fill(page.begin(), page.end(), BYTE{0xFF});
  BYTE* r = RedundantOf(page);
  r[RA_DATA_STATUS] = 0;
  r[RA_BLOCK_STATUS] = 0;
  r[RA_ADDRESS_1] = static_cast<BYTE>(version);
  r[RA_ADDRESS_1 + 1] = static_cast<BYTE>(version >> 8);
}

void FormZeroRedundant(RawPage page) {
  BYTE* r = RedundantOf(page);
  std::fill(r, r + REDUNDANT_BYTES, BYTE{0});
}

// The cast back to BYTE matters: ~ works on an int, whose upper bits would be counted too. 0xF8
// has three zero bits and passes, 0xF0 has four and fails.
bool IsDataStatusValid(BYTE dataStatus) { return std::popcount(static_cast<unsigned>(BYTE(~dataStatus))) < 4; }

bool IsBlockStatusGood(BYTE blockStatus) { return blockStatus == 0xFF; }

WORD AddressFieldValue(Redundant redundant) {
  return static_cast<WORD>(redundant[RA_ADDRESS_1] | redundant[RA_ADDRESS_1 + 1] << 8);
}

constinit const std::array<BYTE, CIS_BYTES> CardInformation = {
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x02, 0x04, 0x01,
    0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03, 0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0,
    0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1, 0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20,
    0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61, 0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18,
    0xEA, 0x61, 0x70, 0x01, 0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF, 0x00, 0x00,
};

void BuildCisData(std::span<BYTE, DATA_PAGE_BYTES> data) {
  std::fill(data.begin(), data.end(), BYTE{0});
  std::copy(CardInformation.begin(), CardInformation.end(), data.begin());
  // The record is shorter than 256 bytes, so the copies take bytes 0-111 and 256-367 without
  // overlapping.
  std::copy(CardInformation.begin(), CardInformation.end(), data.begin() + ECC_BLOCK_BYTES);
}

}  // namespace vqmp3
