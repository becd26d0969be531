// Firmware programming against the simulated player: preparation of the
// images, block writing with verification and retirement, the version
// pages, the quick and the full update, and their refusals.
#include "devlib/firmware_program.h"

#include <gtest/gtest.h>

#include <functional>

#include "devlib/block_scan.h"
#include "devlib/block_status.h"
#include "devlib/firmware_image.h"
#include "devlib/logical_format.h"
#include "devlib/system_area.h"
#include "sim/inspect.h"
#include "tests/devlib/sim_media.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace vqmp3;
using namespace media_test;
using Bytes = std::vector<BYTE>;

constexpr ULONG kType = 7;  // 64 MB: 4,096 blocks of 32 pages (16 KB)
constexpr DWORD kBlocks = 4096;

// Holds the type table and file table that the calls share. An update works on the block status
// that a scan has built, so tests scan first; without a scan the quick update answers
// PROGRAM_MEDIA_NO_ANSWER.
class FirmwareProgramTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // 1000 KB at 16 KB a block is 62.5, rounded up to 63.
    SetReservedKilobytes(1000);  // 63 blocks
  }
  PROGRAM_MEDIA_STATUS scan(Rig& rig) { return BuildBlockStatus(rig.media(), types, 0, &files, nullptr); }
  PROGRAM_MEDIA_STATUS fullUpdate(Rig& rig, ImageFiles& images, int program = 1) {
    return FatFormatEx(rig.media(), types, 0, program, images.images.data(), images.sizes.data(),
                       images.prefixPointers.data(), images.prefixSizes.data(), &files, nullptr);
  }
  PROGRAM_MEDIA_STATUS quickUpdate(Rig& rig, ImageFiles& images, UCHAR row = 0) {
    return ProgramVqmpMedia(rig.media(), types, row, images.images.data(), images.sizes.data(),
                            images.prefixPointers.data(), images.prefixSizes.data(), &files, nullptr);
  }
  // A player whose system area was laid out and programmed once.
  void updated(Rig& rig, ImageFiles& images) {
    ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
    ASSERT_EQ(fullUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
    // Scans again so that what follows starts from the status of the media as the full update left
    // it.
    ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  }
  void expectVersionsMatch(Rig& rig, ImageFiles& images) {
    // Works on a copy, because both version calls write into the table and other calls still use
    // the member.
    _BinaryFilesInformation read = files;
    ASSERT_EQ(GetFileVersion(images.images.data(), images.sizes.data(), &read), PROGRAM_MEDIA_SUCCESS);
    ASSERT_EQ(GetFirmwareVersion(rig.media(), types, 0, &read), PROGRAM_MEDIA_SUCCESS);
    for (ULONG k = 0; k < read.fileCount; ++k) {
      SCOPED_TRACE(k);
      // Pins the image versions to known numbers first; without this, two sets of zeros would pass
      // the comparisons below.
      EXPECT_EQ(read.fileVersionD[k][0], k + 1);
      EXPECT_EQ(read.fileVersionC[k][1], 0x8B + k);
      // The D pair of a file comes back from the player as the B pair, and the C pair as the A
      // pair.
      EXPECT_EQ(read.deviceVersionB[k][0], read.fileVersionD[k][0]);
      EXPECT_EQ(read.deviceVersionB[k][1], read.fileVersionD[k][1]);
      EXPECT_EQ(read.deviceVersionA[k][0], read.fileVersionC[k][0]);
      EXPECT_EQ(read.deviceVersionA[k][1], read.fileVersionC[k][1]);
    }
  }

  ULONG types[1] = {kType};
  _BinaryFilesInformation files = BuiltInFiles();
};

