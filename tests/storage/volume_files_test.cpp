// Files on the player's drive through the Win32 file calls: a FAT volume made
// by mkfs.fat on a SCSI target in memory, the calls on "E:\...", then the
// image checked by fsck.fat and read with mtools, and the other way round.
#include <windows.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storage/disk_class.h"
#include "tests/e2e/fat_check.h"
#include "tests/storage/memory_target.h"
#include "tests/support/machine_fixture.h"

namespace storage_test {
namespace {

using machine::OsVersion;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

// One volume layout to test. The name ends up in the test's name, so it must be made of characters
// gtest accepts there.
struct Format {
  const char* name;
  int fatBits;
  // Counted in 512-byte sectors; attach() halves it because mkfs.fat takes 1 KB blocks, so 4096
  // becomes 2048.
  DWORD sectors;
  const char* options;  // more mkfs.fat options
};

const Format kFat12{"Fat12", 12, 4096, ""};     // 2 MB, 2 KB clusters
// Four sectors of 512 bytes make a 2 KB cluster. The cluster arithmetic in the tests counts on
// both formats having that size.
const Format kFat16{"Fat16", 16, 32768, "-s 4"};  // 16 MB, 2 KB clusters

// Keeps spaces and backslashes from the shell. The text must not hold a single quote itself.
std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// The volume exists twice: as the image file the tools work on, and as the target's memory the
// Win32 calls work on. attach() copies the file into memory once. From then on memory is the
// master copy, saved to the file before each tool runs.
class VolumeFiles : public testing_support::MachineTest {
 protected:
  explicit VolumeFiles(OsVersion os = OsVersion::WinXP) : MachineTest(machine::Machine::Options{0, os, false}) {}

  void SetUp() override {
    MachineTest::SetUp();
    // The skip returns before image_ is set, which is why TearDown() checks for an empty path.
    if (auto missing = e2e::MissingFatTools(); !missing.empty()) GTEST_SKIP() << missing;
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name holds a slash, as in ".../Fat12", which would otherwise be taken
    // for a folder. The process id in the path keeps parallel runs apart.
    std::replace(test.begin(), test.end(), '/', '_');
    image_ = (std::filesystem::temp_directory_path() / ("rqm-vfs-" + std::to_string(::getpid()) + "-" + test + ".img"))
                 .string();
  }
  void TearDown() override {
    if (!image_.empty()) std::filesystem::remove(image_);
    MachineTest::TearDown();
  }

  // Makes the image, lets `prepare` work on it with mtools, and attaches
  // it as E:.
  void attach(const Format& f, const std::string& extra = "", const std::function<void()>& prepare = {}) {
    // With -C mkfs.fat creates the file itself and refuses one that exists, so a leftover must go
    // first.
    std::filesystem::remove(image_);
    auto made = e2e::RunTool("mkfs.fat -C -F " + std::to_string(f.fatBits) + " " + f.options + " " + extra +
                             " -n PLAYER " + shellQuoted(image_) + " " + std::to_string(f.sectors / 2));
    ASSERT_EQ(made.code, 0) << made.output;
    // This has to run before target_ is made: mtools() would otherwise save the target's blank
    // memory over the new volume. What it writes gets into memory through loadImage() below.
    if (prepare) prepare();
    target_ = std::make_shared<MemoryTarget>(f.sectors);
    loadImage();
    // Attaching comes last, so the disk class finds a formatted medium from its first look.
    ASSERT_NE(storage::DiskClass::of(m()).attach(target_), nullptr);
  }
  void loadImage() {
    std::ifstream in(image_, std::ios::binary);
    in.read(reinterpret_cast<char*>(target_->media().data()), static_cast<std::streamsize>(target_->media().size()));
  }
  void saveImage() {
    std::ofstream out(image_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(target_->media().data()), static_cast<std::streamsize>(target_->media().size()));
  }
  // Runs an mtools command on the image as it is now ("::" names its root).
  e2e::ToolRun mtools(const std::string& command) {
    // Before attach() there is no target and the command works on the file alone. Afterwards the
    // file is only a copy: changes a command makes to it do not reach E: and are lost at the next
    // save.
    if (target_) saveImage();
    // The empty input keeps a tool that asks a question from waiting for ever, and the variable
    // turns off mtools' own checks of the disk's geometry.
    return e2e::RunTool("MTOOLS_SKIP_CHECK=1 " + command + " </dev/null");
  }
  std::string fsckFindings() {
    // An empty result means a consistent volume. -n makes fsck.fat report without repairing, and a
    // nonzero exit code is added to the text, so a failure shows even when no finding was
    // recognised.
    saveImage();
    auto run = e2e::RunTool("fsck.fat -n " + shellQuoted(image_));
    return e2e::FsckFindings(run.output) + (run.code == 0 ? "" : "exit " + std::to_string(run.code));
  }
  std::string img() const { return "-i " + shellQuoted(image_); }

