#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"
#include "utilities/common/platform_tests.h"

namespace {

class PlatformTestsTest : public testing_support::MachineTest {};

TEST_F(PlatformTestsTest, VersionTable) {
  using machine::OsVersion;
  struct Case {
    OsVersion os;
    BOOL nt, v4x, me;
  };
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

}  // namespace