TEST_F(FirmwareProgramTest, FullUpdateThenQuickUpdateKeepVersionsOfEveryFile) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(30000);
  ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(fullUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
  // The full update erases and marks the system area before it writes the firmware. The quick
  // update further down has no erase phase and writes the markers after the firmware.
  EXPECT_EQ(rig.host.phases, (std::vector<PhaseCall>{{PHASE_SYSTEM_ERASE, 0},
                                                     {PHASE_SYSTEM_ERASE, 100},
                                                     {PHASE_SYSTEM_MARKERS, 0},
                                                     {PHASE_SYSTEM_MARKERS, 100},
                                                     {PHASE_FIRMWARE, 0},
                                                     {PHASE_FIRMWARE, 100}}));
  // The boot copy of the first file fills the boot area after the CIS.
  PreparedImages prepared;
  ASSERT_EQ(PrepareImages(kType, images.images.data(), images.sizes.data(), images.prefixPointers.data(),
                          images.prefixSizes.data(), files, prepared),
            PROGRAM_MEDIA_SUCCESS);
  sim::RawPage raw;
  // Page 32 is the first page of block 1. A raw page is longer than its data, so just its first
  // 512 bytes are compared.
  rig.flash().peekPage(1 * 32, raw);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 512, prepared.files[0].buffer.data()));
  EXPECT_EQ(rig.state.blockStatus[4], BLOCK_FREE);
  expectVersionsMatch(rig, images);

  ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  // Drops what the full update reported, so the checks below see the quick update alone.
  rig.host.phases.clear();
  rig.host.percentages.clear();
  ASSERT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.host.phases,
            (std::vector<PhaseCall>{
                {PHASE_FIRMWARE, 0}, {PHASE_FIRMWARE, 100}, {PHASE_SYSTEM_MARKERS, 0}, {PHASE_SYSTEM_MARKERS, 100}}));
  // Each file moves the percentage within its own band: 'P' (boot copy and
  // reserved copy) 10 to 20, the files tagged 0 to 3 from 30, 50, 70, 90.
  std::vector<int> bands;
  for (double p : rig.host.percentages) {
    EXPECT_GE(p, 10.0);
    EXPECT_LE(p, 100.0);
    // Dividing by 20 numbers the bands: 10 gives 0, 30 gives 1 and 90 gives 4. A band is added
    // when it differs from the last one, so a percentage that fell back to an earlier band would
    // show up as an extra entry. Exactly 100 would give 5 and fail the comparison.
    const int band = static_cast<int>(p) / 20;
    if (bands.empty() || bands.back() != band) bands.push_back(band);
  }
  EXPECT_EQ(bands, (std::vector<int>{0, 1, 2, 3, 4}));
  // The reserved blocks above the last file carry its markers and 0xFF data.
  const sim::FlashInspector inspect(rig.flash());
  // Page 1 is the second of a block's two marker pages; its field holds 'M' and the tag of the
  // file, here 3 for the last one.
  EXPECT_EQ(inspect.page((kBlocks - 1) * 32 + 1).field, (std::array<std::uint8_t, 2>{'M', 3}));
  expectVersionsMatch(rig, images);
  // Zero means that each lock taken during the updates was given back.
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(FirmwareProgramTest, ABlockThatDoesNotVerifyIsRetired) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  updated(rig, images);
  // The reserved copy of the 'P' file goes to the first reserved block, so this is the block it
  // must give up.
  const DWORD first = rig.state.firstReservedBlock;
  (void)rig.flash().mismatchBlock(first);
  ASSERT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.state.blockStatus[first], BLOCK_BAD);
  EXPECT_EQ(rig.state.blockStatus[first + 1], BLOCK_SYSTEM) << "the 'P' copy moved on";
  // The fault is lifted before the flash is inspected, so the pages show what the update left
  // there.
  rig.flash().clearFaults();
  const sim::FlashInspector inspect(rig.flash());
  // Both marker pages are invalidated, so the retired block no longer shows the markers of the
  // file that moved on.
  EXPECT_EQ(inspect.page(first * 32).form, sim::PageForm::Invalidated);
  EXPECT_EQ(inspect.page(first * 32 + 1).form, sim::PageForm::Invalidated);
  EXPECT_EQ(inspect.page((first + 1) * 32).field, (std::array<std::uint8_t, 2>{'V', 'Q'}));
  // This scan finds 62 usable reserved blocks where the configured size asks for 63, so the
  // version query reports a differing area although the update itself succeeded.
  ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  _BinaryFilesInformation read = files;
  EXPECT_EQ(GetFirmwareVersion(rig.media(), types, 0, &read), PROGRAM_MEDIA_RESERVED_AREA_DIFFERS)
      << "one reserved block fewer than configured";
}

