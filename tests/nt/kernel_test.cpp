// Timers and DPCs on the machine clock, pool accounting, IRQL checks.
#include <wdm.h>

#include <gtest/gtest.h>

#include "nt/kernel_checks.h"
#include "tests/support/machine_fixture.h"

namespace {

class KernelCoreTest : public testing_support::MachineTest {};

// Context of a DPC that notes when it ran and at which IRQL; entries with the same index in the
// two vectors belong to one run.
struct Expiry {
  std::vector<machine::Time> at;
  std::vector<KIRQL> irql;
  static VOID dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Expiry*>(context);
    self->at.push_back(machine::Machine::current().now());
    self->irql.push_back(KeGetCurrentIrql());
  }
};

TEST_F(KernelCoreTest, TimerDpcRunsAtItsDueTimeAtDispatchLevelAndRepeatsByItsPeriod) {
  Expiry e;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, Expiry::dpc, &e);
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  // Negative due times are relative, in units of 100 ns, so 20,000,000 units make the 2 s; the
  // period below is in milliseconds.
  due.QuadPart = -20'000'000;  // 2 s from now
  // FALSE means that the timer was not already queued.
  EXPECT_FALSE(KeSetTimerEx(&timer, due, 500, &dpc));
  // Covers the runs at 2.0, 2.5 and 3.0 s and stops before the one at 3.5 s.
  m().sleep(machine::milliseconds(3100));
  EXPECT_EQ(e.at, (std::vector<machine::Time>{machine::seconds(2), machine::milliseconds(2500), machine::seconds(3)}));
  EXPECT_EQ(e.irql, (std::vector<KIRQL>(3, DISPATCH_LEVEL)));
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // A periodic timer stays queued between its runs, so there is still something to cancel. The
  // next sleep passes 3.5 and 4.0 s to show that no run follows.
  EXPECT_TRUE(KeCancelTimer(&timer));
  m().sleep(machine::seconds(1));
  EXPECT_EQ(e.at.size(), 3u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Absolute due time, and re-arming moves it.
  e.at.clear();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Positive due times are absolute. The clock stands at 4.1 s, so this one means 5.1 s.
  due.QuadPart = now.QuadPart + 10'000'000;
  KeSetTimer(&timer, due, &dpc);
  due.QuadPart = -5'000'000;
  // Returns TRUE because the timer was still queued; the new due time of 4.6 s replaces the old
  // one.
  EXPECT_TRUE(KeSetTimer(&timer, due, &dpc));
  // Goes past 5.1 s as well, so a single entry proves that the first due time was dropped.
  m().sleep(machine::seconds(2));
  EXPECT_EQ(e.at, (std::vector<machine::Time>{machine::milliseconds(4100) + machine::milliseconds(500)}));
}

TEST_F(KernelCoreTest, WaitOnATimerEventTimesOutOnTheMachineClock) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(m().now(), machine::seconds(1));
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  // The event is set, so the wait ends at once and the timeout plays no part.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // a synchronization event resets on the wait
}

TEST_F(KernelCoreTest, PoolIsCountedByTagAndTheFaultPointFailsAnAllocation) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 24, nt::poolTag("Wdm "));
  PVOID b = ExAllocatePoolWithTag(PagedPool, 100, nt::poolTag("Othr"));
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), 1u);
  // Counts the bytes asked for, 24 + 100, without any overhead.
  EXPECT_EQ(nt::poolBytesOutstanding(), 124u);
  // Freed without naming a tag, yet the block still comes off the count of its own tag.
  ExFreePool(a);
  EXPECT_EQ(nt::poolBlocksOutstanding("Wdm "), 0u);
  EXPECT_EQ(nt::poolBlocksOutstanding(), 1u);
  ExFreePoolWithTag(b, nt::poolTag("Othr"));

  // The count starts at arming, so the earlier allocations do not matter: the first one below
  // succeeds and the second returns null.
  m().faults().arm("ExAllocatePoolWithTag", {.failNth = 2});
  PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, nt::poolTag("Wdm "));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, nt::poolTag("Wdm ")), nullptr);
  ExFreePool(first);
  EXPECT_EQ(nt::poolBlocksOutstanding(), 0u);
}

TEST_F(KernelCoreTest, CallsForbiddenAtDispatchLevelAreCaught) {
  // Records failed checks and lets the calls return an error, so the test can go on and read them
  // afterwards.
  nt::setAbortOnKernelCheck(false);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Holding a spin lock raises the IRQL to DISPATCH_LEVEL; the old level must be kept for the
  // release.
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // 1 ms from now: a timeout other than zero could block, which is forbidden at this level.
  timeout.QuadPart = -10'000;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, nt::poolTag("Wdm ")), nullptr);
  timeout.QuadPart = 0;  // polling is allowed
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The blocking wait and the paged allocation count; the poll with a zero timeout does not.
  ASSERT_EQ(nt::kernelCheckFailures().size(), 2u);
  EXPECT_EQ(nt::kernelCheckFailures()[0],
            "KeWaitForSingleObject: called at DISPATCH_LEVEL, allowed up to APC_LEVEL");
  EXPECT_TRUE(m().trace().contains("*** KERNEL CHECK: ExAllocatePoolWithTag: called at DISPATCH_LEVEL"));
}

TEST_F(KernelCoreTest, AForbiddenCallStopsTheMachineByDefault) {
  // The block runs in a child process, so neither the raised IRQL nor the abort reaches this one.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        (void)ExAllocatePoolWithTag(PagedPool, 8, nt::poolTag("Wdm "));
      },
      "KERNEL CHECK: ExAllocatePoolWithTag");
}

TEST_F(KernelCoreTest, WideFormattingAndCountedStrings) {
  WCHAR buffer[64];
  // %04x pads with zeros, so 0xe8b comes out as 0e8b.
  swprintf(buffer, u"VID_%04x&PID_%04x", 0xe8b, 0x8210);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"VID_0e8b&PID_8210");
  swprintf(buffer, u"%ws%ws", WSTR(u"Tamrick "), WSTR(u"RQM SCSI Host Adapter"));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"Tamrick RQM SCSI Host Adapter");
  WCHAR digits[8];
  // Starts empty with room for 16 bytes; a UNICODE_STRING gives its lengths in bytes, which is why
  // the single digit below makes a Length of 2.
  UNICODE_STRING s{0, sizeof digits, digits};
  EXPECT_EQ(RtlIntegerToUnicodeString(7, 10, &s), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 2);
}

}  // namespace
