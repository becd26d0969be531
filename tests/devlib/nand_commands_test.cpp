/*
 * Checks the NAND command routines against a fake channel that records each transfer and plays
 * back queued answers. A routine first checks its row and arguments, then writes a command packet
 * of 24-bit words, then makes one data or answer transfer. The tests compare the recorded bytes,
 * and for refused calls they require an empty log, which proves that the checks come before any
 * traffic. The row in the fixture points into the fixture's own buffer, so the two have to change
 * together.
 */
#include "devlib/nand_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "devlib/block_status.h"
#include "devlib/ecc.h"
#include "tests/devlib/fake_channel.h"

namespace {

using namespace vqmp3;
using devlib_test::Bytes;
using devlib_test::FakeChannel;

constexpr DWORD kOldDcc = 0x100;
constexpr DWORD kNewDcc = 0x101;

// A scanned row of media type 4: 16 MB, 32 pages a block, 1,024 blocks.
class NandCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseMediaType(4); }
  // Sizes the I/O buffer for one raw block of the type, 32 * 528 = 0x4200 bytes for type 4, and
  // falls back to that size when the type has no geometry. The row's pointer is set again each
  // time because assign may move the storage.
  void UseMediaType(DWORD type) {
    row.mediaType = type;
    const MediaGeometry* g = GeometryOf(type);
    buffer.assign(g ? BlockRawBytes(*g) : 0x4200, 0xCC);
    row.ioBuffer = buffer.data();
    row.ioBufferSize = buffer.size();
  }
  NandLink link(DWORD dcc = kOldDcc) { return {channel, dcc}; }
  const MediaGeometry& g() { return *GeometryOf(row.mediaType); }

  FakeChannel channel;
  NandRow row;
  Bytes buffer;
};

// 24-bit words, as they go on the wire.
Bytes Words(std::initializer_list<DWORD> words) {
  Bytes out;
  // The low byte goes first, so 0x000106 becomes 06 01 00. Byte 2 of a packet is therefore the top
  // byte of its first word, the place where newer DCC versions carry the direction.
  for (DWORD w : words)
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<BYTE>(w >> (8 * i)));
  return out;
}

struct PacketCase {
  const char* name;
  std::function<bool(NandLink, NandRow&)> run;
  Bytes packet;       // as for a DCC version of 0x100
  BYTE newDirection;  // byte 2 above 0x100
  bool thenWrite;     // the second transfer writes (else reads)
  DWORD thenLength;
};