TEST_F(FirmwareProgramTest, RunningOutOfSystemBlocksFails) {
  // Five files of one block each leave a single spare block.
  SetReservedKilobytes(6 * 16);  // 6 blocks for five one-block files
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  updated(rig, images);
  (void)rig.flash().mismatchBlock(kBlocks - 2);
  (void)rig.flash().mismatchBlock(kBlocks - 1);
  // The first four files fill the blocks up to kBlocks - 3. The fifth does not verify in kBlocks -
  // 2, moves to the spare kBlocks - 1, fails there too and has no block left.
  EXPECT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_WRITE_FAILED);
  EXPECT_EQ(rig.state.blockStatus[kBlocks - 1], BLOCK_BAD);
  // The failing path must release its locks as well.
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(FirmwareProgramTest, BlockWritesCarryBothMarkerPages) {
  struct {
    // Sizes on either side of a page or block limit. 512 bytes fill one page, yet two are written
    // because a used block gets both marker pages. 32 * 512 + 1 bytes fill one block of 32 pages
    // and leave a single byte, which again costs two pages in the next block.
    ULONGLONG size;
    std::vector<DWORD> pagesWritten;  // per block used
  } const cases[] = {{513, {2}}, {512, {2}}, {32 * 512 + 1, {32, 2}}, {32 * 512 + 1024, {32, 2}}, {64 * 512, {32, 32}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SetReservedKilobytes(1000);
    // A new player for each case, so pages programmed by the case before are not counted.
    Rig rig(PlayerOf(kType));
    ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
    // Gives the writer a run of blocks with the status it is asked to use, more than the two that
    // the largest case needs.
    for (DWORD b = 200; b < 210; ++b) rig.state.blockStatus[b] = BLOCK_SYSTEM;
    PreparedImage image;
    // Two full blocks, enough for the largest size, 64 * 512 = 32,768 bytes.
    image.buffer = PageBuffer(2 * 16384);
    image.size = c.size;
    DWORD position = 200;
    ASSERT_TRUE(WriteImageBlocks(rig.media(), image, BLOCK_SYSTEM, position, files));
    // The position is moved past the blocks that were used, so a following image can start there.
    EXPECT_EQ(position, 200 + c.pagesWritten.size());
    for (std::size_t i = 0; i < c.pagesWritten.size(); ++i) {
      const DWORD block = 200 + static_cast<DWORD>(i);
      DWORD written = 0;
      // Counts a page once however often it was programmed.
      for (DWORD p = 0; p < 32; ++p) written += rig.flash().programCount(block * 32 + p) != 0;
      EXPECT_EQ(written, c.pagesWritten[i]) << "block " << block;
    }
  }
}

TEST_F(FirmwareProgramTest, RawImagesTakeFiveHundredTenBytesASector) {
  Bytes raw(1020);
  // The values run from 1 to 251, so no source byte can be mistaken for the zeros that fill up a
  // sector.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i % 251 + 1);
  _BinaryFilesInformation one = files;
  one.fileCount = 1;
  one.formatType[0] = FORMAT_RAW_IMAGE;
  UCHAR* images[1] = {raw.data()};
  ULONG sizes[1] = {1020};
  PreparedImages prepared;
  // A raw image needs no prefix, so both prefix arrays may be null. The 1020 bytes make two
  // sectors of 510, each filled up to 512, hence the size of 1024.
  ASSERT_EQ(PrepareImages(kType, images, sizes, nullptr, nullptr, one, prepared), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(prepared.files[0].size, 1024u);
  const BYTE* p = prepared.files[0].buffer.data();
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 510, p));
  EXPECT_EQ(p[510], 0);
  EXPECT_EQ(p[511], 0);
  EXPECT_TRUE(std::equal(raw.begin() + 510, raw.end(), p + 512));
  EXPECT_EQ(p[1022], 0);
  EXPECT_EQ(p[1023], 0);
}

TEST_F(FirmwareProgramTest, SRecordImagesBecomePackedStreams) {
  ImageFiles images = BuiltInImages(30);
  PreparedImages prepared;
  ASSERT_EQ(PrepareImages(kType, images.images.data(), images.sizes.data(), images.prefixPointers.data(),
                          images.prefixSizes.data(), files, prepared),
            PROGRAM_MEDIA_SUCCESS);
  // Header, then prefix (swapped), one section of 30 bytes and the end
  // marker, all shifted by a bit.
  EXPECT_EQ(prepared.files[0].size, 9u + 6 + 6 + 30 + 6);
  // The prefix with the outer bytes of each word already exchanged: 01 02 03 and 10 20 00 before
  // the swap.
  Bytes body = {0x03, 0x02, 0x01, 0x00, 0x20, 0x10};
  std::size_t length = 0;
  Bytes stream(64);
  const std::string_view text(reinterpret_cast<const char*>(images.contents[0].data()), images.contents[0].size());
  ASSERT_TRUE(ParseSRecords(text, stream, length));
  body.insert(body.end(), stream.begin(), stream.begin() + length);
  // The end marker has to be in place before the header is added, because the header's sum and the
  // one-bit shift take in the whole body.
  body.insert(body.end(), std::begin(END_MARKER), std::end(END_MARKER));
  // The length passed in is that of the body; the buffer grows by nine bytes first, or
  // AddBootHeader would refuse it.
  length = body.size();
  body.resize(length + 9);
  ASSERT_TRUE(AddBootHeader(body, length));
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + length, prepared.files[0].buffer.data()));
  EXPECT_EQ(prepared.files[0].first[0], 1);
  EXPECT_EQ(prepared.files[0].second[1], 0x8B);
}

