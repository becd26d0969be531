/*
 * Runs the simulated Win32 file functions against real host files and checks the result, the
 * last-error code and what is left on the host. The fixture maps drive C to one host folder as a
 * fixed disk and drive D to another as a read-only CD, after the base fixture has set up the
 * machine. Tests prepare and inspect files through host helpers, so the calls under test are not
 * used to check themselves. Many tests walk a table of cases and first set the last error to
 * 0xdeadbeef, which shows whether a call wrote its own code.
 */
#include "win32/files.h"
#include "win32/process.h"
#include "win32/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
// Leaves out FILE_SHARE_DELETE, so an open with it still blocks deletion.
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// C: is a fixed drive with a Windows folder, D: a CD; both live in a fresh
// host folder that goes away with the test.
class FilesTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The process id and the test name keep test programs running side by side out of each other's
    // folders; a folder left over under the same name is removed before the new one is made.
    root_ = fs::temp_directory_path() /
            ("rqm-files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "c" / "WINDOWS");
    fs::create_directories(root_ / "cd");
    win32::files::mapDrive('C', root_ / "c", DRIVE_FIXED);
    win32::files::mapDrive('D', root_ / "cd", DRIVE_CDROM, true);
  }
  void TearDown() override {
    MachineTest::TearDown();
    fs::remove_all(root_);
  }

  fs::path host(const std::string& relative) const { return root_ / relative; }
  // Writes past the simulated layer and creates missing parent folders. The stream is a temporary,
  // so the file is closed and complete when the statement ends.
  void put(const std::string& relative, const std::string& content) {
    fs::create_directories(host(relative).parent_path());
    std::ofstream(host(relative), std::ios::binary) << content;
  }
  // A missing file gives an empty string just like an empty one, so tests that expect no file ask
  // fs::exists instead.
  std::string get(const std::string& relative) const {
    std::ifstream in(host(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> hostNames(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host(relative))) names.push_back(e.path().filename().string());
    // The host lists a folder in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(FilesTest, CreationDispositionsOnExistingAndMissingFiles) {
  // One row is one disposition on a missing or an existing file. CREATE_ALWAYS and OPEN_ALWAYS
  // report ERROR_ALREADY_EXISTS although they open the file; TRUNCATE_EXISTING needs write access;
  // 0 is no disposition. A refused open must leave the old content.
  struct Case {
    DWORD disposition;
    DWORD access;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentAfter;  // null: no file
  } cases[] = {
      {CREATE_NEW, kRW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, kRW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, kRW, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, kRW, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, kRW, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, kRW, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, kRW, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, kRW, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, kRW, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, kRW, true, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
      {0, kRW, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    fs::remove(host("c/file.bin"));
    if (c.exists) put("c/file.bin", "old");
    SetLastError(0xdeadbeef);
    HANDLE h = CreateFileA("C:\\file.bin", c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter) {
      EXPECT_EQ(get("c/file.bin"), c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(host("c/file.bin")));
    }
  }
  EXPECT_EQ(win32::files::openFileCount(), 0u);
}

TEST_F(FilesTest, ShareModesOfOpensAlreadyMade) {
  // The check runs both ways: the second access must be allowed by the first share mode, and the
  // first access by the second share mode. In the third row the first open shares everything asked
  // for, but the second shares reading only and so refuses the writer that is already there.
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRW, false},
      {GENERIC_WRITE, kShareRW, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, kShareRW, GENERIC_READ, kShareRW, true},
      {kRW, 0, GENERIC_READ, kShareRW, false},
      {0, 0, kRW, 0, true},  // an open without data access takes no part
  };
  put("c/shared.txt", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    HANDLE first = CreateFileA("C:\\shared.txt", c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0xdeadbeef);
    // The other spelling must reach the same file, or the share modes would not be compared at
    // all.
    HANDLE second = CreateFileA("c:\\SHARED.TXT", c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    EXPECT_EQ(GetLastError(), c.secondOpens ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
  }

  // Deleting needs FILE_SHARE_DELETE from every open.
  HANDLE h = CreateFileA("C:\\shared.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(win32::files::openFileCount(), 1u);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileA("C:\\shared.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  EXPECT_EQ(win32::files::openFileCount(), 0u);
  EXPECT_TRUE(DeleteFileA("C:\\shared.txt"));
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileA("C:\\data.bin", kRW, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  DWORD high = 0xdeadbeef;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);

  char buf[32] = {};
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  EXPECT_TRUE(ReadFile(h, buf, 32, &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "world");
  // At the end a read succeeds with nothing read.
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(ReadFile(h, buf, 32, &done, nullptr));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);

  // The position is tracked by hand: 11 - 5 = 6, then 6 - 1 = 5, and 5 - 6 = -1 lies before the
  // start and is refused.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 5u);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 3), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LONG moveHigh = 1;
  // The offset is 2^32 + 16; the return value is the low half, 16, and the high half comes back
  // through moveHigh. Moving past the end does not make the file longer.
  EXPECT_EQ(SetFilePointer(h, 16, &moveHigh, FILE_BEGIN), 16u);
  EXPECT_EQ(moveHigh, 1);
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);

  // An OVERLAPPED record names the offset; past the end it is an error.
  OVERLAPPED at{};
  at.Offset = 1;
  EXPECT_TRUE(ReadFile(h, buf, 3, &done, &at));
  EXPECT_EQ(std::string(buf, done), "ell");
  EXPECT_EQ(at.InternalHigh, 3u);
  at.Offset = 5;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h, buf, 3, &done, &at));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  // Writing at 7 in a file of 5 bytes fills bytes 5 and 6 with zeros, for a length of 8. The
  // expected string needs its explicit length because it contains those zeros.
  at.Offset = 7;
  EXPECT_TRUE(WriteFile(h, "!", 1, &done, &at));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(get("c/data.bin"), std::string("hello\0\0!", 8));

  // Each handle does only what it was opened for.
  h = CreateFileA("C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  h = CreateFileA("C:\\data.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h, buf, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  put("c/WINDOWS/System.ini", "[boot]");
  // The spellings vary case, slashes and dot parts. The folder x does not exist, so ".." has to be
  // folded in the text before anything is looked up.
  for (const char* name : {"C:\\WINDOWS\\System.ini", "c:\\windows\\SYSTEM.INI", "C:/Windows/system.ini",
                           "C:\\WINDOWS\\.\\x\\..\\system.ini"}) {
    SCOPED_TRACE(name);
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  HANDLE h = CreateFileA("c:\\windows\\NewFile.TXT", kRW, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The existing folder is found without regard to case and keeps its name WINDOWS, while the new
  // file takes its case from the call.
  EXPECT_EQ(hostNames("c/WINDOWS"), (std::vector<std::string>{"NewFile.TXT", "System.ini"}));
  EXPECT_EQ(win32::files::resolve("\\??\\C:\\windows\\system.ini"), host("c/WINDOWS/System.ini"));
  EXPECT_EQ(win32::files::resolve("\\SystemRoot\\SYSTEM.ini"), host("c/WINDOWS/System.ini"));
}

TEST_F(FilesTest, FileNotFoundAgainstPathNotFound) {
  put("c/file.txt", "x");
  // ERROR_FILE_NOT_FOUND means that the folder exists and the last name does not.
  // ERROR_PATH_NOT_FOUND covers a missing folder, a file used as a folder, an unknown drive and an
  // empty name. The three calls in the loop must agree.
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"C:\\missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\nodir\\x.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\file.txt\\x.txt", ERROR_PATH_NOT_FOUND},
      {"Q:\\x.txt", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileA(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesA(c.name), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileA(c.name));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(FilesTest, FindWithWildcards) {
  put("c/Music/Song One.mp3", "12345");
  put("c/Music/track2.MP3", "1");
  put("c/Music/readme", "");
  put("c/Music/notes.txt", "");
  fs::create_directories(host("c/Music/Albums"));
  // Collects the names a pattern yields, or none when the first find fails. The loop must end with
  // ERROR_NO_MORE_FILES and not some other failure, and the find handle is closed, which the
  // handle count below depends on.
  auto list = [](const char* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  // Names come sorted without regard to case, so "Song One.mp3" stands after "readme", and "." and
  // ".." come first. The root of a drive has no such two entries, as the list for "C:\*" shows.
  EXPECT_EQ(list("C:\\music\\*"), (V{".", "..", "Albums", "notes.txt", "readme", "Song One.mp3", "track2.MP3"}));
  EXPECT_EQ(list("C:\\Music\\*.mp3"), (V{"Song One.mp3", "track2.MP3"}));
  EXPECT_EQ(list("C:\\Music\\TRACK?.mp3"), (V{"track2.MP3"}));
  // "*.*" also matches names without a dot, and "readme.*" matches "readme". This is the Windows
  // rule, which a plain wildcard match would break.
  EXPECT_EQ(list("C:\\Music\\*.*"), (V{".", "..", "Albums", "notes.txt", "readme", "Song One.mp3", "track2.MP3"}));
  EXPECT_EQ(list("C:\\Music\\readme.*"), (V{"readme"}));
  EXPECT_EQ(list("C:\\*"), (V{"Music", "WINDOWS"}));
  EXPECT_EQ(win32::openHandleCount(), 0u);

  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("C:\\Music\\song*", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  // The short name drops the blank, takes the first six characters of the rest in upper case and
  // adds ~1: "Song One" becomes SONGON~1. "Albums" already fits the 8.3 form and so has no
  // alternate name.
  EXPECT_STREQ(data.cAlternateFileName, "SONGON~1.MP3");
  FindClose(h);
  h = FindFirstFileA("C:\\Music\\Albums", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_STREQ(data.cAlternateFileName, "");
  FindClose(h);

  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindFirstFileA("C:\\Music\\*.wav", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(FindFirstFileA("C:\\Nothing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, ReadOnlyAttributeRefusesWritesAndDeletion) {
  put("c/settings.dat", "s");
  EXPECT_EQ(GetFileAttributesA("C:\\settings.dat"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA("C:\\WINDOWS"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(SetFileAttributesA("C:\\settings.dat", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesA("c:\\SETTINGS.DAT"), DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN});

  // Both a plain open for writing and a replacing one must fail; reading stays allowed.
  for (DWORD disposition : {static_cast<DWORD>(OPEN_EXISTING), static_cast<DWORD>(CREATE_ALWAYS)}) {
    SetLastError(0xdeadbeef);
    HANDLE h = CreateFileA("C:\\settings.dat", GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  HANDLE h = CreateFileA("C:\\settings.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileA("C:\\settings.dat"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // FILE_ATTRIBUTE_NORMAL stands for no other attribute, so it clears the read-only bit and makes
  // the deletion below possible.
  EXPECT_TRUE(SetFileAttributesA("C:\\settings.dat", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\settings.dat"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\settings.dat"));

  // A new file carries the attributes it was created with, and the archive bit.
  h = CreateFileA("C:\\hidden.txt", kRW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA("C:\\hidden.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(FilesTest, CdRefusesEveryChange) {
  put("cd/utilities/setup.exe", "MZ");
  EXPECT_EQ(GetDriveTypeA("D:\\"), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(GetFileAttributesA("D:\\utilities\\setup.exe"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  HANDLE h = CreateFileA("D:\\utilities\\setup.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  // The argument, a call to the tested function, is evaluated before the body runs, so
  // GetLastError here still reads the code that call left.
  auto writeProtected = [](BOOL result) { return !result && GetLastError() == ERROR_WRITE_PROTECT; };
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("D:\\utilities\\setup.exe", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("D:\\new.txt", kRW, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_TRUE(writeProtected(DeleteFileA("D:\\utilities\\setup.exe")));
  EXPECT_TRUE(writeProtected(CreateDirectoryA("D:\\folder", nullptr)));
  EXPECT_TRUE(writeProtected(SetFileAttributesA("D:\\utilities\\setup.exe", FILE_ATTRIBUTE_NORMAL)));
  put("c/local.txt", "");
  EXPECT_TRUE(writeProtected(CopyFileA("C:\\local.txt", "D:\\local.txt", FALSE)));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("D:\\missing.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A copy from the CD is read-only, as the platform leaves it.
  EXPECT_TRUE(CopyFileA("D:\\utilities\\setup.exe", "C:\\setup.exe", TRUE));
  EXPECT_EQ(get("c/setup.exe"), "MZ");
  EXPECT_EQ(GetFileAttributesA("C:\\setup.exe"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(FilesTest, FolderQueriesFollowTheBufferSizeRule) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  // A buffer that is too small gives the length needed with the terminator, 11 for "C:\WINDOWS",
  // and is not touched. One that fits gives the length without it, 10. A size of 10 is one byte
  // short.
  EXPECT_EQ(GetWindowsDirectoryA(nullptr, 0), 11u);
  EXPECT_EQ(GetWindowsDirectoryA(buf, 10), 11u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(GetWindowsDirectoryA(buf, 11), 10u);
  EXPECT_STREQ(buf, "C:\\WINDOWS");
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), 17u);
  EXPECT_STREQ(buf, "C:\\WINDOWS\\SYSTEM");
  // Windows XP names the system folder SYSTEM32, and the Windows folder is moved too:
  // "C:\WINNT\SYSTEM32" is again 8 + 9 = 17 characters long.
  m().setOs(machine::OsVersion::WinXP);
  win32::files::setWindowsDirectory("C:\\WINNT");
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), 17u);
  EXPECT_STREQ(buf, "C:\\WINNT\\SYSTEM32");
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), 14u);
  EXPECT_STREQ(buf, "C:\\WINNT\\TEMP\\");

  EXPECT_EQ(GetCurrentDirectoryA(3, buf), 4u);
  EXPECT_EQ(GetCurrentDirectoryA(4, buf), 3u);
  EXPECT_STREQ(buf, "C:\\");

  LPSTR filePart = nullptr;
  // The parts "a\.." cancel out in the text and the slash becomes a backslash; neither folder
  // exists. "C:\b\" has 5 characters, so filePart points to buf + 5.
  EXPECT_EQ(GetFullPathNameA("a\\..\\b/file.txt", 8, buf, &filePart), 14u);
  EXPECT_EQ(GetFullPathNameA("a\\..\\b/file.txt", sizeof buf, buf, &filePart), 13u);
  EXPECT_STREQ(buf, "C:\\b\\file.txt");
  EXPECT_EQ(filePart, buf + 5);
}

TEST_F(FilesTest, CurrentDirectoryIsPerProcess) {
  fs::create_directories(host("c/WINDOWS/Sub"));
  put("c/file.txt", "");
  // The closing backslash is dropped and the drive letter raised to upper case, but the folder
  // names stay as typed, not as stored on the host.
  EXPECT_TRUE(SetCurrentDirectoryA("c:\\windows\\sub\\"));
  char buf[MAX_PATH];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 14u);
  EXPECT_STREQ(buf, "C:\\windows\\sub");
  HANDLE h = CreateFileA("..\\here.txt", kRW, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(host("c/WINDOWS/here.txt")));
  EXPECT_EQ(GetDriveTypeA(nullptr), static_cast<UINT>(DRIVE_FIXED));

  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"C:\\missing", ERROR_FILE_NOT_FOUND},
      {"C:\\no\\such", ERROR_PATH_NOT_FOUND},
      {"C:\\file.txt", ERROR_DIRECTORY},
      {"Q:\\", ERROR_INVALID_DRIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetCurrentDirectoryA(c.name));
    EXPECT_EQ(GetLastError(), c.error);
  }

  // Static, because the program is a lambda without captures and still has to hand its result to
  // the test.
  static std::string seen;
  win32::registerProgram("cwdprobe.exe", [](HINSTANCE, const std::string&) {
    char dir[MAX_PATH];
    GetCurrentDirectoryA(sizeof dir, dir);
    seen = dir;
    return 0;
  });
  EXPECT_GT(WinExec("cwdprobe.exe", SW_SHOW), 31u);
  // The new program needs machine time to run before its result is read. It starts at "C:\"
  // although the caller's directory is C:\windows\sub.
  Sleep(10);
  EXPECT_EQ(seen, "C:\\");
}

TEST_F(FilesTest, DriveTypesAndLetters) {
  // Bit 0 stands for A:, so C: is bit 2 and D: is bit 3.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  // A root may lack its backslash, as in "c:", but a folder below the root is not a root and gives
  // DRIVE_NO_ROOT_DIR like an unknown drive.
  struct Case {
    const char* root;
    UINT type;
  } cases[] = {
      {"C:\\", DRIVE_FIXED}, {"c:", DRIVE_FIXED},          {"D:\\", DRIVE_CDROM},
      {"Q:\\", DRIVE_NO_ROOT_DIR}, {"C:\\WINDOWS\\", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDriveTypeA(c.root), c.type) << c.root;
  win32::files::unmapDrive('D');
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  EXPECT_EQ(GetDriveTypeA("D:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(FilesTest, DeleteAndFolderErrors) {
  put("c/Full/inside.txt", "");
  fs::create_directories(host("c/Empty"));
  // The calls are wrapped in functions so that they run inside the loop, after the last error has
  // been reset, and not while the table is built. Refused calls must leave Empty and Full in
  // place, because the successful calls afterwards use them.
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"remove a folder that is not empty", [] { return RemoveDirectoryA("C:\\full"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file as a folder", [] { return RemoveDirectoryA("C:\\Full\\inside.txt"); }, ERROR_DIRECTORY},
      {"remove a missing folder", [] { return RemoveDirectoryA("C:\\Gone"); }, ERROR_FILE_NOT_FOUND},
      {"remove the root", [] { return RemoveDirectoryA("C:\\"); }, ERROR_ACCESS_DENIED},
      {"delete a folder as a file", [] { return DeleteFileA("C:\\Empty"); }, ERROR_ACCESS_DENIED},
      {"create an existing folder", [] { return CreateDirectoryA("C:\\empty", nullptr); }, ERROR_ALREADY_EXISTS},
      {"create below a missing folder", [] { return CreateDirectoryA("C:\\Gone\\New", nullptr); },
       ERROR_PATH_NOT_FOUND},
      {"move onto an existing name", [] { return MoveFileA("C:\\Empty", "C:\\FULL"); }, ERROR_ALREADY_EXISTS},
      {"move a missing file", [] { return MoveFileA("C:\\gone.txt", "C:\\new.txt"); }, ERROR_FILE_NOT_FOUND},
      {"copy onto a file kept", [] { return CopyFileA("C:\\Full\\inside.txt", "C:\\full\\INSIDE.txt", TRUE); },
       ERROR_FILE_EXISTS},
      {"copy a missing file", [] { return CopyFileA("C:\\gone.txt", "C:\\new.txt", FALSE); }, ERROR_FILE_NOT_FOUND},
      {"move onto the CD", [] { return MoveFileA("C:\\Empty", "D:\\Empty"); }, ERROR_WRITE_PROTECT},
  };
  for (const auto& c : cases) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(RemoveDirectoryA("C:\\EMPTY"));
  EXPECT_TRUE(CreateDirectoryA("C:\\Full\\Deeper", nullptr));
  EXPECT_TRUE(MoveFileA("C:\\full\\inside.txt", "C:\\Full\\Deeper\\Moved.TXT"));
  // Old and new name differ in case alone. The move must not treat the file as an obstacle to
  // itself and must change the stored spelling.
  EXPECT_TRUE(MoveFileA("C:\\full\\deeper\\moved.txt", "C:\\Full\\Deeper\\MOVED.txt"));
  EXPECT_EQ(hostNames("c/Full/Deeper"), std::vector<std::string>{"MOVED.txt"});
}

// A volume that cannot be opened: it notes the access asked for and fails with its own error.
// Seeing that error in CreateFileA's caller proves that the open was passed on to the volume.
class FakeVolume : public win32::files::DeviceVolume {
 public:
  HANDLE openVolume(DWORD access, DWORD, DWORD) override {
    opened = access;
    SetLastError(ERROR_NOT_READY);
    return INVALID_HANDLE_VALUE;
  }
  DWORD opened = 0;
};

TEST_F(FilesTest, DeviceVolumeLettersOpenTheVolumeAndRefuseFiles) {
  auto volume = std::make_shared<FakeVolume>();
  win32::files::mapDeviceVolume('E', volume, DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("\\\\.\\E:", kRW, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(volume->opened, static_cast<DWORD>(kRW));

  SetLastError(0xdeadbeef);
  // The letter names a raw volume without files, so a file query on it fails with
  // ERROR_CALL_NOT_IMPLEMENTED and leaves a line in the trace.
  EXPECT_EQ(GetFileAttributesA("E:\\settings.dat"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_TRUE(m().trace().contains("no file system on device volume E:"));
  // Volume names do not open on Windows 98, folder drive or not.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("\\\\.\\C:", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("\\\\.\\NOSUCHDEVICE0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, FaultPointsFailTheNamedCall) {
  put("c/firmware.bin", "abc");
  // failNth = 1 makes the next call of that name fail; the call after it works again, which the
  // second open shows.
  m().faults().arm("CreateFileA", machine::FaultPlan{.failNth = 1});
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileA("C:\\firmware.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  HANDLE h = CreateFileA("C:\\firmware.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  m().faults().arm("ReadFile", machine::FaultPlan{.failNth = 1});
  char buf[4];
  // The 7 shows that a failed ReadFile sets the count to 0. The failure must not move the file
  // position either: the next read still gets the 3 bytes of the file.
  DWORD done = 7;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(h, buf, 3, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(ReadFile(h, buf, 3, &done, nullptr));
  EXPECT_EQ(done, 3u);
  CloseHandle(h);
}

}  // namespace
