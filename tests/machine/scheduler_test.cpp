/*
 * Checks the machine's scheduler: waits with deadlines, events, waits on several objects, posted
 * work, APCs, deadlock reports and the seeded order of threads. The clock moves through sleeps and
 * waits, not through running code, which is why the tests can compare times exactly. Threads
 * started by a test take local variables by reference, so the test has to join them or otherwise
 * see them done before it leaves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

using machine::EventObject;
using machine::Machine;
using machine::seconds;
using machine::milliseconds;
using machine::Time;
using machine::WaitResult;

namespace {

class SchedulerTest : public testing_support::MachineTest {};

TEST_F(SchedulerTest, LongWaitEndsAtItsDeadlineInMachineTime) {
  // The first flag asks for manual reset, the second is the initial state.
  EventObject never(true, false);
  WaitResult r = m().waitOne(never, seconds(300), "test");
  EXPECT_EQ(r.kind, WaitResult::Kind::Timeout);
  EXPECT_EQ(m().now(), seconds(300));
}

TEST_F(SchedulerTest, WaitReleasedEarlyByAnotherThread) {
  EventObject done(true, false);
  m().startThread(m().rootProcess(), "setter", [&] {
    m().sleep(seconds(5));
    done.set();
    return 0u;
  });
  WaitResult r = m().waitOne(done, seconds(300), "test");
  EXPECT_EQ(r.kind, WaitResult::Kind::Object);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(m().now(), seconds(5));
}

TEST_F(SchedulerTest, AutoResetWakesOneManualResetWakesAll) {
  for (bool manual : {false, true}) {
    EventObject gate(manual, false);
    int woken = 0;
    std::vector<machine::Thread*> threads;
    for (int i = 0; i < 3; ++i)
      threads.push_back(&m().startThread(m().rootProcess(), "waiter", [&] {
        // The 1 s limit matters for the auto-reset round: two waiters are never released and must
        // time out, or the joins below would not return.
        if (m().waitOne(gate, seconds(1), "gate").kind == WaitResult::Kind::Object) ++woken;
        return 0u;
      }));
    m().sleep(milliseconds(10));  // all three wait now
    gate.set();
    for (auto* t : threads) m().waitOne(*t, std::nullopt, "join");
    EXPECT_EQ(woken, manual ? 3 : 1) << (manual ? "manual" : "auto");
    // The manual event stays set after releasing its waiters; the auto-reset one was used up by
    // the single thread it woke.
    EXPECT_EQ(gate.isSet(), manual);
  }
}

TEST_F(SchedulerTest, WaitForAllNeedsEveryObject) {
  EventObject a(true, true), b(true, false);
  machine::Waitable* both[] = {&a, &b};
  // A timeout of 0 polls: a is set and b is not, so the answer is Timeout and the clock stays at
  // 0, which the exact 2 s below relies on.
  EXPECT_EQ(m().wait(both, true, 0, false, "both").kind, WaitResult::Kind::Timeout);
  m().postAfter(seconds(2), [&] { b.set(); });
  WaitResult r = m().wait(both, true, seconds(10), false, "both");
  EXPECT_EQ(r.kind, WaitResult::Kind::Object);
  EXPECT_EQ(m().now(), seconds(2));
  // For any, the first signaled object in the list answers.
  machine::Waitable* either[] = {&b, &a};
  // Both events are set by now and, being manual-reset, were not used up by the wait for all, so
  // the list position decides.
  EXPECT_EQ(m().wait(either, false, 0, false, "either").index, 0);
}

TEST_F(SchedulerTest, PostedWorkRunsWhenItsTimeComes) {
  std::vector<std::pair<int, Time>> ran;
  // Posted out of order on purpose: the work must run by due time, 10 ms before 30 ms.
  m().postAfter(milliseconds(30), [&] { ran.emplace_back(3, m().now()); });
  m().postAfter(milliseconds(10), [&] { ran.emplace_back(1, m().now()); });
  auto cancelled = m().postAfter(milliseconds(20), [&] { ran.emplace_back(2, m().now()); });
  EXPECT_TRUE(m().cancelPost(cancelled));
  m().sleep(milliseconds(100));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(1, milliseconds(10)));
  EXPECT_EQ(ran[1], std::make_pair(3, milliseconds(30)));
}

TEST_F(SchedulerTest, DeadlockIsReportedWithEveryThreadAndItsWait) {
  EventObject never(true, false), other(true, false);
  m().startThread(m().rootProcess(), "stuck worker", [&] {
    m().waitOne(other, std::nullopt, "the other event");
    return 0u;
  });
  try {
    // Both threads now wait without a timeout and no work is posted, so nothing could wake either;
    // the machine throws instead of hanging.
    m().waitOne(never, std::nullopt, "an event nobody sets");
    FAIL() << "no deadlock reported";
  } catch (const machine::DeadlockError& e) {
    std::string report = e.what();
    EXPECT_NE(report.find("\"stuck worker\""), std::string::npos) << report;
    EXPECT_NE(report.find("the other event"), std::string::npos) << report;
    EXPECT_NE(report.find("an event nobody sets"), std::string::npos) << report;
    // The seed belongs in the report because the same seed gives the same interleaving again.
    EXPECT_NE(report.find("seed " + std::to_string(m().seed())), std::string::npos) << report;
  }
}

TEST_F(SchedulerTest, ApcRunsOnlyInAnAlertableWaitOfItsThread) {
  std::vector<std::string> log;
  EventObject go(false, false);
  machine::Thread* target = &m().startThread(m().rootProcess(), "target", [&] {
    m().waitOne(go, std::nullopt, "go");  // not alertable: the APC waits
    log.push_back("plain wait ended");
    // An alertable sleep ends as soon as an APC has run, long before its 60 s are over.
    WaitResult r = m().sleep(seconds(60), true);
    log.push_back(r.kind == WaitResult::Kind::Alerted ? "alerted" : "timed out");
    return 0u;
  });
  m().sleep(milliseconds(1));
  // Queued while the target sits in its plain wait; it runs later inside the sleep, on the
  // target's own thread, hence the logged name.
  m().queueApc(*target, [&] { log.push_back("apc on " + machine::Thread::current()->name()); });
  m().sleep(milliseconds(1));
  go.set();
  m().waitOne(*target, std::nullopt, "join");
  EXPECT_EQ(log, (std::vector<std::string>{"plain wait ended", "apc on target", "alerted"}));
  EXPECT_LT(m().now(), seconds(1));
}

// Returns the order in which six workers ran their four steps each, 24 entries, on a machine built
// with the given seed. Every worker sleeps 1 ms after a step, so the six become ready together
// each round and their order is open.
std::vector<int> interleaving(std::uint64_t seed) {
  Machine machine({seed});
  std::vector<int> order;
  std::vector<machine::Thread*> threads;
  for (int i = 0; i < 6; ++i)
    threads.push_back(&machine.startThread(machine.rootProcess(), "worker", [&, i] {
      for (int step = 0; step < 4; ++step) {
        order.push_back(i);
        machine.sleep(milliseconds(1));
      }
      return 0u;
    }));
  // The workers write to the local vector, so they must all have ended before it is returned.
  for (auto* t : threads) machine.waitOne(*t, std::nullopt, "join");
  return order;
}

TEST(SchedulerSeedTest, SameSeedGivesTheSameInterleaving) {
  EXPECT_EQ(interleaving(42), interleaving(42));
  EXPECT_EQ(interleaving(0), interleaving(0));
  // The seed decides ties between threads woken at the same time.
  bool anyDiffers = false;
  // A single seed may happen to give the same order as seed 0, so one difference among the four is
  // enough.
  for (std::uint64_t seed : {1, 2, 3, 4}) anyDiffers |= interleaving(seed) != interleaving(0);
  EXPECT_TRUE(anyDiffers);
}

}  // namespace
