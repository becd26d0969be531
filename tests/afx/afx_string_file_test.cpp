/*
 * Exercises the string class and the file class against exact expected results. String resources
 * need a running program, so the first test registers a small one, runs it to its end and then
 * examines the strings it left behind. The file tests work on a real temporary directory that is
 * mapped as drive C.
 */
#include <afxwin.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/machine_fixture.h"

namespace {

class AfxStringTest : public testing_support::MachineTest {};

TEST_F(AfxStringTest, FormatsLoadsAndInserts) {
  HINSTANCE module = win32::moduleHandleFor("strings.exe");
  win32::registerStringTable(
      module, {{139, "A search of USB devices indicates that the\n\n            %1\n\nis not connected"},
               {140, "RQM Format Version "}});
  // Static, because the member function of the local class App cannot use automatic variables of
  // the test around it.
  static CString seen[4];
  win32::registerProgram("strings.exe", [](HINSTANCE instance, const std::string&) {
    class App : public CWinApp {
     public:
      BOOL InitInstance() override {
        AfxFormatString1(seen[0], 139, "Tamrick RQM Player");
        CString version;
        version.LoadString(140);
        CString numbers;
        numbers.Format(" 1.%d.%d.%d", 84, 5, 139);
        seen[1] = version + numbers;
        // Inserts go by number, not by place: %2 takes "E:", and %1!d! formats the 3 as an
        // integer.
        seen[2].FormatMessage("%2 of %1!d! drives", 3, "E:");
        // A width alone pads with spaces and a precision pads with zeros, so 1 becomes "  1" and 5
        // becomes "005".
        seen[3].Format("%3d.%3.3d", 1, 5);
        return FALSE;
      }
    } app;
    return AfxRunApplication(app, instance, "strings.exe", "");
  });
  PROCESS_INFORMATION pi{};
  char cmd[] = "strings.exe";
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  // The strings are filled in by the program, so they may be read only after it has ended.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(seen[0].str(),
            "A search of USB devices indicates that the\n\n            Tamrick RQM Player\n\nis not connected");
  // Two spaces, one from the end of string 140 and one from the start of the formatted numbers.
  EXPECT_EQ(seen[1].str(), "RQM Format Version  1.84.5.139");
  EXPECT_EQ(seen[2].str(), "E: of 3 drives");
  EXPECT_EQ(seen[3].str(), "  1.005");
}

TEST(CStringTest, EditsLikeThePlatform) {
  struct Case {
    CString got;
    const char* want;
  };
  CString s = "  E: drive ";
  CString trimmed = s;
  trimmed.TrimLeft();
  trimmed.TrimRight();
  CString upper = "e:";
  upper.MakeUpper();
  Case cases[] = {{trimmed, "E: drive"}, {trimmed.Left(2), "E:"},  {trimmed.Right(5), "drive"},
                  {trimmed.Mid(3), "drive"}, {upper, "E:"},       {CString('x', 3), "xxx"}};
  for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want);
  EXPECT_EQ(trimmed.Find("drive"), 3);
  EXPECT_EQ(trimmed.CompareNoCase("e: DRIVE"), 0);
  CString buffer;
  std::strcpy(buffer.GetBuffer(16), "F:");
  // ReleaseBuffer() without a length measures up to the terminating zero, so the 16 characters
  // asked for shrink to 2.
  buffer.ReleaseBuffer();
  EXPECT_EQ(buffer.GetLength(), 2);
}

class AfxFileTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    root_ = std::filesystem::temp_directory_path() / ("rqm-afx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before a test opens it.
    std::ofstream(root_ / "player.dsp", std::ios::binary) << "S00600004844521B";
    win32::files::mapDrive('C', root_, DRIVE_FIXED);
  }
  void TearDown() override {
    MachineTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(AfxFileTest, ReadsAWholeFile) {
  CFile file;
  ASSERT_TRUE(file.Open("C:\\player.dsp", CFile::modeRead | CFile::shareDenyNone));
  EXPECT_EQ(file.GetLength(), 16u);
  // Zero-filled and longer than the 16 bytes in the file, so the data read ends in a zero and can
  // be compared as a string.
  char data[32] = {};
  EXPECT_EQ(file.Read(data, sizeof data), 16u);
  EXPECT_STREQ(data, "S00600004844521B");
  EXPECT_EQ(file.Read(data, sizeof data), 0u);
  file.Close();
  // A value that Open() must overwrite, so a leftover error code cannot pass for the expected one.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(file.Open("C:\\missing.dsp", CFile::modeRead));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
