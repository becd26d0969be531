// The configuration key that rqm init writes, read back by the utilities'
// reader, before and after a round through the registry file.
#include "tools/fwgen/install_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/machine_fixture.h"
#include "utilities/common/config.h"
#include "win32/registry.h"

namespace {

// The config member is written once through writeInstallConfig; expectConfig then reads it back,
// both with the utilities' functions and with plain registry calls.
class InstallConfigTest : public testing_support::MachineTest {
 protected:
  // A failing ASSERT leaves only this helper, so the calling test still runs on. The literals here
  // repeat those in config below: VID_0c5d&PID_e701 is 0x0C5D and 0xE701 in text form, and 8200, 1
  // and 512 recur as well, so both places change together.
  void expectConfig() {
    char folder[260] = "untouched";
    ASSERT_TRUE(ReadInstallFolder(folder, sizeof folder));
    EXPECT_STREQ(folder, config.installFolder.c_str());
    ULONG chip = 0;
    ASSERT_TRUE(ReadChipIdForVidPid("VID_0c5d&PID_e701", &chip));
    EXPECT_EQ(chip, 8200u);
    for (const fwgen::FirmwareSet& set : config.sets) {
      SCOPED_TRACE(set.chipModel);
      _BinaryFilesInformation files;
      // The 0xA5 fill keeps a field that the reader leaves unset from passing as a zero or an
      // empty string.
      std::memset(&files, 0xA5, sizeof files);
      ASSERT_TRUE(ReadBinaryFilesInfo(set.chipModel, &files)) << "every value of the list is there";
      // The counts must agree before the loop below uses the indexes of set.files on the arrays in
      // files.
      ASSERT_EQ(files.fileCount, set.files.size());
      EXPECT_EQ(files.bootManagerFileNumber, set.bootManagerFileNumber);
      EXPECT_EQ(files.recoveryFileNumber, set.recoveryFileNumber);
      EXPECT_EQ(files.playerFileNumber, set.playerFileNumber);
      for (std::size_t i = 0; i < set.files.size(); ++i) {
        EXPECT_STREQ(files.fileName[i], set.files[i].name.c_str());
        EXPECT_STREQ(files.fileDescription[i], set.files[i].description.c_str());
        EXPECT_EQ(files.fileTag[i], set.files[i].tag) << i;
        EXPECT_EQ(files.formatType[i], static_cast<ULONG>(set.files[i].format)) << i;
      }
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    for (auto [name, value] : {std::pair{"DefaultQuickUpdate", 1u}, std::pair{"TotalKiloBytesReserved", 512u}}) {
      DWORD data = 0, size = sizeof data, type = 0;
      EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size), ERROR_SUCCESS);
      EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << name;
      EXPECT_EQ(data, value) << name;
    }
    RegCloseKey(key);
  }

  fwgen::InstallConfig config{"C:\\Program Files\\Tamrick\\RQM Player", 1, 512, 0x0C5D, 0xE701, 8200,
                              {fwgen::makeFirmwareSet(8200), fwgen::makeFirmwareSet(8210)}};
};

TEST_F(InstallConfigTest, UtilitiesReadTheListOfEachChip) {
  ASSERT_TRUE(fwgen::writeInstallConfig(config));
  expectConfig();
  const std::string file = testing::TempDir() + "fwgen_config_" + std::to_string(::getpid()) + ".reg";
  win32::registry::saveFile(file);
  // The old machine is destroyed first. The assignment alone would build the new one while the old
  // still existed, because its right side runs first.
  machine_.reset();
  machine_ = std::make_unique<machine::Machine>(options_);
  win32::registry::loadFile(file);
  std::remove(file.c_str());
  expectConfig();
}

}  // namespace
