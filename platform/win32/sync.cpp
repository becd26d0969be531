/*
 * Implements events, mutexes, semaphores, critical sections, waits and atomic operations over the
 * machine's scheduler. A handle resolves to a KernelObject that holds a waitable; the wait calls
 * collect these waitables and pass them to the machine, while the release and set calls change
 * their state. Names and live mutexes are kept in one SyncState per machine, which also marks
 * mutexes abandoned when their owner thread ends. Critical sections reuse the mutex waitable
 * directly, without a handle or an entry in SyncState, so they must be initialized before use and
 * deleted afterwards.
 */
#include <map>
#include <set>
#include <string>

#include "platform/win32/objects.h"
#include "win32/sync.h"

namespace win32 {

namespace {

// A mutex as a dispatcher object: owned by a thread, recursive, abandoned
// when its owner ends. Critical sections use it without the abandonment.
class MutexWaitable : public machine::Waitable {
 public:
  // The owner passes as well, which lets a thread take the same mutex again without blocking on
  // itself.
  bool signaledFor(const machine::Thread& t) const override { return owner == nullptr || owner == &t; }
  // Takes the mutex for t, so it must follow a signaledFor(t) that was true; it makes no check of
  // its own. The result tells whether the previous owner ended while holding it, and clearing the
  // flag means only the first taker after that learns of it.
  bool satisfy(machine::Thread& t) override {
    owner = &t;
    ++recursion;
    bool was = abandoned;
    abandoned = false;
    return was;
  }
  // Fails without any change when the caller is not the owner, and that check also keeps recursion
  // from dropping below zero. A thread that took the mutex three times must release it three
  // times; waiters are notified only on the last one.
  bool release() {
    if (owner != machine::Thread::current()) return false;
    if (--recursion == 0) {
      owner = nullptr;
      notify();
    }
    return true;
  }

  machine::Thread* owner = nullptr;
  // Zero exactly while owner is null; otherwise the number of takes not yet released.
  unsigned recursion = 0;
  bool abandoned = false;
};

// Unlike the mutex it has no owner, so any thread may add to the count. satisfy may run only while
// the count is above zero, which signaledFor checks, so the count stays between 0 and maximum.
class SemaphoreWaitable : public machine::Waitable {
 public:
  bool signaledFor(const machine::Thread&) const override { return count > 0; }
  bool satisfy(machine::Thread&) override {
    --count;
    return false;
  }
  LONG count = 0;
  LONG maximum = 0;
};

class EventKO : public KernelObject {
 public:
  EventKO(bool manual, bool initial) : event(manual, initial) {}
  machine::Waitable* waitable() override { return &event; }
  const char* kind() const override { return "event"; }
  machine::EventObject event;
};

class MutexKO;
class SemaphoreKO;

// Named objects and live mutexes of one machine.
class SyncState {
 public:
  explicit SyncState(machine::Machine& m) {
    // The hook captures this, so the SyncState must stay at its address for as long as the machine
    // can run thread-end hooks.
    m.addThreadEndHook([this](machine::Thread& t) { abandonMutexesOf(t); });
  }

  // Names are held weakly, so a named object lives only as long as something else, such as a
  // handle, holds it. An expired entry is erased on lookup, after which the name can be used for a
  // new object of any kind.
  std::shared_ptr<KernelObject> findNamed(const std::string& name) {
    auto it = named_.find(name);
    if (it == named_.end()) return nullptr;
    auto object = it->second.lock();
    if (!object) named_.erase(it);
    return object;
  }
  void addNamed(const std::string& name, const std::shared_ptr<KernelObject>& object) { named_[name] = object; }

  // Raw pointers that own nothing: MutexKO enters its mutex on construction and removes it on
  // destruction, so the thread-end pass meets no dead mutex.
  std::set<MutexWaitable*> mutexes;

 private:
  void abandonMutexesOf(machine::Thread& t) {
    for (MutexWaitable* m : mutexes) {
      if (m->owner != &t) continue;
      // The whole recursion is dropped at once, however deep it was. The state must be free before
      // notify, so that a waiter finds the mutex available and satisfy reports it as abandoned.
      m->owner = nullptr;
      m->recursion = 0;
      m->abandoned = true;
      m->notify();
    }
  }

