/*
 * Runs the version predicates and the admin-rights test on a simulated machine whose Windows
 * version is changed between table rows. Each row sets the machine first and then compares the
 * BOOL answers, so one fixture serves a whole table.
 */
#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"
#include <filesystem>

#include "utilities/common/platform_tests.h"
#include "win32/volumes.h"

namespace {

class PlatformTestsTest : public testing_support::MachineTest {};

TEST_F(PlatformTestsTest, VersionTable) {
  using machine::OsVersion;
  struct Case {
    OsVersion os;
    BOOL nt, v4x, me;
  };
  // IsOsVersion4x is no test for the 9x line: Nt4 answers TRUE to it as well as to IsWindowsNT,
  // while WinMe answers FALSE to both.
  const Case cases[] = {
      {OsVersion::Win95, FALSE, TRUE, FALSE}, {OsVersion::Win98, FALSE, TRUE, FALSE},
      {OsVersion::WinMe, FALSE, FALSE, TRUE}, {OsVersion::Nt4, TRUE, TRUE, FALSE},
      {OsVersion::Win2000, TRUE, FALSE, FALSE}, {OsVersion::WinXP, TRUE, FALSE, FALSE},
  };
  for (const auto& c : cases) {
    m().setOs(c.os);
    EXPECT_EQ(IsWindowsNT(), c.nt) << machine::osName(c.os);
    EXPECT_EQ(IsOsVersion4x(), c.v4x) << machine::osName(c.os);
    EXPECT_EQ(IsWindowsMe(), c.me) << machine::osName(c.os);
  }
}

TEST_F(PlatformTestsTest, AdminRightsAreWhetherTheSystemVolumeOpens) {
  win32::files::mapDrive('C', std::filesystem::temp_directory_path(), DRIVE_FIXED);
  struct Case {
    machine::OsVersion os;
    bool administrator;
    BOOL expected;
  };
  const Case cases[] = {{machine::OsVersion::WinXP, true, TRUE},
                        {machine::OsVersion::WinXP, false, FALSE},
                        {machine::OsVersion::Win2000, false, FALSE},
                        {machine::OsVersion::Nt4, true, TRUE}};
  for (const auto& c : cases) {
    m().setOs(c.os);
    win32::volumes::setAdministrator(c.administrator);
    EXPECT_EQ(HasAdminRights(), c.expected) << machine::osName(c.os) << " administrator " << c.administrator;
  }
  // Checked after all four rows, so a handle left open by either outcome, TRUE or FALSE, would be
  // counted.
  EXPECT_EQ(win32::openHandleCount(), 0u);
}

}  // namespace