// One change to the file table or the images of a player that was updated correctly, and the
// status the quick update must then give.
struct PrepareCase {
  const char* name;
  std::function<void(_BinaryFilesInformation&, ImageFiles&)> change;
  PROGRAM_MEDIA_STATUS result;
};

TEST_F(FirmwareProgramTest, QuickUpdateRefusals) {
  const PrepareCase cases[] = {
      {"a prefix of 4 bytes",
       [](auto&, ImageFiles& i) {
         // Four bytes are no whole number of three-byte words, so the prefix cannot be swapped.
         i.prefixes[1] = {1, 2, 3, 4};
       },
       PROGRAM_MEDIA_IMAGE_ERROR},
      {"a bad record", [](auto&, ImageFiles& i) { i.contents[2][12] ^= 1; }, PROGRAM_MEDIA_IMAGE_ERROR},
      {"no files", [](_BinaryFilesInformation& f, auto&) { f.fileCount = 0; }, PROGRAM_MEDIA_IMAGE_ERROR},
      {"thirteen files", [](_BinaryFilesInformation& f, auto&) { f.fileCount = 13; }, PROGRAM_MEDIA_IMAGE_ERROR},
      {"unknown format type", [](_BinaryFilesInformation& f, auto&) { f.formatType[2] = 7; },
       PROGRAM_MEDIA_IMAGE_ERROR},
      {"a tag of the table's own", [](_BinaryFilesInformation& f, auto&) { f.fileTag[1] = 0xFC; },
       PROGRAM_MEDIA_IMAGE_ERROR},
      {"no boot manager", [](_BinaryFilesInformation& f, auto&) { f.bootManagerFileNumber = 6; },
       PROGRAM_MEDIA_IMAGE_ERROR},
      {"reserved area laid out for another size", [](auto&, auto&) { SetReservedKilobytes(512); },
       PROGRAM_MEDIA_RESERVED_AREA_DIFFERS},
      {"images that fill the reserved area", [](auto&, ImageFiles& i) { i.contents[3].resize(1000 * 1024); },
       PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
      {"a boot manager larger than the boot area",
       [](auto&, ImageFiles& i) {
         const WORD v[4] = {1, 2, 3, 4};
         i.contents[0] = SRecordText(60000, 9, v);
       },
       PROGRAM_MEDIA_IMAGES_DO_NOT_FIT},
  };
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because one of them changes the reserved size to 512 KB.
    SetReservedKilobytes(1000);
    Rig rig(PlayerOf(kType));
    ImageFiles images = BuiltInImages(3000);
    // The player and its images are good up to this point, so the change that follows is the one
    // reason for a refusal.
    updated(rig, images);
    c.change(files, images);
    // The changes replace or resize the contents, so the pointers and sizes handed to the update
    // must be taken again afterwards.
    images.bind();
    const auto before = rig.flash().counters();
    EXPECT_EQ(quickUpdate(rig, images), c.result);
    // Equal counters show that the refusal comes before the first erase or write, which leaves the
    // working firmware in place.
    EXPECT_EQ(rig.flash().counters().erases, before.erases);
    EXPECT_EQ(rig.flash().counters().programs, before.programs);
    EXPECT_EQ(rig.host.lockDepth, 0);
    // The table is a member shared by the cases; without this the next case would inherit the
    // change.
    files = BuiltInFiles();
  }
}