  // Object names are one namespace across all processes, as on the platform.
  std::map<std::string, std::weak_ptr<KernelObject>> named_;
};

SyncState& state() { return machine::Machine::current().service<SyncState>(); }

class MutexKO : public KernelObject {
 public:
  MutexKO() { state().mutexes.insert(&mutex); }
  ~MutexKO() override {
    // Erases only while a machine exists and is not being torn down. A mutex object may outlive
    // that point, and calling state() here would assume a current machine.
    if (auto* m = machine::Machine::currentOrNull(); m && !m->tearingDown()) m->service<SyncState>().mutexes.erase(&mutex);
  }
  machine::Waitable* waitable() override { return &mutex; }
  const char* kind() const override { return "mutex"; }
  MutexWaitable mutex;
};

class SemaphoreKO : public KernelObject {
 public:
  machine::Waitable* waitable() override { return &semaphore; }
  const char* kind() const override { return "semaphore"; }
  SemaphoreWaitable semaphore;
};

// Creates or opens a named object of kind T; sets ERROR_ALREADY_EXISTS when
// it opened an existing one.
template <class T, class Make>
HANDLE createNamed(LPCSTR name, Make make, bool* existed) {
  *existed = false;
  // An empty name is treated like a null one: the object stays unnamed and no other call can open
  // it.
  if (name && *name) {
    if (auto existing = state().findNamed(name)) {
      // All kinds share one set of names, so asking for a mutex under the name of an event fails
      // instead of returning a handle of the wrong kind.
      if (!std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      *existed = true;
      HANDLE h = insertHandle(existing);
      // Set after insertHandle so that this is the code the caller reads. The handle is valid even
      // so; the code only says that the object was already there.
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  // The map keeps only a weak reference, so this local pointer holds the object alive until the
  // handle table has it.
  std::shared_ptr<T> object = make();
  if (name && *name) state().addNamed(name, object);
  HANDLE h = insertHandle(object);
  SetLastError(ERROR_SUCCESS);
  return h;
}

template <class T>
HANDLE openNamed(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto existing = state().findNamed(name);
  // Opening never creates. An empty name also ends here, because createNamed does not register
  // one.
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!std::dynamic_pointer_cast<T>(existing)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return insertHandle(existing);
}

MutexWaitable* criticalSection(LPCRITICAL_SECTION cs) { return static_cast<MutexWaitable*>(cs->impl); }

}  // namespace
}  // namespace win32

using namespace win32;

/* CreateEventA (win32) */
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  bool existed;
  return createNamed<EventKO>(
      lpName, [&] { return std::make_shared<EventKO>(bManualReset != FALSE, bInitialState != FALSE); }, &existed);
}

/* OpenEventA (win32) */
HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) { return openNamed<EventKO>(lpName); }

/* SetEvent (win32) */
BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto e = lookupHandleAs<EventKO>(hEvent);
  if (!e) return FALSE;
  e->event.set();
  return TRUE;
}

/* ResetEvent (win32) */
BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto e = lookupHandleAs<EventKO>(hEvent);
  if (!e) return FALSE;
  e->event.reset();
  return TRUE;
}

/* PulseEvent (win32) */
BOOL WINAPI PulseEvent(HANDLE hEvent) {
  auto e = lookupHandleAs<EventKO>(hEvent);
  if (!e) return FALSE;
  e->event.pulse();
  return TRUE;
}

/* CreateMutexA (win32) */
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  bool existed;
  HANDLE h = createNamed<MutexKO>(lpName, [] { return std::make_shared<MutexKO>(); }, &existed);
  // An existing mutex is opened as it is: the initial-owner request is ignored.
  if (h && !existed && bInitialOwner) {
    auto m = lookupHandleAs<MutexKO>(h);
    // Takes the new mutex directly instead of waiting, as nobody owns it yet. The recursion
    // becomes 1, so the creator owes one ReleaseMutex.
    m->mutex.satisfy(*machine::Thread::current());
    // Restores the success code in case the handle lookup changed it.
    SetLastError(ERROR_SUCCESS);
  }
  return h;
}

/* OpenMutexA (win32) */
HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) { return openNamed<MutexKO>(lpName); }

/* ReleaseMutex (win32) */
BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto m = lookupHandleAs<MutexKO>(hMutex);
  if (!m) return FALSE;
  if (!m->mutex.release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

/* CreateSemaphoreA (win32) */
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  // The counts are checked before the name, so bad values fail even when a semaphore of that name
  // exists. With valid values an existing semaphore keeps its own count and maximum.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed;
  return createNamed<SemaphoreKO>(
      lpName,
      [&] {
        auto s = std::make_shared<SemaphoreKO>();
        s->semaphore.count = lInitialCount;
        s->semaphore.maximum = lMaximumCount;
        return s;
      },
      &existed);
}