TEST_F(NandCommandsTest, PacketsForEachRoutineByteForByte) {
  const Bytes page(512, 0x5A);
  static Bytes info(1536);
  FlashId id{};
  DWORD status = 0;
  BYTE statusByte = 0;
  const _BinaryFilesInformation* noFiles = nullptr;
  // The lengths in the packets count units of 64 bytes. One page of 528 bytes is read as 576, or 9
  // units; 256 blocks of 6 bytes are 1,536, or 24; a whole raw block of 0x4200 bytes is 264.
  // Addresses count data bytes only: page 67 is 67 * 512 = 0x8600, and block 5 is 5 * 32 * 512 =
  // 0x14000.
  const PacketCase cases[] = {
      {"ReadFlashId", [&](NandLink l, NandRow&) { return ReadFlashId(l, 0, id); }, Words({0x000106, 0}), CMD_DIR_IN,
       false, 6},
      {"ReadPages one page", [&](NandLink l, NandRow& r) { return ReadPages(l, r, {}, 1, 67 * 512, 528, 528); },
       Words({0x000103, 0x008600, 0, 528, 1, 9, 0}), CMD_DIR_IN, false, 576},
      {"ReadBlockInfo 256 blocks",
       [&](NandLink l, NandRow& r) { return ReadBlockInfo(l, r, info, 256, 0, 528, 32, 512); },
       Words({0x00010C, 0, 0, 528, 256, 32 * 512, 24, 0}), CMD_DIR_IN, false, 1536},
      {"WriteDataPage",
       [&](NandLink l, NandRow& r) {
         return WriteDataPage(l, r, std::span<const BYTE, 512>(page.data(), 512), 0x8600, 528, 512, 7);
       },
       Words({0x000100, 0x008600, 0, 528, 0}), CMD_DIR_OUT, true, 528},
      {"WriteVersionPage", [&](NandLink l, NandRow& r) { return WriteVersionPage(l, r, 0x8600, 528, 512, 0x0102); },
       Words({0x000100, 0x008600, 0, 528, 0}), CMD_DIR_OUT, true, 528},
      {"WritePages whole block",
       [&](NandLink l, NandRow& r) {
         static const Bytes data(32 * 512, 0);
         return WritePages(l, r, data, 32, 5 * 32 * 512, 528, 512, PageForm{.zero = true}, noFiles);
       },
       Words({0x000101, 0x014000, 0, 528, 32, 264, 0}), CMD_DIR_OUT, true, 0x4200},
      {"EraseBlock", [&](NandLink l, NandRow& r) { return EraseBlock(l, r, 5 * 32 * 512, 32, status, statusByte); },
       Words({0x000104, 0x014000, 0, 32, 0}), CMD_DIR_OUT, false, 6},
  };
  for (const auto& c : cases) {
    for (DWORD dcc : {kOldDcc, kNewDcc}) {
      SCOPED_TRACE(std::string(c.name) + (dcc == kOldDcc ? " old DCC" : " new DCC"));
      // A new channel for each run drops the log and the answers left by the writing cases, which
      // read nothing.
      channel = FakeChannel{};
      // One short answer serves all the reading cases, since this test compares the packet and the
      // requested length and not the data.
      channel.answers.push_back(Bytes(64, 0));
      ASSERT_TRUE(c.run(link(dcc), row));
      // Exactly one packet and one transfer after it.
      ASSERT_EQ(channel.log.size(), 2u);
      Bytes expected = c.packet;
      expected[2] = dcc == kOldDcc ? 0 : c.newDirection;
      EXPECT_EQ(channel.written(0), expected);
      EXPECT_EQ(channel.log[1].isWrite, c.thenWrite);
      EXPECT_EQ(channel.log[1].length, c.thenLength);
    }
  }
}

TEST_F(NandCommandsTest, ReadFlashIdDecodesTheAnswer) {
  // The first three bytes decide whether a flash was found, here 0 for yes. The two after them are
  // the codes that give the maker class and the media type.
  channel.answers.push_back(Bytes{0, 0, 0, 0x98, 0x79});
  FlashId id{};
  ASSERT_TRUE(ReadFlashId(link(), 3, id));
  EXPECT_EQ(channel.written(0), Words({0x000106, 3}));
  EXPECT_TRUE(id.found);
  EXPECT_EQ(id.makerClass, 0u);
  EXPECT_EQ(id.mediaType, 11u);

  channel.answers.push_back(Bytes{1, 0, 0, 0x00, 0x02});
  ASSERT_TRUE(ReadFlashId(link(), 0, id));
  EXPECT_FALSE(id.found);
  // The media type is decoded even when the flash is reported as not found, so a caller has to
  // look at found first.
  EXPECT_EQ(id.mediaType, 3u);

  FlashId untouched{true, 9, 9};
  EXPECT_FALSE(ReadFlashId(link(), 0, untouched));  // no answer
  // Without an answer the routine fails and leaves the caller's id as it was.
  EXPECT_EQ(untouched.mediaType, 9u);
}