TEST_F(FirmwareProgramTest, RowAndScanRefusals) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  EXPECT_EQ(quickUpdate(rig, images, 1), PROGRAM_MEDIA_WRONG_MEDIA);
  EXPECT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_NO_ANSWER) << "no scan";
  ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  // With a valid scan in place, a player that does not give its device version still stops both
  // the update and the version query.
  rig.host.deviceVersionAnswers = false;
  EXPECT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_NO_ANSWER);
  _BinaryFilesInformation read = files;
  EXPECT_EQ(GetFirmwareVersion(rig.media(), types, 0, &read), PROGRAM_MEDIA_NO_ANSWER);
  rig.host.deviceVersionAnswers = true;
  EXPECT_EQ(GetFirmwareVersion(rig.media(), types, 0, &read), PROGRAM_MEDIA_RESERVED_AREA_DIFFERS) << "never laid out";
  EXPECT_EQ(GetFirmwareVersion(rig.media(), types, 1, &read), PROGRAM_MEDIA_RESERVED_AREA_DIFFERS);
  // A type that the library does not know is reported as wrong media, while the missing row 1
  // above gives a differing reserved area.
  ULONG unknown[1] = {36};
  EXPECT_EQ(GetFirmwareVersion(rig.media(), unknown, 0, &read), PROGRAM_MEDIA_WRONG_MEDIA);
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(FirmwareProgramTest, OutOfMemory) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  updated(rig, images);
  // The first allocation succeeds and the second fails, so the update has to back out with memory
  // already in hand.
  m().faults().arm("VirtualAlloc", {.failNth = 2});
  EXPECT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_OUT_OF_MEMORY);
  m().faults().disarmAll();
  EXPECT_EQ(rig.host.lockDepth, 0);
}

TEST_F(FirmwareProgramTest, WithoutFileDataTheUsersVolumeStays) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  updated(rig, images);
  // Puts a user's volume on the player, so there is something below the reserved area to lose.
  ASSERT_EQ(QuickFormatVqmp(rig.media(), types, 0, 1, nullptr), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(scan(rig), PROGRAM_MEDIA_SUCCESS);
  // Empty contents and a new bind hand over files without data while the table still lists them.
  for (Bytes& contents : images.contents) contents.clear();
  images.bind();
  std::vector<std::uint32_t> erasesBefore(kBlocks);
  // Counts are kept per block, because the update may erase within the reserved area and a total
  // would not show where.
  for (DWORD b = 0; b < kBlocks; ++b) erasesBefore[b] = rig.flash().eraseCount(b);
  ASSERT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
  for (DWORD b = 0; b < rig.state.firstReservedBlock; ++b)
    ASSERT_EQ(rig.flash().eraseCount(b), erasesBefore[b]) << "block " << b << " below the reserved area";
  sim::LogicalMap map(rig.flash());
  // Logical block 0 still has a physical block, so the volume can be found after the update.
  EXPECT_TRUE(map.physicalOf(0).has_value());
}

TEST_F(FirmwareProgramTest, AReservedBlockThatDoesNotEraseGetsNoMarkers) {
  Rig rig(PlayerOf(kType));
  ImageFiles images = BuiltInImages(3000);
  updated(rig, images);
  // The last block lies above the files, where the update writes just markers; the failure
  // therefore costs no file and the update succeeds.
  rig.flash().failErase(kBlocks - 1);
  // The earlier update has already programmed this page, so the count is compared with its old
  // value and not with zero.
  const std::uint32_t programs = rig.flash().programCount((kBlocks - 1) * 32 + 1);
  ASSERT_EQ(quickUpdate(rig, images), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(rig.state.blockStatus[kBlocks - 1], BLOCK_BAD);
  EXPECT_EQ(rig.flash().programCount((kBlocks - 1) * 32 + 1), programs);
}

TEST_F(FirmwareProgramTest, FileVersionsSkipFilesWithoutData) {
  ImageFiles images = BuiltInImages(300);
  images.contents[1].clear();
  images.bind();
  _BinaryFilesInformation read = files;
  // A value that no image supplies: it survives if the file without data is skipped, and would be
  // lost if its version were cleared.
  read.fileVersionD[1][0] = 0x1234;
  ASSERT_EQ(GetFileVersion(images.images.data(), images.sizes.data(), &read), PROGRAM_MEDIA_SUCCESS);
  EXPECT_EQ(read.fileVersionD[1][0], 0x1234);
  EXPECT_EQ(read.fileVersionD[3][0], 4) << "the raw image's trailer";
  read.formatType[2] = 5;
  EXPECT_EQ(GetFileVersion(images.images.data(), images.sizes.data(), &read), PROGRAM_MEDIA_IMAGE_ERROR);
  // Starts from the good table again, so the format type changed above cannot cause this refusal.
  read = files;
  read.fileCount = 0;
  EXPECT_EQ(GetFileVersion(images.images.data(), images.sizes.data(), &read), PROGRAM_MEDIA_IMAGE_ERROR);
  read = files;
  Bytes& text = images.contents[4];
  text[text.size() - 3] ^= 1;  // the S9 record's last checksum digit
  EXPECT_EQ(GetFileVersion(images.images.data(), images.sizes.data(), &read), PROGRAM_MEDIA_IMAGE_ERROR);
}

}  // namespace
