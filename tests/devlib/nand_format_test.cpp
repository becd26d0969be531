/*
 * Checks the byte-level rules of the flash format against fixed values: the geometry table, the
 * decoding of chip IDs and the redundant bytes 512 to 527 of a 528-byte page. Address arithmetic
 * is checked against the geometry rows, and the block-number field is tested alone before the page
 * tests look for it inside whole pages. No device is involved; the tests call the format functions
 * on constants and local arrays.
 */
#include "devlib/nand_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "devlib/ecc.h"

namespace {

using namespace vqmp3;

struct GeometryCase {
  DWORD type;
  BYTE pages;
  DWORD physical;
  DWORD logical;
};

TEST(NandFormat, GeometryTableRows) {
  const GeometryCase cases[] = {
      {0, 8, 256, 250},     {1, 8, 512, 250},       {2, 8, 512, 250},       {3, 16, 1024, 1000},
      {4, 32, 1024, 1000},  {5, 32, 2048, 2000},    {7, 32, 4096, 4000},    {11, 32, 8192, 8000},
      {12, 32, 9216, 9000}, {19, 32, 16384, 16000}, {35, 32, 32768, 32000},
  };
  for (const auto& c : cases) {
    const MediaGeometry& g = MediaGeometryTable[c.type];
    EXPECT_EQ(g.mediaType, c.type);
    EXPECT_EQ(g.rawPageSize, 528);
    EXPECT_EQ(g.dataPageSize, 512);
    EXPECT_EQ(g.pagesPerBlock, c.pages) << c.type;
    EXPECT_EQ(g.physicalBlocks, c.physical) << c.type;
    EXPECT_EQ(g.logicalBlocks, c.logical) << c.type;
  }
  // From type 5 on, a row follows from its index: type 12 has (12 - 3) * 1024 = 9,216 physical
  // blocks, 9,000 of them logical.
  for (DWORD t = 5; t < 36; ++t) {
    EXPECT_EQ(MediaGeometryTable[t].physicalBlocks, (t - 3) * 1024) << t;
    EXPECT_EQ(MediaGeometryTable[t].logicalBlocks, (t - 3) * 1000) << t;
    EXPECT_EQ(MediaGeometryTable[t].pagesPerBlock, 32) << t;
  }
  EXPECT_EQ(GeometryOf(35), &MediaGeometryTable[35]);
  EXPECT_EQ(GeometryOf(MEDIA_TYPE_UNKNOWN), nullptr);
  EXPECT_EQ(GeometryOf(0xFFFFFFFF), nullptr);
}

TEST(NandFormat, AddressesCountDataBytes) {
  const MediaGeometry& g = MediaGeometryTable[35];
  // Addresses leave out the 16 redundant bytes of each page: page 5 of block 3 is page 101 of the
  // flash, at 101 * 512 = 51,712. BlockRawBytes counts them: 32 * 528 = 0x4200.
  EXPECT_EQ(PageAddress(g, 3, 5), (3u * 32 + 5) * 512);
  EXPECT_EQ(BlockAddress(g, 32767), 32767u * 32 * 512);
  EXPECT_EQ(BlockRawBytes(g), 0x4200u);
}

struct FlashIdCase {
  BYTE maker;
  BYTE device;
  DWORD makerClass;
  DWORD mediaType;
};

TEST(NandFormat, FlashIdDecoding) {
  // With maker 0, device bytes from 0x04 on follow a formula: 0x24 gives 36 / 4 + 3 = type 12.
  // 0x06 is no multiple of four and 0x84 would pass the last row, 35, so both yield 36, the result
  // for an ID that matches nothing.
  const FlashIdCase cases[] = {
      {0x98, 0xE6, 0, 3},  {0x98, 0x73, 0, 4},  {0xEC, 0x75, 1, 5},  {0xEC, 0x76, 1, 7},  {0x98, 0x79, 0, 11},
      {0x20, 0x79, 2, 11}, {0x98, 0x02, 0, 36}, {0xEC, 0x00, 1, 36}, {0x00, 0x02, 2, 3},  {0x00, 0x04, 2, 4},
      {0x00, 0x08, 2, 5},  {0x00, 0x24, 2, 12}, {0x00, 0x80, 2, 35}, {0x00, 0x06, 2, 36}, {0x00, 0x00, 2, 36},
      {0x00, 0x84, 2, 36}, {0x00, 0x88, 2, 36}, {0x00, 0xFC, 2, 36}, {0x00, 0x03, 2, 36},
  };
  for (const auto& c : cases) {
    const FlashKind k = DecodeFlashId(c.maker, c.device);
    EXPECT_EQ(k.makerClass, c.makerClass) << int(c.maker) << " " << int(c.device);
    EXPECT_EQ(k.mediaType, c.mediaType) << int(c.maker) << " " << int(c.device);
  }
}

TEST(NandFormat, BlockAddressKnownFields) {
  // The field is 0x1000 plus the number shifted left by one, plus a parity bit that makes the
  // count of ones even. For 999 that is 0x1000 + 0x7CE = 0x17CE with nine ones, so the parity bit
  // is set: 0x17CF.
  const std::pair<WORD, std::array<BYTE, 2>> cases[] = {
      {0, {0x10, 0x01}}, {1, {0x10, 0x02}}, {999, {0x17, 0xCF}}, {128, {0x11, 0x00}}};
  for (const auto& [n, field] : cases) {
    ASSERT_TRUE(EncodeBlockAddress(n).has_value()) << n;
    EXPECT_EQ(*EncodeBlockAddress(n), field) << n;
  }
}

TEST(NandFormat, BlockAddressRoundTripsWithEvenParityForEveryLogicalBlock) {
  for (WORD n = 0; n < 1000; ++n) {
    const auto field = EncodeBlockAddress(n);
    ASSERT_TRUE(field) << n;
    EXPECT_EQ(std::popcount(static_cast<unsigned>((*field)[0] << 8 | (*field)[1])) % 2, 0) << n;
    EXPECT_EQ(DecodeBlockAddress((*field)[0], (*field)[1]), n);
    // Any one flipped bit is caught by the parity.
    for (unsigned bit = 0; bit < 8; ++bit)
      EXPECT_FALSE(DecodeBlockAddress((*field)[0], static_cast<BYTE>((*field)[1] ^ (1u << bit)))) << n;
  }
}

// Ten bits would alias 1,024 onto 0; numbers past a zone have no field.
TEST(NandFormat, BlockAddressRefusesNumbersOf1000AndMore) {
  for (WORD n : {1000, 1023, 1024, 1999, 0xFFFE, 0xFFFF}) EXPECT_FALSE(EncodeBlockAddress(n)) << n;
  EXPECT_FALSE(DecodeBlockAddress(0x17, 0xD1));  // 1000, even parity
  // Zero has even parity too, so the missing 0x1000 marker is what refuses it. FormDataPage writes
  // these two bytes for NO_LOGICAL_BLOCK.
  EXPECT_FALSE(DecodeBlockAddress(0x00, 0x00));
}

TEST(NandFormat, DataStatusIsValidWithFewerThanFourZeroBits) {
  EXPECT_TRUE(IsDataStatusValid(0xFF));
  EXPECT_TRUE(IsDataStatusValid(0xF8));   // 3 zero bits
  EXPECT_FALSE(IsDataStatusValid(0xF0));  // 4
  EXPECT_FALSE(IsDataStatusValid(0x00));
  EXPECT_TRUE(IsBlockStatusGood(0xFF));
  EXPECT_FALSE(IsBlockStatusGood(0xFE));
}

using Page = std::array<BYTE, 528>;

TEST(NandFormat, DataPageForm) {
  Page page{};
  for (std::size_t i = 0; i < 512; ++i) page[i] = static_cast<BYTE>(i * 13 + 1);
  ASSERT_TRUE(FormDataPage(page, 999));
  std::array<BYTE, 3> low{}, high{};
  ComputeEcc256(std::span<const BYTE, 256>(page.data(), 256), low);
  ComputeEcc256(std::span<const BYTE, 256>(page.data() + 256, 256), high);
  // Bytes 516 and 517 are the data and block status. The block number stands at 518 and again at
  // 523, and each 256-byte half of the data has its own three ECC bytes.
  const std::array<BYTE, 16> expected = {0xFF,    0xFF,    0xFF,    0xFF, 0xFF, 0xFF,   0x17,   0xCF,
                                         high[0], high[1], high[2], 0x17, 0xCF, low[0], low[1], low[2]};
  EXPECT_EQ(0, std::memcmp(page.data() + 512, expected.data(), 16));

  ASSERT_TRUE(FormDataPage(page, NO_LOGICAL_BLOCK));
  EXPECT_EQ(page[518], 0);
  EXPECT_EQ(page[519], 0);
  EXPECT_EQ(page[523], 0);
  EXPECT_EQ(page[524], 0);

  // A refused number must leave the whole page as it was, redundant bytes included.
  const Page before = page;
  EXPECT_FALSE(FormDataPage(page, 1000));
  EXPECT_EQ(page, before);
}

TEST(NandFormat, SystemVersionAndZeroForms) {
  Page page{};
  // The second argument picks the marker in bytes 518 and 519. Both status bytes are zero, a data
  // status that IsDataStatusValid refuses.
  FormSystemPage(page, 0, 'P');
  for (std::size_t i = 512; i < 516; ++i) EXPECT_EQ(page[i], 0xFF) << i;
  EXPECT_EQ((std::array<BYTE, 4>{page[516], page[517], page[518], page[519]}), (std::array<BYTE, 4>{0, 0, 'V', 'Q'}));
  FormSystemPage(page, 1, 'P');
  EXPECT_EQ((std::array<BYTE, 4>{page[516], page[517], page[518], page[519]}), (std::array<BYTE, 4>{0, 0, 'M', 'P'}));
  FormSystemPage(page, 2, 'P');
  EXPECT_EQ((std::array<BYTE, 4>{page[516], page[517], page[518], page[519]}), (std::array<BYTE, 4>{0, 0, 0xFF, 0xFF}));

  // The version is stored low byte first, whereas the block number has its high byte first.
  FormVersionPage(page, 0x1234);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(page[i], 0xFF) << i;
  EXPECT_EQ(
      (std::array<BYTE, 8>{page[512], page[513], page[514], page[515], page[516], page[517], page[518], page[519]}),
      (std::array<BYTE, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x34, 0x12}));
  EXPECT_EQ(AddressFieldValue(std::span<const BYTE, 16>(page.data() + 512, 16)), 0x1234);