TEST_F(NandCommandsTest, ReadPagesCopiesTheFirstBytesOfEachPage) {
  Bytes answer(2 * 528);
  // Page 0 is filled with 1 and page 1 with 2, so the output shows which raw page each byte came
  // from.
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<BYTE>(i / 528 + 1);
  // The last redundant byte of page 0. Only 512 of the 528 bytes are copied, so it must not appear
  // in the output, where the pages lie 512 bytes apart.
  answer[527] = 0xEE;
  channel.answers.push_back(answer);
  Bytes out(1024, 0);
  ASSERT_TRUE(ReadPages(link(), row, out, 2, 0, 528, 512));
  EXPECT_EQ(channel.log[1].length, 1088u);  // 1,056 rounded up to 64
  EXPECT_EQ(out, [] {
    Bytes e(1024, 1);
    std::fill(e.begin() + 512, e.end(), 2);
    return e;
  }());
  EXPECT_EQ(buffer[527], 0xEE);  // the raw pages stay in the I/O buffer
}

struct ReadPagesRefusal {
  const char* why;
  DWORD count;
  DWORD address;
  WORD pageSize;
  WORD copy;
  std::size_t destination;
};

TEST_F(NandCommandsTest, ReadPagesRefusesWhatTheBufferOrFlashCannotHold) {
  // Several cases sit right at a limit: 33 pages for a block of 32, a copy of 529 from a page of
  // 528, 1,023 bytes for 2 * 512, and two pages starting at the last page of the flash. With a
  // page size of 600, 32 pages would need 19,200 bytes, more than the 0x4200 of the buffer.
  const ReadPagesRefusal cases[] = {
      {"more pages than a block", 33, 0, 528, 512, 33 * 512},
      {"no pages", 0, 0, 528, 512, 512},
      {"copy more than a page", 1, 0, 528, 529, 529},
      {"page larger than a raw page", 32, 0, 600, 512, 32 * 512},
      {"page size 0", 1, 0, 0, 0, 0},
      {"past the last page", 2, (1024 * 32 - 1) * 512, 528, 512, 1024},
      {"not at a page", 1, 100, 528, 512, 512},
      {"destination too small", 2, 0, 528, 512, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    channel = FakeChannel{};
    // One byte more than the span, so the case with a destination of 0 still has storage to point
    // to.
    Bytes out(c.destination + 1, 0x77);
    std::span<BYTE> dest(out.data(), c.destination);
    EXPECT_FALSE(ReadPages(link(), row, dest, c.count, c.address, c.pageSize, c.copy));
    EXPECT_TRUE(channel.log.empty());
  }
}

TEST_F(NandCommandsTest, RoutinesRefuseARowWithoutScanOrWithMediaType36) {
  const Bytes page(512, 0);
  auto tryAll = [&] {
    DWORD status = 0;
    BYTE statusByte = 0;
    Bytes info(64);
    int accepted = 0;
    // Each bool adds 0 or 1, so a sum of 0 means that all six routines refused. ReadFlashId is
    // left out because it takes no row.
    accepted += ReadPages(link(), row, {}, 1, 0, 528, 528);
    accepted += ReadBlockInfo(link(), row, info, 1, 0, 528, 32, 512);
    accepted += WriteDataPage(link(), row, std::span<const BYTE, 512>(page.data(), 512), 0, 528, 512, 0);
    accepted += WriteVersionPage(link(), row, 0, 528, 512, 1);
    accepted += WritePages(link(), row, page, 1, 0, 528, 512, PageForm{}, nullptr);
    accepted += EraseBlock(link(), row, 0, 32, status, statusByte);
    return accepted;
  };
  row.mediaType = MEDIA_TYPE_UNKNOWN;
  EXPECT_EQ(tryAll(), 0);
  row.mediaType = 4;
  row.ioBuffer = nullptr;
  EXPECT_EQ(tryAll(), 0);
  // The pointer is restored before the size is spoiled, so that each round has a single reason for
  // refusal.
  row.ioBuffer = buffer.data();
  // Room for one page is not enough even for the calls that move one page: the buffer has to hold
  // a whole raw block.
  row.ioBufferSize = 528;  // smaller than a block
  EXPECT_EQ(tryAll(), 0);
  EXPECT_TRUE(channel.log.empty());
}

TEST_F(NandCommandsTest, ReadBlockInfoWritesNoMoreThanSixBytesPerBlock) {
  channel.answers.push_back(Bytes(64, 0x11));
  Bytes out(64, 0xEE);
  ASSERT_TRUE(ReadBlockInfo(link(), row, out, 3, 2 * 32 * 512, 528, 32, 512));
  EXPECT_EQ(channel.log[1].length, 64u);
  // Three blocks give 3 * 6 = 18 bytes. The transfer is rounded up to 64, but the other 46 bytes
  // must not reach the caller's buffer.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), Bytes(18, 0x11));
  EXPECT_EQ(Bytes(out.begin() + 18, out.end()), Bytes(46, 0xEE));
}

TEST_F(NandCommandsTest, ReadBlockInfoRefusals) {
  UseMediaType(35);
  Bytes out(2817 * 6);
  EXPECT_FALSE(ReadBlockInfo(link(), row, out, 0, 0, 528, 32, 512));                              // no blocks
  EXPECT_FALSE(ReadBlockInfo(link(), row, out, 2817, 0, 528, 32, 512));                           // above 0x4200 bytes
  EXPECT_FALSE(ReadBlockInfo(link(), row, out, 2, 32767 * 32 * 512, 528, 32, 512));               // past the last block
  EXPECT_FALSE(ReadBlockInfo(link(), row, out, 1, 512, 528, 32, 512));                            // not at a block
  EXPECT_FALSE(ReadBlockInfo(link(), row, out, 1, 0, 528, 16, 512));                              // not the row's P
  EXPECT_FALSE(ReadBlockInfo(link(), row, std::span<BYTE>(out.data(), 11), 2, 0, 528, 32, 512));  // too small
  EXPECT_TRUE(channel.log.empty());
  channel.answers.push_back(Bytes(0x4200, 0x22));
  // The largest request that fits: 2,816 * 6 = 16,896 = 0x4200 bytes, while 2,817 blocks would
  // need 6 more.
  EXPECT_TRUE(ReadBlockInfo(link(), row, out, 2816, 0, 528, 32, 512));
}

TEST_F(NandCommandsTest, WriteDataPageCarriesEccAndTheAddressFieldTwice) {
  Bytes data(512);
  for (std::size_t i = 0; i < 512; ++i) data[i] = static_cast<BYTE>(i ^ 0x3C);
  ASSERT_TRUE(WriteDataPage(link(), row, std::span<const BYTE, 512>(data.data(), 512), 0, 528, 512, 999));
  const Bytes& raw = channel.written(1);
  ASSERT_EQ(raw.size(), 528u);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 512), data);
  std::array<BYTE, 3> low{}, high{};
  ComputeEcc256(std::span<const BYTE, 256>(data.data(), 256), low);
  ComputeEcc256(std::span<const BYTE, 256>(data.data() + 256, 256), high);
  // Block 999 is stored as 0x17CF, high byte first: 0x1000 + 999 * 2 = 0x17CE has nine bits set,
  // so the lowest bit is set to make the number even. The field stands at redundant bytes 6 and 7
  // and again at 11 and 12.
  const Bytes redundant = {0xFF,    0xFF,    0xFF,    0xFF, 0xFF, 0xFF,   0x17,   0xCF,
                           high[0], high[1], high[2], 0x17, 0xCF, low[0], low[1], low[2]};
  EXPECT_EQ(Bytes(raw.begin() + 512, raw.end()), redundant);
}

