/*
 * Checks the machine's fault points, its trace text and its table of OS names. A fault point is
 * armed by name with a plan, and each faultFails call on that name adds to its count and says
 * whether that call fails. The trace takes text in pieces and gives it back as whole lines.
 */
#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"

using machine::FaultPlan;
using machine::milliseconds;

namespace {

class FaultsTraceTest : public testing_support::MachineTest {};

TEST_F(FaultsTraceTest, FaultPointFailsTheArmedCalls) {
  struct Case {
    FaultPlan plan;
    std::vector<bool> fails;  // calls 1..5
  };
  const Case cases[] = {
      {{.failNth = 2}, {false, true, false, false, false}},
      {{.failFrom = 4}, {false, false, false, true, true}},
      {{.always = true}, {true, true, true, true, true}},
      {{}, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // Arming again starts the count afresh: after five calls under the first plan, failFrom = 4
    // still fails calls 4 and 5 of its own five.
    m().faults().arm("alloc", c.plan);
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) got.push_back(m().faultFails("alloc"));
    EXPECT_EQ(got, c.fails);
  }
  m().faults().disarm("alloc");
  EXPECT_FALSE(m().faultFails("alloc"));
  // Disarming keeps the count: five calls of the last case plus the one just made.
  EXPECT_EQ(m().faults().calls("alloc"), 6u);
}

TEST_F(FaultsTraceTest, DelayedFaultHoldsTheCallerInMachineTime) {
  m().faults().arm("slow", {.delay = milliseconds(250)});
  EXPECT_FALSE(m().faultFails("slow"));
  EXPECT_EQ(m().now(), milliseconds(250));
}

TEST_F(FaultsTraceTest, TraceJoinsPiecesIntoLines) {
  m().trace().write("first ");
  m().trace().write("line\nsecond\r\n");
  m().trace().write("partial");
  EXPECT_EQ(m().trace().lines(), (std::vector<std::string>{"first line", "second"}));
  // Text without a newline is not in lines() yet, but contains() finds it.
  EXPECT_TRUE(m().trace().contains("partial"));
}

TEST(OsVersionTest, NamesAndFamilies) {
  for (auto v : {machine::OsVersion::Win95, machine::OsVersion::Win98, machine::OsVersion::WinMe,
                 machine::OsVersion::Nt4, machine::OsVersion::Win2000, machine::OsVersion::WinXP})
    EXPECT_EQ(machine::parseOsName(machine::osName(v)), v);
  EXPECT_FALSE(machine::isNtFamily(machine::OsVersion::WinMe));
  EXPECT_TRUE(machine::isNtFamily(machine::OsVersion::Nt4));
  EXPECT_FALSE(machine::parseOsName("vista"));
}

}  // namespace
