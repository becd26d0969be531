/*
 * Checks how simulated processes and threads start and end on the machine: exit codes, per-process
 * state, forced termination, end hooks and shutdown. The tests start a process or thread, let
 * machine time pass by sleeping or waiting, and wait on its object before they read the result.
 */
#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"

using machine::Machine;
using machine::Process;
using machine::seconds;
using machine::WaitResult;

namespace {

class ProcessTest : public testing_support::MachineTest {};

machine::ProcessLocal<int> counter;

TEST_F(ProcessTest, ProgramRunsAndItsExitCodeIsKept) {
  std::string seen;
  Process& p = m().startProcess("prog.exe", "E:", [&](const std::string& cmd) {
    seen = cmd;
    m().sleep(seconds(2));
    return 7u;
  });
  // The program sleeps for 2 s of machine time, which pass while the wait below blocks.
  EXPECT_FALSE(p.ended());
  EXPECT_EQ(m().waitOne(p, std::nullopt, "process").kind, WaitResult::Kind::Object);
  EXPECT_EQ(seen, "E:");
  EXPECT_EQ(p.exitCode(), 7u);
  EXPECT_EQ(m().now(), seconds(2));
}

TEST_F(ProcessTest, EachProcessHasItsOwnModuleState) {
  auto bump = [&](const std::string&) {
    ++counter.get();
    // The sleep lets the other process in between the two increments; with one shared counter the
    // exit codes would be 3 and 4.
    m().sleep(seconds(1));
    ++counter.get();
    return static_cast<std::uint32_t>(counter.get());
  };
  Process& a = m().startProcess("a.exe", "", bump);
  Process& b = m().startProcess("b.exe", "", bump);
  m().waitOne(a, std::nullopt, "a");
  m().waitOne(b, std::nullopt, "b");
  EXPECT_EQ(a.exitCode(), 2u);
  EXPECT_EQ(b.exitCode(), 2u);
}

TEST_F(ProcessTest, TerminateEndsBlockedThreadsWithTheGivenCode) {
  machine::EventObject never(true, false);
  bool unwound = false;
  Process& p = m().startProcess("hang.exe", "", [&](const std::string&) {
    // The flag is set by a destructor, so it proves that the blocked thread's stack was unwound
    // and not just dropped.
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{unwound};
    m().waitOne(never, std::nullopt, "forever");
    return 0u;
  });
  // Gives the program time to reach its wait before it is terminated.
  m().sleep(seconds(1));
  m().terminateProcess(p, 3);
  m().waitOne(p, std::nullopt, "process");
  EXPECT_EQ(p.exitCode(), 3u);
  EXPECT_TRUE(unwound);
}

TEST_F(ProcessTest, ExitThreadAndThreadEndHooks) {
  // The hook outlives this test body (the machine's own threads end later).
  auto ended = std::make_shared<std::vector<std::string>>();
  m().addThreadEndHook([ended](machine::Thread& t) { ended->push_back(t.name()); });
  Process& p = m().createProcess("x.exe", "");
  // exitThread does not come back, so the lambda needs no return; 9 becomes the exit code.
  machine::Thread& t = m().startThread(p, "quitter", [&]() -> std::uint32_t { m().exitThread(9); });
  m().waitOne(t, std::nullopt, "thread");
  EXPECT_EQ(t.exitCode(), 9u);
  // The process had this one thread, so it ended with it.
  EXPECT_TRUE(p.ended());
  EXPECT_EQ(*ended, std::vector<std::string>{"quitter"});
}

TEST(MachineShutdownTest, EndsThreadsThatStillWait) {
  bool unwound = false;
  {
    // The machine lives in an inner block so that its destructor has to end the waiting thread;
    // the flag is declared outside because the guard writes it during that shutdown.
    Machine machine;
    machine::EventObject never(true, false);
    machine.startThread(machine.rootProcess(), "left behind", [&] {
      struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
      } guard{unwound};
      machine.waitOne(never, std::nullopt, "forever");
      return 0u;
    });
    machine.sleep(seconds(1));
  }
  EXPECT_TRUE(unwound);
}

}  // namespace