TEST_F(NandCommandsTest, WriteDataPageRefusesBlockNumbersWithoutAField) {
  const Bytes data(512, 0);
  const std::span<const BYTE, 512> page(data.data(), 512);
  // 999 is the highest number with an address field. NO_LOGICAL_BLOCK is the exception above it:
  // it is accepted below and writes both copies of the field as 0.
  for (WORD n : {1000, 1023, 1024, 0xFFFE}) EXPECT_FALSE(WriteDataPage(link(), row, page, 0, 528, 512, n)) << n;
  EXPECT_FALSE(WriteDataPage(link(), row, page, 0, 512, 512, 0));  // not the row's raw page
  UseMediaType(2);
  EXPECT_FALSE(WriteDataPage(link(), row, page, 0, 528, 512, 0));  // no data-page form for types 0 to 2
  EXPECT_TRUE(channel.log.empty());
  UseMediaType(4);
  ASSERT_TRUE(WriteDataPage(link(), row, page, 0, 528, 512, NO_LOGICAL_BLOCK));
  const Bytes& raw = channel.written(1);
  EXPECT_EQ((Bytes{raw[518], raw[519], raw[523], raw[524]}), (Bytes{0, 0, 0, 0}));
}

TEST_F(NandCommandsTest, WriteVersionPage) {
  ASSERT_TRUE(WriteVersionPage(link(), row, 2 * 512, 528, 512, 0xBEEF));
  const Bytes& raw = channel.written(1);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 512), Bytes(512, 0xFF));
  // The version goes low byte first, EF BE, unlike the block address field, which goes high byte
  // first.
  EXPECT_EQ(Bytes(raw.begin() + 512, raw.begin() + 520), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xEF, 0xBE}));
  for (DWORD type : {0u, 1u, 2u}) {
    UseMediaType(type);
    channel = FakeChannel{};
    // For types 0 to 2 the routine reports success without sending anything, so true does not
    // prove that a page was written.
    EXPECT_TRUE(WriteVersionPage(link(), row, 2 * 512, 528, 512, 0xBEEF)) << type;
    EXPECT_TRUE(channel.log.empty());
  }
}

