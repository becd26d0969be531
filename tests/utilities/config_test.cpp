/*
 * Checks how the configuration readers turn registry values into a file list, an install folder
 * and a chip number, and what they leave behind when a value is missing or bad. The helpers of the
 * fixture all write through set(), which creates the key on demand. Each test gets its own
 * machine, and the first one relies on the configuration key not being there yet. After that, the
 * values a test writes stay in place for its later steps, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/machine_fixture.h"
#include "utilities/common/config.h"

namespace {

class ConfigTest : public testing_support::MachineTest {
 protected:
  // Writes a value under the configuration key (or one of its subkeys).
  void set(const std::string& subkey, const char* name, DWORD type, const void* data, DWORD size) {
    std::string path = kConfigKey + (subkey.empty() ? "" : "\\" + subkey);
    HKEY key;
    // A failed assertion leaves this helper but not the test that called it; the test goes on with
    // the value unwritten.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The size stored with the text counts its terminating null, hence the added one.
  void setString(const std::string& subkey, const char* name, const char* text) {
    set(subkey, name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
  }
  void setDword(const std::string& subkey, const char* name, DWORD value) {
    set(subkey, name, REG_DWORD, &value, sizeof value);
  }
  // Files are numbered from 1 in the value names but from 0 in the record: File1_Name ends up in
  // fileName[0].
  void setFile(const std::string& subkey, int i, const char* name, UCHAR tag, DWORD format) {
    setString(subkey, ("File" + std::to_string(i) + "_Name").c_str(), name);
    setString(subkey, ("File" + std::to_string(i) + "_Description").c_str(), "Desc");
    set(subkey, ("File" + std::to_string(i) + "_Tag").c_str(), REG_BINARY, &tag, 1);
    setDword(subkey, ("File" + std::to_string(i) + "_FormatType").c_str(), format);
  }
  void setNumbers(const std::string& subkey, DWORD boot, DWORD recovery, DWORD player) {
    setDword(subkey, "BootManagerFileNumber", boot);
    setDword(subkey, "RecoveryFileNumber", recovery);
    setDword(subkey, "PlayerFileNumber", player);
  }

  _BinaryFilesInformation files_{};
};

// FALSE does not mean an unfilled record: without the key the reader fills in a built-in list for
// the model and still reports failure.
TEST_F(ConfigTest, MissingKeyGivesTheBuiltInListsAndDefaults) {
  EXPECT_FALSE(ReadBinaryFilesInfo(8210, &files_));
  EXPECT_EQ(files_.fileCount, 5u);
  EXPECT_STREQ(files_.fileName[4], "dcc_8210.s");
  // File numbers count from 1, so 5 means fileName[4], the name checked above. In the other list 3
  // means fileName[2].
  EXPECT_EQ(files_.recoveryFileNumber, 5u);
  EXPECT_EQ(files_.fileTag[0], 'P');
  EXPECT_EQ(files_.formatType[3], 0u);
  // Any model but 8210 reads the 8200 list, recovery third.
  for (ULONG model : {8200ul, 0ul, 0x0C5DE701ul}) {
    // Emptied on each pass, so that the answer for the model before cannot satisfy the checks.
    files_ = {};
    EXPECT_FALSE(ReadBinaryFilesInfo(model, &files_));
    EXPECT_EQ(files_.fileCount, 4u);
    EXPECT_STREQ(files_.fileName[2], "dcc.s");
    EXPECT_EQ(files_.recoveryFileNumber, 3u);
    EXPECT_EQ(files_.fileTag[3], 2);
  }
  char folder[260] = "untouched";
  EXPECT_FALSE(ReadInstallFolder(folder, sizeof folder));
  EXPECT_STREQ(folder, "");
  // Starts at another number to show that a missing key overwrites it with the default.
  ULONG chip = 1234;
  EXPECT_FALSE(ReadChipIdForVidPid("VID_0c5d&PID_e701", &chip));
  EXPECT_EQ(chip, 8210u);
}

TEST_F(ConfigTest, ReadsTheModelSubkeyAndStopsAtTheFirstBadValue) {
  setDword("8200", "NumberOfBinaryFiles", 2);
  setFile("8200", 1, "Kickoff.s", 'P', 1);
  setFile("8200", 2, "Vqmpsys.s", 0, 1);
  setNumbers("8200", 1, 2, 2);
  EXPECT_TRUE(ReadBinaryFilesInfo(8200, &files_));
  EXPECT_EQ(files_.fileCount, 2u);
  EXPECT_STREQ(files_.fileName[1], "Vqmpsys.s");

  // A tag stored as four bytes does not fit its one byte: the read stops at file 2.
  DWORD wideTag = 7;
  set("8200", "File2_Tag", REG_DWORD, &wideTag, sizeof wideTag);
  files_ = {};
  EXPECT_FALSE(ReadBinaryFilesInfo(8200, &files_));
  // What was read before the bad value is kept: file 1 complete, and the name of file 2. Its
  // format comes after the tag and so stays 0.
  EXPECT_STREQ(files_.fileName[0], "Kickoff.s");
  EXPECT_EQ(files_.formatType[0], 1u);
  EXPECT_STREQ(files_.fileName[1], "Vqmpsys.s");
  EXPECT_EQ(files_.formatType[1], 0u);
}

TEST_F(ConfigTest, RefusesListsThatWouldReachOutsideTheRecordOrTheFolder) {
  struct Case {
    const char* what;
    DWORD count;
    const char* firstName;
    DWORD recovery;
  };
  // The cases vary the count, the name of the first file or the recovery number; the boot and
  // player numbers stay at 1.
  const Case cases[] = {
      {"thirteen files", 13, "Kickoff.s", 1},
      {"recovery number beyond the list", 1, "Kickoff.s", 2},
      {"recovery number 0", 1, "Kickoff.s", 0},
      {"name with a drive", 1, "C:\\WINDOWS\\win.ini", 1},
      {"name with a leading backslash", 1, "\\autoexec.bat", 1},
      {"name climbing out", 1, "..\\..\\secret.s", 1},
  };
  for (const auto& c : cases) {
    setDword("8210", "NumberOfBinaryFiles", c.count);
    setFile("8210", 1, c.firstName, 'P', 1);
    setNumbers("8210", 1, c.recovery, 1);
    files_ = {};
    EXPECT_FALSE(ReadBinaryFilesInfo(8210, &files_)) << c.what;
    // Even when the list is refused, the count must stay within the record's arrays, since a
    // caller may loop over it.
    EXPECT_LE(files_.fileCount, MAX_BINARY_FILES) << c.what;
  }
  // An empty list with its numbers is a valid answer.
  setDword("8210", "NumberOfBinaryFiles", 0);
  // The numbers left by the last case are all 1. They are accepted although the list has no files.
  files_ = {};
  EXPECT_TRUE(ReadBinaryFilesInfo(8210, &files_));
  EXPECT_EQ(files_.fileCount, 0u);
}

TEST_F(ConfigTest, InstallFolderAndChipValue) {
  setString("", "Install Folder", "C:\\Program Files\\Tamrick\\RQM");
  char folder[260];
  EXPECT_TRUE(ReadInstallFolder(folder, sizeof folder));
  EXPECT_STREQ(folder, "C:\\Program Files\\Tamrick\\RQM");
  char small[8] = "x";
  // The 8-byte buffer cannot hold the path. The call has to fail and must not leave part of the
  // path or the old text behind.
  EXPECT_FALSE(ReadInstallFolder(small, sizeof small));  // too long for the buffer
  EXPECT_STREQ(small, "");
  DWORD notText = 5;
  set("", "Install Folder", REG_DWORD, &notText, sizeof notText);
  EXPECT_FALSE(ReadInstallFolder(folder, sizeof folder));

  // The key exists by now, written for the folder. This sets the case apart from the first test,
  // where the missing key gave 8210.
  ULONG chip = 4321;
  EXPECT_FALSE(ReadChipIdForVidPid("VID_0c5d&PID_e701", &chip));
  EXPECT_EQ(chip, 4321u);  // key present, value missing: unchanged
  setDword("", "VID_0c5d&PID_e701", 8200);
  EXPECT_TRUE(ReadChipIdForVidPid("VID_0c5d&PID_e701", &chip));
  EXPECT_EQ(chip, 8200u);
}

}  // namespace