  // The default share of 0 makes the open exclusive: another open of the same file is refused
  // until the handle is closed.
  static HANDLE open(const char* name, DWORD access, DWORD disposition, DWORD share = 0) {
    return CreateFileA(name, access, share, nullptr, disposition, 0, nullptr);
  }
  static bool put(const char* name, const std::string& data) {
    HANDLE h = open(name, GENERIC_WRITE, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) && done == data.size();
    // CloseHandle stands first so that it runs even when the write failed. The result is true only
    // if every byte was written and the close worked. Empty data leaves an empty file.
    return CloseHandle(h) && ok;
  }
  static std::string get(const char* name) {
    HANDLE h = open(name, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    // The error goes into the returned text, so a failed comparison shows the code instead of just
    // a mismatch.
    if (h == INVALID_HANDLE_VALUE) return "(cannot open: " + std::to_string(GetLastError()) + ")";
    std::string data(GetFileSize(h, nullptr), '\0');
    DWORD done = 0;
    if (!ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) data = "(read failed)";
    data.resize(done);
    CloseHandle(h);
    return data;
  }
  // Names a search finds, in its order.
  static std::vector<std::string> found(const char* pattern, bool shortNames = false) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    // A search that finds nothing gives one entry with the error code in brackets, for example
    // "(2)", so it cannot pass for an empty list.
    if (h == INVALID_HANDLE_VALUE) return {"(" + std::to_string(GetLastError()) + ")"};
    // FindFirstFileA has already filled in the first match, so it is stored before the next is
    // asked for.
    do names.push_back(shortNames ? d.cAlternateFileName : d.cFileName);
    while (FindNextFileA(h, &d));
    // Checked before FindClose, which could change the last error. Another code would mean that
    // the search broke off early.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(h);
    return names;
  }
  static DWORD freeClusters() {
    DWORD spc = 0, bps = 0, free = 0, total = 0;
    // On a FAT volume the free count is in clusters, 2 KB each in both formats.
    EXPECT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
    return free;
  }
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The step of 7 runs through all 26 letters, and i / 511 shifts the sequence so that
    // neighbouring sectors differ and a swapped or repeated one shows. Byte 511 is 'q': (3577 + 1)
    // % 26 = 16. Without the shift it would be 'p'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 511) % 26);
    return s;
  }

