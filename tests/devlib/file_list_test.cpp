/*
 * Checks the limits of a file table that starts zeroed except for its count. A count above 12
 * makes the count, index and tag lookups fail, file numbers run from 1 while indexes run from 0,
 * and text reads stop at the 260 bytes of their own field.
 */
#include "devlib/file_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using namespace vqmp3;

std::unique_ptr<_BinaryFilesInformation> List(ULONG count) {
  auto files = std::make_unique<_BinaryFilesInformation>();
  std::memset(files.get(), 0, sizeof *files);
  files->fileCount = count;
  return files;
}

TEST(FileList, CountAbove12IsNotValid) {
  EXPECT_EQ(FileCount(*List(0)), 0u);
  EXPECT_EQ(FileCount(*List(12)), 12u);
  EXPECT_FALSE(FileCount(*List(13)));
  EXPECT_FALSE(FileCount(*List(0xFFFFFFFF)));
}

TEST(FileList, FileNumbersOutside1ToCountAreNoSuchFile) {
  auto files = List(3);
  EXPECT_FALSE(FileIndex(*files, 0));
  EXPECT_EQ(FileIndex(*files, 1), 0u);
  EXPECT_EQ(FileIndex(*files, 3), 2u);
  EXPECT_FALSE(FileIndex(*files, 4));
  EXPECT_FALSE(FileIndex(*files, 0xFFFFFFFF));
  EXPECT_FALSE(FileIndex(*List(13), 1));
}

TEST(FileList, NamesAreReadWithinTheir260Bytes) {
  auto files = List(2);
  std::strcpy(files->fileName[0], "player.hex");
  std::memset(files->fileName[1], 'x', 260);  // no terminator: runs into the next name
  std::strcpy(files->fileName[2], "next");
  std::memset(files->fileDescription[11], 'd', 260);
  // Made non-zero so that a read running past byte 260 of description 11 would return a longer
  // string.
  files->bootManagerFileNumber = 0x41414141;  // what follows the last description
  EXPECT_EQ(FileName(*files, 0), "player.hex");
  EXPECT_EQ(FileName(*files, 1), std::string(260, 'x'));
  EXPECT_EQ(FileDescription(*files, 11), std::string(260, 'd'));
  EXPECT_EQ(FileName(*files, 12), "");
}

TEST(FileList, TagsAreLookedUpAmongTheFirstFileCountOnly) {
  auto files = List(2);
  files->fileTag[0] = 'P';
  // A zero tag matches here because entry 1 lies inside the count of 2, not because unused entries
  // are zero.
  files->fileTag[1] = 0;
  files->fileTag[2] = 1;
  EXPECT_TRUE(HasFileTag(*files, 'P'));
  EXPECT_TRUE(HasFileTag(*files, 0));
  EXPECT_FALSE(HasFileTag(*files, 1));
  // An invalid count is not cut down to 12: even 'P' in entry 0 is no longer found.
  files->fileCount = 13;
  EXPECT_FALSE(HasFileTag(*files, 'P'));
}

}  // namespace
