/*
 * Checks waiting and ownership on mutexes, events, semaphores, critical sections and user APCs,
 * between threads and between simulated programs. Time is the machine's own: the tests compare
 * GetTickCount with exact values, counted from 0 at the start of a test. A Sleep in the test body
 * hands control to the other thread or program, so the sleeps fix the order of events and cannot
 * be dropped. Handles are closed within each test, and one test checks that none are left.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/machine_fixture.h"

namespace {

class SyncTest : public testing_support::MachineTest {};

// Runs `body` as a program in its own simulated process; returns its handle.
HANDLE startProgram(const char* name, std::function<int()> body) {
  // The body is captured by value because the registered program can run after this function has
  // returned.
  win32::registerProgram(name, [body](HINSTANCE, const std::string&) { return body(); });
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a writable command line, so the name is copied into a string first.
  std::string cmd = name;
  EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

TEST_F(SyncTest, NamedMutexIsSharedAcrossProcessesAndFreedWhenItsOwnerEnds) {
  HANDLE owner = startProgram("owner.exe", [] {
    HANDLE m = CreateMutexA(nullptr, TRUE, "FormatterTAMRRQMu");
    // Success, and not "already exists", shows that this program made the mutex and so owns it
    // from the start.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    Sleep(5000);
    (void)m;  // ends without releasing or closing
    return 0;
  });
  // Lets the owner run up to its own sleep; without this the test could create the mutex first.
  Sleep(10);
  SetLastError(0xdeadbeef);
  HANDLE mine = CreateMutexA(nullptr, FALSE, "FormatterTAMRRQMu");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Runs from 10 to 1010 ms, while the owner sleeps until 5000, so it must time out.
  EXPECT_EQ(WaitForSingleObject(mine, 1000), WAIT_TIMEOUT);
  // The owner ends while holding the mutex. The wait still hands over ownership and reports that
  // it was abandoned, which is why the release below succeeds once and then fails.
  EXPECT_EQ(WaitForSingleObject(mine, INFINITE), WAIT_ABANDONED);
  EXPECT_EQ(GetTickCount(), 5000u);  // the owner slept from time 0
  EXPECT_EQ(WaitForSingleObject(owner, 0), WAIT_OBJECT_0);
  SetLastError(0xdeadbeef);
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_FALSE(ReleaseMutex(mine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  CloseHandle(mine);
  CloseHandle(owner);
  // With every handle closed the name is free again.
  HANDLE fresh = CreateMutexA(nullptr, FALSE, "FormatterTAMRRQMu");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(fresh);
}

TEST_F(SyncTest, EventsAutoAndManualReset) {
  HANDLE autoEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // The successful wait resets the auto-reset event, so the second wait finds it unsignalled. The
  // manual one stays signalled until ResetEvent.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  HANDLE both[] = {autoEvent, manual};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 250), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount(), 250u);
  SetEvent(manual);
  // The result carries the index of the signalled handle; manual is at index 1 in the array.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A named event opened twice is one object.
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "pace");
  HANDLE b = OpenEventA(EVENT_ALL_ACCESS, FALSE, "pace");
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // Though a and b name one object, each is a handle of its own and has to be closed separately.
  for (HANDLE h : {autoEvent, manual, a, b}) EXPECT_TRUE(CloseHandle(h));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(win32::openHandleCount(), 0u);
}

TEST_F(SyncTest, ObjectOfAnotherKindUnderTheSameName) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "shared name");
  SetLastError(0xdeadbeef);
  // Events and mutexes share one set of names, so a name held by an event cannot be given to a
  // mutex.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "shared name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "no such"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(e);
}

DWORD apcCount = 0;
void WINAPI countApc(ULONG_PTR add) { apcCount += static_cast<DWORD>(add); }

TEST_F(SyncTest, UserApcRunsInAnAlertableSleepOnly) {
  // The counter is global because the callback receives nothing but its number, so it is reset
  // here.
  apcCount = 0;
  QueueUserAPC(countApc, GetCurrentThread(), 2);
  Sleep(100);
  EXPECT_EQ(apcCount, 0u);
  EXPECT_EQ(SleepEx(100, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(apcCount, 2u);
  EXPECT_EQ(GetTickCount(), 100u);  // the alertable sleep ended at once
  // The queue is empty now, so this sleep lasts its full 100 ms, returns 0 and moves the clock
  // from 100 to 200.
  EXPECT_EQ(SleepEx(100, TRUE), 0u);
  EXPECT_EQ(GetTickCount(), 200u);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  // Static because a lambda passed as a thread function cannot capture locals.
  static CRITICAL_SECTION cs;
  static std::vector<std::string> log;
  log.clear();
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        EnterCriticalSection(&cs);
        log.push_back("worker in");
        LeaveCriticalSection(&cs);
        return 0;
      },
      nullptr, 0, nullptr);
  // Lets the worker start and block on the section. The owner has entered twice, so the first
  // leave below still keeps the worker out.
  Sleep(50);
  log.push_back("owner leaves once");
  LeaveCriticalSection(&cs);
  Sleep(50);
  log.push_back("owner leaves again");
  LeaveCriticalSection(&cs);
  WaitForSingleObject(t, INFINITE);
  EXPECT_EQ(log, (std::vector<std::string>{"owner leaves once", "owner leaves again", "worker in"}));
  CloseHandle(t);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesTooManyPosts) {
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  // The count goes from 0 to its maximum of 2, and previous receives the old 0. One more post
  // would make 3 and is refused.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  CloseHandle(s);
}

}  // namespace