  page.fill(0xAB);
  FormZeroRedundant(page);
  EXPECT_EQ(page[511], 0xAB);
  for (std::size_t i = 512; i < 528; ++i) EXPECT_EQ(page[i], 0) << i;
}

TEST(NandFormat, CisPageHoldsTheRecordTwice) {
  EXPECT_EQ(CardInformation[0], 0x01);
  EXPECT_EQ(CardInformation[15], 0x21);
  EXPECT_EQ(CardInformation[53], 0xF0);
  EXPECT_EQ(CardInformation[102], 0x30);
  EXPECT_EQ(CardInformation[111], 0x00);
  EXPECT_EQ(CardInformation[110], 0x00);
  EXPECT_EQ(CardInformation[109], 0xFF);
  std::array<BYTE, 512> data;
  // The fill proves that BuildCisData clears the gaps itself: the copies cover only bytes 0 to 111
  // and 256 to 367.
  data.fill(0x55);
  BuildCisData(data);
  EXPECT_EQ(0, std::memcmp(data.data(), CardInformation.data(), 112));
  EXPECT_EQ(0, std::memcmp(data.data() + 256, CardInformation.data(), 112));
  for (std::size_t i = 112; i < 256; ++i) ASSERT_EQ(data[i], 0) << i;
  for (std::size_t i = 368; i < 512; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