/* ReleaseSemaphore (win32) */
BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto s = lookupHandleAs<SemaphoreKO>(hSemaphore);
  if (!s) return FALSE;
  auto& sem = s->semaphore;
  // Subtracting from the maximum avoids the overflow that count + release could cause. With
  // maximum 10 and count 8, releasing 3 fails (8 > 7) and adds nothing, while releasing 2 passes
  // and gives 10.
  if (lReleaseCount <= 0 || sem.count > sem.maximum - lReleaseCount) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (lpPreviousCount) *lpPreviousCount = sem.count;
  sem.count += lReleaseCount;
  sem.notify();
  return TRUE;
}

/* InitializeCriticalSection (win32) */
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // The waitable lives on the heap and impl is its only owner, so each initialization needs one
  // DeleteCriticalSection. It is not entered in SyncState, so a section whose owner thread ends
  // stays owned.
  lpCriticalSection->impl = new MutexWaitable;
}

/* DeleteCriticalSection (win32) */
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete criticalSection(lpCriticalSection);
  lpCriticalSection->impl = nullptr;
}

/* EnterCriticalSection (win32) */
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Waits without a time limit. A thread already inside gets through at once, because signaledFor
  // accepts the owner, and must leave once for each entry.
  machine::Machine::current().waitOne(*criticalSection(lpCriticalSection), std::nullopt, "critical section");
}

/* TryEnterCriticalSection (win32) */
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // A timeout of zero makes this a test: it succeeds when the section is free or already held by
  // this thread, and otherwise returns FALSE without blocking.
  auto r = machine::Machine::current().waitOne(*criticalSection(lpCriticalSection), 0, "critical section");
  return r.kind == machine::WaitResult::Kind::Object;
}

/* LeaveCriticalSection (win32) */
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { criticalSection(lpCriticalSection)->release(); }

/* WaitForMultipleObjectsEx (win32) */
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;  // held for the wait
  std::vector<machine::Waitable*> waitables;
  std::string what;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = lookupHandle(lpHandles[i]);
    // One bad handle, or an object that cannot be waited on, fails the whole call before the wait
    // starts, so no object is taken.
    if (!object || !object->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Builds the description passed to the wait, such as "event, mutex".
    what += (i ? ", " : "") + std::string(object->kind());
    // Must come before the move below, which leaves object empty. The waitables are raw pointers
    // into the objects, so the objects vector keeps them valid even if another thread closes a
    // handle during the wait.
    waitables.push_back(object->waitable());
    objects.push_back(std::move(object));
  }
  auto r = machine::Machine::current().wait(waitables, bWaitAll != FALSE, waitTimeout(dwMilliseconds),
                                           bAlertable != FALSE, what);
  return waitResultCode(r);
}

/* WaitForMultipleObjects (win32) */
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

/* WaitForSingleObjectEx (win32) */
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  // The single handle is passed as an array of one. Waiting for all or for any means the same
  // then, so FALSE serves.
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

/* WaitForSingleObject (win32) */
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

/* SleepEx (win32) */
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  auto& m = machine::Machine::current();
  // A plain zero sleep only gives up the turn. An alertable one goes through the wait below, so
  // that queued APCs get their chance.
  if (dwMilliseconds == 0 && !bAlertable) {
    m.yield();
    return 0;
  }
  // With no waitables, only the timeout or an alert can end this wait.
  auto r = m.wait({}, false, waitTimeout(dwMilliseconds), bAlertable != FALSE, "Sleep");
  return r.kind == machine::WaitResult::Kind::Alerted ? WAIT_IO_COMPLETION : 0;
}

/* Sleep (win32) */
void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

/* QueueUserAPC (win32) */
DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  auto t = lookupHandleAs<ThreadObject>(hThread);
  if (!t || !pfnAPC) return 0;
  // The lambda copies the function and its argument because it runs after this call has returned.
  machine::Machine::current().queueApc(t->thread, [pfnAPC, dwData] { pfnAPC(dwData); });
  return 1;
}

/* InterlockedIncrement (win32) */
LONG WINAPI InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }

/* InterlockedDecrement (win32) */
LONG WINAPI InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }

/* InterlockedExchange (win32) */
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

/* InterlockedExchangeAdd (win32) */
LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  // Returns the value before the addition, whereas InterlockedIncrement and InterlockedDecrement
  // return the value after it.
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}

/* InterlockedCompareExchange (win32) */
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  // On a mismatch the builtin writes the current value into Comperand; on a match Comperand
  // already equals it. Returning Comperand therefore gives the old value either way: with 7 stored
  // and Comperand 5 it returns 7 and stores nothing.
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
