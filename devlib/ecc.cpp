/*
 * Computes a 3-byte parity code over 256 bytes and uses it to find and mend one flipped bit.
 * CorrectEcc256 recomputes the code with ComputeEcc256, XORs it with the stored one and classifies
 * the difference. The data is changed only when the result is DataCorrected.
 */
#include "devlib/ecc.h"

#include <array>
#include <bit>

namespace vqmp3 {

namespace {

unsigned Parity(unsigned v) { return static_cast<unsigned>(std::popcount(v)) & 1u; }

}  // namespace

void ComputeEcc256(std::span<const BYTE, ECC_BLOCK_BYTES> data, std::span<BYTE, ECC_BYTES> out) {
  // A byte with odd parity toggles LP(2k+1) where its offset has bit k set
  // and LP(2k) where it is clear; all bytes together give the columns.
  unsigned oddLines = 0, evenLines = 0, columns = 0;
  for (std::size_t i = 0; i < ECC_BLOCK_BYTES; ++i) {
    columns ^= data[i];
    // A byte of odd parity at offset 5 toggles 0x05 in oddLines and 0xFA in evenLines; a byte of
    // even parity changes no line.
    if (Parity(data[i])) {
      oddLines ^= static_cast<unsigned>(i);
      evenLines ^= ~static_cast<unsigned>(i) & 0xFF;
    }
  }
  unsigned lines = 0;  // bit 2k = LP(2k), bit 2k+1 = LP(2k+1)
  for (unsigned k = 0; k < 8; ++k) lines |= ((evenLines >> k) & 1u) << (2 * k) | ((oddLines >> k) & 1u) << (2 * k + 1);
  const unsigned cp = Parity(columns & 0x55) | Parity(columns & 0xAA) << 1 | Parity(columns & 0x33) << 2 |
                      Parity(columns & 0xCC) << 3 | Parity(columns & 0x0F) << 4 | Parity(columns & 0xF0) << 5;
  // 256 bytes of 0xFF leave every parity even, so their code is FF FF FF, just what erased code
  // bytes read as.
  out[0] = static_cast<BYTE>(~lines);
  out[1] = static_cast<BYTE>(~(lines >> 8));
  out[2] = static_cast<BYTE>(~(cp << 2));
}

EccResult CorrectEcc256(std::span<BYTE, ECC_BLOCK_BYTES> data, std::span<const BYTE, ECC_BYTES> stored) {
  std::array<BYTE, ECC_BYTES> computed{};
  ComputeEcc256(data, computed);
  const unsigned lineSyndrome =
      static_cast<unsigned>(computed[0] ^ stored[0]) | static_cast<unsigned>(computed[1] ^ stored[1]) << 8;
  const unsigned columnSyndrome = static_cast<unsigned>(computed[2] ^ stored[2]) >> 2;
  const unsigned fixedBits = static_cast<unsigned>(computed[2] ^ stored[2]) & 3u;
  // One wrong data bit shows as 8 line and 3 column differences, one wrong code bit as a single
  // difference.
  const int differing = std::popcount(lineSyndrome) + std::popcount(columnSyndrome) + std::popcount(fixedBits);
  if (differing == 0) return {EccCheck::Clean, 0, 0};
  if (differing == 1) return {EccCheck::CodeBitWrong, 0, 0};
  // One flipped data bit changes exactly one parity of every pair.
  bool onePerPair = fixedBits == 0;
  for (unsigned k = 0; k < 8 && onePerPair; ++k)
    onePerPair = ((lineSyndrome >> (2 * k)) & 3u) == 1u || ((lineSyndrome >> (2 * k)) & 3u) == 2u;
  for (unsigned k = 0; k < 3 && onePerPair; ++k)
    onePerPair = ((columnSyndrome >> (2 * k)) & 3u) == 1u || ((columnSyndrome >> (2 * k)) & 3u) == 2u;
  if (!onePerPair) return {EccCheck::Uncorrectable, 0, 0};
  std::size_t offset = 0;
  // The odd parity of each pair spells the position. For byte 5, bit 3, the line syndrome is
  // 0x5566, whose odd bits give 5, and the column syndrome is 0x1A, whose odd bits give 3.
  for (unsigned k = 0; k < 8; ++k) offset |= static_cast<std::size_t>((lineSyndrome >> (2 * k + 1)) & 1u) << k;
  unsigned bit = 0;
  for (unsigned k = 0; k < 3; ++k) bit |= ((columnSyndrome >> (2 * k + 1)) & 1u) << k;
  data[offset] = static_cast<BYTE>(data[offset] ^ (1u << bit));
  return {EccCheck::DataCorrected, offset, bit};
}

}  // namespace vqmp3
