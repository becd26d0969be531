/*
 * Checks the 3-byte error correcting code kept for each 256-byte block: known codes, repair of a
 * single flipped bit, and the verdicts for clean data, a damaged code and two flipped bits.
 */
#include "devlib/ecc.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/machine/random.h"

namespace {

using namespace vqmp3;
using Block = std::array<BYTE, 256>;
using Code = std::array<BYTE, 3>;

Code EccOf(const Block& data) {
  Code c{};
  ComputeEcc256(data, c);
  return c;
}

TEST(Ecc, KnownVectors) {
  Block zeros{}, ones{}, bit0{};
  ones.fill(0xFF);
  bit0[0] = 0x01;
  EXPECT_EQ(EccOf(zeros), (Code{0xFF, 0xFF, 0xFF}));
  // Each parity covers an even number of bits, so all ones cancel out to the same code as all
  // zeros.
  EXPECT_EQ(EccOf(ones), (Code{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EccOf(bit0), (Code{0xAA, 0xAA, 0xAB}));
}

TEST(Ecc, AnyOneFlippedDataBitIsFoundAndMended) {
  // The seed is fixed and printed on failure, so a failing block can be produced again.
  const std::uint64_t seed = 0x5EED0256;
  machine::Random random(seed);
  for (int round = 0; round < 8; ++round) {
    Block data;
    for (auto& b : data) b = static_cast<BYTE>(random.next());
    const Code code = EccOf(data);
    for (std::size_t offset = 0; offset < 256; ++offset) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        Block damaged = data;
        damaged[offset] ^= static_cast<BYTE>(1u << bit);
        const EccResult r = CorrectEcc256(damaged, code);
        ASSERT_EQ(r.check, EccCheck::DataCorrected) << "seed " << seed << " offset " << offset << " bit " << bit;
        EXPECT_EQ(r.byteOffset, offset);
        EXPECT_EQ(r.bit, bit);
        ASSERT_EQ(damaged, data);
      }
    }
  }
}

TEST(Ecc, CleanDataAFlippedCodeBitAndTwoFlippedDataBits) {
  Block data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  const Code code = EccOf(data);
  Block copy = data;
  EXPECT_EQ(CorrectEcc256(copy, code).check, EccCheck::Clean);
  for (std::size_t i = 0; i < 3; ++i) {
    // The two low bits of the third byte carry no parity, so only the other 22 code bits are
    // flipped.
    for (unsigned bit = (i == 2 ? 2u : 0u); bit < 8; ++bit) {
      Code bad = code;
      bad[i] ^= static_cast<BYTE>(1u << bit);
      EXPECT_EQ(CorrectEcc256(copy, bad).check, EccCheck::CodeBitWrong);
      EXPECT_EQ(copy, data);
    }
  }
  copy[3] ^= 0x01;
  copy[200] ^= 0x40;
  // Two errors can't be located, so the block must stay exactly as damaged; it is compared with
  // this copy, not with data.
  const Block twice = copy;
  EXPECT_EQ(CorrectEcc256(copy, code).check, EccCheck::Uncorrectable);
  EXPECT_EQ(copy, twice);
}

}  // namespace