class WritePagesTest : public NandCommandsTest {
 protected:
  void SetUp() override {
    NandCommandsTest::SetUp();
    std::memset(files.get(), 0, sizeof *files);
    // Only the first fileCount tags count. The 9 at index 3 is there to show that an entry beyond
    // them is ignored.
    files->fileCount = 3;
    files->fileTag[0] = 'P';
    files->fileTag[1] = 0;
    files->fileTag[2] = 2;
    files->fileTag[3] = 9;  // beyond fileCount
  }
  // Redundant bytes 4 to 7 of page `i` of the last write.
  Bytes marks(std::size_t i) {
    // The last transfer in the log is the page data, as the packet goes out before it. A raw page
    // takes 528 bytes and its redundant part starts at 512, so byte 4 is at 516.
    const Bytes& raw = channel.log.back().bytes;
    return Bytes(raw.begin() + i * 528 + 516, raw.begin() + i * 528 + 520);
  }
  std::unique_ptr<_BinaryFilesInformation> files = std::make_unique<_BinaryFilesInformation>();
  Bytes block = Bytes(32 * 512, 0xFF);
};

TEST_F(WritePagesTest, MarkerFormCarriesTheTagWhenItIsInTheList) {
  struct Case {
    // Tag 9 is not among the first three tags, so its marker byte becomes 0xFF, yet the write
    // still goes ahead.
    BYTE status;
    BYTE tagByte;
  } cases[] = {{BLOCK_SYSTEM, 'P'}, {StatusFromTag(2), 2}, {StatusFromTag(0), 0}, {StatusFromTag(9), 0xFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    ASSERT_TRUE(WritePages(link(), row, block, 32, 0, 528, 512, PageForm{.marker = true, .blockStatus = c.status},
                           files.get()));
    EXPECT_EQ(channel.log.back().length, 0x4200u);
    // Only pages 0 and 1 carry the letters and the tag; the last page has 0xFF in their place.
    EXPECT_EQ(marks(0), (Bytes{0, 0, 'V', 'Q'}));
    EXPECT_EQ(marks(1), (Bytes{0, 0, 'M', c.tagByte}));
    EXPECT_EQ(marks(31), (Bytes{0, 0, 0xFF, 0xFF}));
  }
}

TEST_F(WritePagesTest, MarkerFormRefusesAListItCannotReadAndStatusesOfNoFile) {
  files->fileCount = 13;
  EXPECT_FALSE(
      WritePages(link(), row, block, 32, 0, 528, 512, PageForm{.marker = true, .blockStatus = 3}, files.get()));
  files->fileCount = 3;
  EXPECT_FALSE(WritePages(link(), row, block, 32, 0, 528, 512, PageForm{.marker = true, .blockStatus = 3}, nullptr));
  // None of these statuses stands for a file, so there is no tag to write and the marker form is
  // refused.
  for (BYTE status : {BLOCK_BAD, BLOCK_LOGICAL, BLOCK_CIS, BLOCK_FREE})
    EXPECT_FALSE(
        WritePages(link(), row, block, 32, 0, 528, 512, PageForm{.marker = true, .blockStatus = status}, files.get()))
        << int(status);
  EXPECT_TRUE(channel.log.empty());
}

TEST_F(WritePagesTest, ZeroAndDataForms) {
  const Bytes zeros(2 * 512, 0);
  ASSERT_TRUE(WritePages(link(), row, zeros, 2, 0, 528, 512, PageForm{.zero = true}, nullptr));
  // In the zero form the redundant bytes are 0 as well, with no ECC or address field.
  EXPECT_EQ(channel.log.back().bytes, Bytes(2 * 528, 0));

  ASSERT_TRUE(WritePages(link(), row, block, 3, 0, 528, 512, PageForm{.logicalBlock = 1}, nullptr));
  EXPECT_EQ(channel.log.back().length, 3u * 528);
  // Block 1 gives 0x1000 + 1 * 2 = 0x1002. Two bits are set, already an even number, so the lowest
  // bit stays 0. Each page of the write carries the same field.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(marks(i), (Bytes{0xFF, 0xFF, 0x10, 0x02})) << i;

  channel = FakeChannel{};
  // The data form has the same limit of 999 as WriteDataPage.
  EXPECT_FALSE(WritePages(link(), row, block, 3, 0, 528, 512, PageForm{.logicalBlock = 1000}, nullptr));
  EXPECT_FALSE(WritePages(link(), row, block, 33, 0, 528, 512, PageForm{.zero = true}, nullptr));
  EXPECT_FALSE(WritePages(link(), row, std::span<const BYTE>(block.data(), 511), 1, 0, 528, 512, PageForm{.zero = true},
                          nullptr));
  EXPECT_TRUE(channel.log.empty());
}

TEST_F(NandCommandsTest, EraseBlockHandsOutBothStatuses) {
  channel.answers.push_back(Bytes{5, 0, 0, 0x77});
  DWORD status = 0;
  BYTE statusByte = 0;
  // The call returns true although the flash answers with status 5. True only means that the
  // exchange worked; the caller has to check both statuses for the result of the erase.
  ASSERT_TRUE(EraseBlock(link(), row, 3 * 32 * 512, 32, status, statusByte));
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(statusByte, 0x77);
  EXPECT_FALSE(EraseBlock(link(), row, 3 * 32 * 512 + 512, 32, status, statusByte));  // not at a block
  EXPECT_FALSE(EraseBlock(link(), row, 1024 * 32 * 512, 32, status, statusByte));     // past the flash
}

TEST_F(NandCommandsTest, AFailedPacketWriteEndsTheRoutine) {
  channel.failTransfer = 0;
  const Bytes data(512, 0);
  EXPECT_FALSE(WriteDataPage(link(), row, std::span<const BYTE, 512>(data.data(), 512), 0, 528, 512, 0));
  // The failed packet is logged, but the page data is not sent after it.
  EXPECT_EQ(channel.log.size(), 1u);
  channel = FakeChannel{};
  channel.failTransfer = 1;  // the answer read
  DWORD status = 9;
  BYTE statusByte = 9;
  EXPECT_FALSE(EraseBlock(link(), row, 0, 32, status, statusByte));
  // When the answer cannot be read, the caller's status keeps its old value.
  EXPECT_EQ(status, 9u);
}

}  // namespace