  std::string image_;
  // Null until attach() has made the image; mtools() uses that to know which copy is current.
  std::shared_ptr<MemoryTarget> target_;
};

// Runs each of its tests once per volume layout; GetParam() gives the layout to attach().
class VolumeFilesOnEachFat : public VolumeFiles, public testing::WithParamInterface<Format> {};

TEST_P(VolumeFilesOnEachFat, LongNamesInTheRootAndAFolderReadBackWithMtools) {
  attach(GetParam());
  const std::string song = pattern(5000);  // three clusters
  ASSERT_TRUE(CreateDirectoryA("E:\\Music Folder", nullptr));
  ASSERT_TRUE(put("E:\\Music Folder\\A long song name.mp3", song));
  ASSERT_TRUE(put("E:\\readme.txt", "hello"));
  ASSERT_TRUE(put("E:\\SETTINGS.DAT", "s"));

  // The names come in the order they were made. The extra parentheses keep the macro from
  // splitting the list at its commas.
  EXPECT_EQ(found("E:\\*"), (std::vector<std::string>{"Music Folder", "readme.txt", "SETTINGS.DAT"}));
  EXPECT_EQ(found("E:\\Music Folder\\*.mp3"), std::vector<std::string>{"A long song name.mp3"});
  // "." and ".." come first and have no alternate name, hence the two empty strings. The short
  // name drops the spaces, takes six letters in capitals and adds "~1".
  EXPECT_EQ(found("E:\\music folder\\*", true), (std::vector<std::string>{"", "", "ALONGS~1.MP3"}));
  // Both parts of the path are short names, one of them in lower case, and must lead to the same
  // data.
  EXPECT_EQ(get("E:\\MUSICF~1\\alongs~1.mp3"), song);

  EXPECT_EQ(fsckFindings(), "");
  auto typed = mtools("mtype " + img() + " '::/Music Folder/A long song name.mp3'");
  EXPECT_EQ(typed.output, song);
  auto listed = mtools("mdir -b " + img() + " ::/");
  EXPECT_NE(listed.output.find("::/Music Folder/"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("::/readme.txt"), std::string::npos) << listed.output;

  // The file goes before its folder, since a folder with entries cannot be removed.
  ASSERT_TRUE(DeleteFileA("E:\\Music Folder\\A long song name.mp3"));
  ASSERT_TRUE(RemoveDirectoryA("E:\\Music Folder"));
  ASSERT_TRUE(SetFileAttributesA("E:\\settings.dat", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA("E:\\settings.dat"));
  EXPECT_EQ(found("E:\\*"), std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(fsckFindings(), "");
  // An exact match: a stale long-name entry or a folder left behind would add a line.
  EXPECT_EQ(mtools("mdir -b " + img() + " ::/").output, "::/readme.txt\n");
}

TEST_P(VolumeFilesOnEachFat, FilesWrittenByMtoolsReadBackThroughTheCalls) {
  const std::string host = image_ + ".src";
  const std::string data = pattern(12345);
  // The temporary stream is closed at the end of this statement, so the data is on disk before
  // mcopy reads it.
  std::ofstream(host, std::ios::binary) << data;
  // Runs before the volume is attached, straight on the image file. A failed ASSERT inside leaves
  // only this function, and attach() carries on.
  attach(GetParam(), "", [&] {
    ASSERT_EQ(mtools("mmd " + img() + " '::/Albums' '::/Albums/Second one'").code, 0);
    auto copied = mtools("mcopy " + img() + " " + shellQuoted(host) + " '::/Albums/Second one/Track Number 01.mp3'");
    ASSERT_EQ(copied.code, 0) << copied.output;
    ASSERT_EQ(mtools("mcopy " + img() + " " + shellQuoted(host) + " ::/SHORT.MP3").code, 0);
  });
  std::filesystem::remove(host);
  EXPECT_EQ(found("E:\\Albums\\Second one\\*.MP3"), std::vector<std::string>{"Track Number 01.mp3"});
  EXPECT_EQ(get("E:\\albums\\second one\\track number 01.mp3"), data);
  EXPECT_EQ(get("E:\\short.mp3"), data);
  // The exact value also shows that no archive bit was added to the folder.
  EXPECT_EQ(GetFileAttributesA("E:\\Albums"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // And changed here, read there.
  HANDLE h = open("E:\\Albums\\Second one\\Track Number 01.mp3", kRW, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
  // The file is cut at the file pointer. Of its seven clusters (12345 bytes) one is enough for 100
  // bytes, and the fsck run below would report the others if they stayed in the chain or were
  // lost.
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(mtools("mtype " + img() + " '::/Albums/Second one/Track Number 01.mp3'").output, data.substr(0, 100));
  EXPECT_EQ(fsckFindings(), "");
}

TEST_P(VolumeFilesOnEachFat, AFileOfManyClustersIsWrittenInChunksAndItsClustersComeBack) {
  attach(GetParam());
  // Taken before the file exists, so both the cost of writing it and the full return after the
  // delete can be measured.
  const DWORD before = freeClusters();
  const std::string data = pattern(300 * 1024 + 17);
  HANDLE h = open("E:\\big file.bin", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 307217 bytes make thirty writes of 10240 bytes, five clusters each, and a last one of 17 bytes
  // that starts a new cluster.
  for (std::size_t at = 0; at < data.size(); at += 10240) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(10240, data.size() - at)), done = 0;
    ASSERT_TRUE(WriteFile(h, data.data() + at, n, &done, nullptr));
    ASSERT_EQ(done, n);
  }
  EXPECT_EQ(GetFileSize(h, nullptr), data.size());
  ASSERT_TRUE(CloseHandle(h));
  // Rounded up: 150 full clusters hold 307200 bytes and the last 17 need one more, 151. The root
  // folder has a fixed size, so the file's entry costs no cluster.
  EXPECT_EQ(before - freeClusters(), (data.size() + 2047) / 2048);

  h = open("E:\\big file.bin", GENERIC_READ, OPEN_EXISTING);
  char middle[3000];
  DWORD done = 0;
  // Offset 150000 lies inside a cluster, and the 3000 bytes run over the boundary at 151552, so
  // the read must follow the chain to the next cluster.
  ASSERT_EQ(SetFilePointer(h, 150000, nullptr, FILE_BEGIN), 150000u);
  ASSERT_TRUE(ReadFile(h, middle, sizeof middle, &done, nullptr));
  EXPECT_EQ(std::string(middle, done), data.substr(150000, sizeof middle));
  ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), data.size());
  ASSERT_TRUE(ReadFile(h, middle, sizeof middle, &done, nullptr));
  EXPECT_EQ(done, 0u);  // at the end: no error
  CloseHandle(h);
  EXPECT_EQ(mtools("mtype " + img() + " '::/big file.bin'").output, data);
  EXPECT_EQ(fsckFindings(), "");

  // The handle was opened without sharing, so the delete works only because it has been closed
  // above.
  ASSERT_TRUE(DeleteFileA("E:\\big file.bin"));
  EXPECT_EQ(freeClusters(), before);
}

TEST_P(VolumeFilesOnEachFat, NestedFoldersGrowAndAreRemovedInnermostFirst) {
  attach(GetParam());
  ASSERT_TRUE(CreateDirectoryA("E:\\One", nullptr));
  ASSERT_TRUE(CreateDirectoryA("E:\\One\\Two", nullptr));
  ASSERT_TRUE(CreateDirectoryA("E:\\One\\Two\\Three", nullptr));
  // More entries than one cluster of the folder holds.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(put(("E:\\One\\Two\\Song number " + std::to_string(i) + ".mp3").c_str(), std::to_string(i))) << i;
  // The question mark stands for exactly one character here: 30 to 39 match, while plain 3 does
  // not.
  EXPECT_EQ(found("E:\\One\\Two\\Song number 3?.mp3").size(), 10u);
  // Each song takes three entries, two for the long name and one for the short, so the last lies
  // past the 64 entries of the folder's first cluster.
  EXPECT_EQ(get("E:\\One\\Two\\Song number 39.mp3"), "39");
  EXPECT_EQ(found("E:\\One\\*"), (std::vector<std::string>{".", "..", "Two"}));
  EXPECT_EQ(fsckFindings(), "");
  auto listed = mtools("mdir -b " + img() + " '::/One/Two'");
  EXPECT_NE(listed.output.find("::/One/Two/Song number 39.mp3"), std::string::npos) << listed.output;

  SetLastError(0xdeadbeef);
  // The refusal must come while the songs and "Three" are still inside. It must also leave the
  // folder whole, as the deletes below go through it.
  EXPECT_FALSE(RemoveDirectoryA("E:\\One\\Two"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(DeleteFileA(("E:\\One\\Two\\Song number " + std::to_string(i) + ".mp3").c_str()));
  ASSERT_TRUE(RemoveDirectoryA("E:\\One\\Two\\Three"));
  ASSERT_TRUE(RemoveDirectoryA("E:\\One\\Two"));
  ASSERT_TRUE(RemoveDirectoryA("E:\\One"));
  SetLastError(0xdeadbeef);
  // A null result pointer is refused as well; only the return value is checked here.
  EXPECT_EQ(FindFirstFileA("E:\\*", nullptr), INVALID_HANDLE_VALUE);
  WIN32_FIND_DATAA d;
  // The root has no "." or ".." entries and the volume label is not listed, so an emptied root
  // finds nothing at all.
  EXPECT_EQ(FindFirstFileA("E:\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(fsckFindings(), "");
}

TEST_P(VolumeFilesOnEachFat, RenamesMoveEntriesBetweenFolders) {
  attach(GetParam());
  ASSERT_TRUE(CreateDirectoryA("E:\\From", nullptr));
  ASSERT_TRUE(CreateDirectoryA("E:\\To", nullptr));
  ASSERT_TRUE(put("E:\\From\\song.mp3", "tune"));
  ASSERT_TRUE(MoveFileA("E:\\From\\song.mp3", "E:\\To\\Renamed song.mp3"));
  ASSERT_TRUE(MoveFileA("E:\\From", "E:\\To\\Inner"));
  // Only the case changes. The new name matches the file's own entry, which must not be refused as
  // already existing.
  ASSERT_TRUE(MoveFileA("E:\\To\\Renamed song.mp3", "E:\\To\\RENAMED SONG.mp3"));
  // The song now comes last although it was moved in before "Inner", so the order of the entries
  // is not kept by the second rename.
  EXPECT_EQ(found("E:\\To\\*"), (std::vector<std::string>{".", "..", "Inner", "RENAMED SONG.mp3"}));
  EXPECT_EQ(get("E:\\To\\renamed song.mp3"), "tune");
  EXPECT_EQ(fsckFindings(), "");  // the moved folder's ".." follows it
}

// The last argument names each run after its format, so a failure reads "Fat12" or "Fat16" instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Fats, VolumeFilesOnEachFat, testing::Values(kFat12, kFat16),
                         [](const testing::TestParamInfo<Format>& i) { return std::string(i.param.name); });

// A call that must fail: it returns false when refused, and error is the code it must leave
// behind.
struct ErrorCase {
  const char* name;
  std::function<BOOL()> call;
  DWORD error;
};

TEST_F(VolumeFiles, EachRefusalHasThePlatformsCode) {
  attach(kFat12);
  ASSERT_TRUE(CreateDirectoryA("E:\\Dir", nullptr));
  ASSERT_TRUE(put("E:\\Dir\\file.txt", "x"));
  ASSERT_TRUE(put("E:\\locked.txt", "x"));
  ASSERT_TRUE(SetFileAttributesA("E:\\locked.txt", FILE_ATTRIBUTE_READONLY));
  // Held open without sharing through the whole table; the sharing violations below depend on it.
  HANDLE held = open("E:\\Dir\\file.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Makes a delayed open for the table. It copies its arguments because it runs after this call
  // has returned. An open that wrongly succeeds is closed at once, so it cannot disturb later
  // cases.
  auto opens = [](const char* name, DWORD access, DWORD disposition, DWORD share = 0) {
    return [=] {
      HANDLE h = open(name, access, disposition, share);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return h != INVALID_HANDLE_VALUE;
    };
  };
  // Near neighbours have different codes: CREATE_NEW over a file gives ERROR_FILE_EXISTS, while
  // making a folder or moving onto a taken name gives ERROR_ALREADY_EXISTS. The CREATE_NEW case
  // also hits the held file, so the check for existence must come before the one for sharing.
  const ErrorCase cases[] = {
      {"missing file", opens("E:\\nothing.txt", GENERIC_READ, OPEN_EXISTING), ERROR_FILE_NOT_FOUND},
      {"missing folder", opens("E:\\No\\file.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_PATH_NOT_FOUND},
      {"file as folder", opens("E:\\locked.txt\\x", GENERIC_READ, OPEN_EXISTING), ERROR_PATH_NOT_FOUND},
      {"create new over a file", opens("E:\\Dir\\FILE.TXT", GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ),
       ERROR_FILE_EXISTS},
      {"a folder", opens("E:\\Dir", GENERIC_READ, OPEN_EXISTING), ERROR_ACCESS_DENIED},
      {"writing a read-only file", opens("E:\\locked.txt", GENERIC_WRITE, OPEN_EXISTING), ERROR_ACCESS_DENIED},
      {"not shared", opens("E:\\Dir\\file.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ), ERROR_SHARING_VIOLATION},
      {"wildcard", opens("E:\\a?b.txt", GENERIC_WRITE, CREATE_ALWAYS), ERROR_INVALID_NAME},
      {"delete an open file", [] { return DeleteFileA("E:\\Dir\\file.txt"); }, ERROR_SHARING_VIOLATION},
      {"delete a read-only file", [] { return DeleteFileA("E:\\locked.txt"); }, ERROR_ACCESS_DENIED},
      {"delete a folder", [] { return DeleteFileA("E:\\Dir"); }, ERROR_ACCESS_DENIED},
      {"delete nothing", [] { return DeleteFileA("E:\\settings.dat"); }, ERROR_FILE_NOT_FOUND},
      {"make an existing folder", [] { return CreateDirectoryA("E:\\DIR", nullptr); }, ERROR_ALREADY_EXISTS},
      {"remove a full folder", [] { return RemoveDirectoryA("E:\\Dir"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file as folder", [] { return RemoveDirectoryA("E:\\locked.txt"); }, ERROR_DIRECTORY},
      {"move onto a file", [] { return MoveFileA("E:\\locked.txt", "E:\\Dir\\file.txt"); }, ERROR_ALREADY_EXISTS},
      {"attributes of nothing", [] { return GetFileAttributesA("E:\\none") != INVALID_FILE_ATTRIBUTES; },
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a code left by the one before cannot pass for this one's.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  CloseHandle(held);
  // The refused calls must not have left half-made changes on the volume.
  EXPECT_EQ(fsckFindings(), "");
}

TEST_F(VolumeFiles, AFullDiskWritesNothingAndAFullRootTakesNoEntry) {
  attach(kFat12, "-r 16");  // a root folder of 16 entries
  HANDLE h = open("E:\\fill.bin", GENERIC_WRITE, CREATE_ALWAYS);
  // A chunk is 32 clusters. The loop below writes chunks until one no longer fits.
  const std::string chunk = pattern(64 * 1024);
  DWORD done = 0;
  while (WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &done, nullptr)) ASSERT_EQ(done, chunk.size());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  // The failing write must put down nothing, not the part that would have fitted. The file's size
  // is therefore still a whole number of chunks.
  EXPECT_EQ(done, 0u);
  const DWORD size = GetFileSize(h, nullptr);
  EXPECT_EQ(size % chunk.size(), 0u);
  CloseHandle(h);
  // Fewer than one chunk's 32 clusters are left, so the write really failed for lack of space.
  EXPECT_LT(freeClusters(), 32u);

  // The label takes one of the sixteen, "fill.bin" two (its long name keeps
  // the case), each short name one.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(put(("E:\\F" + std::to_string(i) + ".TXT").c_str(), "")) << i;
  // 1 + 2 + 13 entries fill all sixteen. The thirteen files are empty and need no cluster, so it
  // is the root that is full now; its code is the same as for a full disk.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(open("E:\\ONE.TXT", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CreateDirectoryA("E:\\D", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(fsckFindings(), "");
}

TEST_F(VolumeFiles, ALockedVolumeRefusesFilesAndAnOpenFileRefusesTheLock) {
  attach(kFat12);
  ASSERT_TRUE(put("E:\\song.mp3", "x"));
  HANDLE file = open("E:\\song.mp3", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE volume = CreateFileA("\\\\.\\E:", kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  SetLastError(0xdeadbeef);
  // The song is open, so the volume cannot be locked, even though that file is only being read.
  EXPECT_FALSE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // With the last file closed, the same request on the same volume handle succeeds.
  CloseHandle(file);
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  SetLastError(0xdeadbeef);
  // The lock belongs to the volume handle, so opens and deletes by path are refused with access
  // denied, not with a sharing error.
  EXPECT_EQ(open("E:\\song.mp3", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileA("E:\\song.mp3"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(volume);
  // After the unlock the file opens again with its data, so neither the lock nor the refused
  // delete changed it.
  EXPECT_EQ(get("E:\\song.mp3"), "x");
}

TEST_F(VolumeFiles, AWriteProtectedMediumRefusesChangesAndANewMediumEndsOldHandles) {
  attach(kFat12);
  ASSERT_TRUE(put("E:\\song.mp3", "tune"));
  // Stays open across the change of medium below. It shares reading so that get() can open the
  // same file meanwhile.
  HANDLE h = open("E:\\song.mp3", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
  target_->writeProtected = true;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(open("E:\\new.mp3", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CreateDirectoryA("E:\\Dir", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // Write protection stops changes only; reading still works.
  EXPECT_EQ(get("E:\\song.mp3"), "tune");

  // The target reports one unit attention, SCSI's way of saying that the medium may have changed.
  // The next call goes by path and must still succeed on the volume as found afresh.
  target_->unitAttentions = 1;
  EXPECT_EQ(GetFileAttributesA("E:\\song.mp3"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  char buffer[8];
  DWORD done = 0;
  SetLastError(0xdeadbeef);
  // The old handle belongs to the volume before the change. It must fail even though the file is
  // still there under the same name.
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
  CloseHandle(h);
}

}  // namespace
}  // namespace storage_test
