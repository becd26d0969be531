// The SmartMedia error-correcting code: 3 bytes over each 256 data bytes,
// 16 line parities and 6 column parities, stored inverted.
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>

namespace vqmp3 {

inline constexpr std::size_t ECC_BLOCK_BYTES = 256;
inline constexpr std::size_t ECC_BYTES = 3;

// out[0] = LP07..LP00, out[1] = LP15..LP08, out[2] = CP5..CP0 in bits 7-2 and
// 1 in bits 1-0, every parity inverted.
void ComputeEcc256(std::span<const BYTE, ECC_BLOCK_BYTES> data, std::span<BYTE, ECC_BYTES> out);

enum class EccCheck {
  Clean,          // data and code agree
  DataCorrected,  // one data bit was wrong and has been flipped back
  CodeBitWrong,   // one bit of the stored code was wrong; the data is good
  Uncorrectable,  // more than one bit differs
};

struct EccResult {
  EccCheck check;
  std::size_t byteOffset;  // of the corrected bit, for DataCorrected
  unsigned bit;
};

// Check data against its stored code and mend a single flipped data bit.
EccResult CorrectEcc256(std::span<BYTE, ECC_BLOCK_BYTES> data, std::span<const BYTE, ECC_BYTES> stored);

}  // namespace vqmp3
