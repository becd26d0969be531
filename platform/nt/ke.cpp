// Kernel core: IRQL, spin locks, dispatcher objects and waits, DPCs,
// timers, time and interlocked lists, on the machine clock.
#include <deque>

#include "platform/nt/kernel.h"

using namespace nt::detail;

namespace nt::detail {

namespace {

// Puts kernel objects that live in driver memory onto the machine's own threads, waits and posted
// callbacks; a PKTHREAD is simply a machine thread's address under another type. An object's state
// stays in its SignalState. A wait reaches it through a DispatcherWaitable kept by address in
// Dispatcher, and code that signals an object writes SignalState first and then calls signaled()
// to wake the waiters. DPCs and timers are posted callbacks that run their work under AtDispatch,
// and an expiring timer queues its DPC. Passive-level work goes through queueWork to a single
// worker thread instead.
machine::Thread* threadOf(PKTHREAD t) { return reinterpret_cast<machine::Thread*>(t); }
PKTHREAD kthread(machine::Thread* t) { return reinterpret_cast<PKTHREAD>(t); }

// What a machine thread waits on for a dispatcher object that lives in
// driver memory: made for the wait, dropped when nobody waits any more.
class DispatcherWaitable : public machine::Waitable {
 public:
  explicit DispatcherWaitable(DISPATCHER_HEADER* h) : header_(h) {}

  // The answer depends on the waiter because a mutex counts as signaled for the thread that owns
  // it, even at 0 or below, which is what makes it recursive. For the other kinds SignalState
  // alone decides.
  bool signaledFor(const machine::Thread& waiter) const override {
    if (header_->Type == MutantObject) {
      auto* m = reinterpret_cast<KMUTEX*>(header_);
      return header_->SignalState > 0 || threadOf(m->OwnerThread) == &waiter;
    }
    return header_->SignalState > 0;
  }

  // Takes from the object what a granted wait uses up. Synchronization events and timers drop to 0
  // and a semaphore gives up one count, while notification kinds reach the default case and stay
  // signaled for other waiters.
  bool satisfy(machine::Thread& waiter) override {
    switch (header_->Type) {
      case EventSynchronizationObject:
      case TimerSynchronizationObject: header_->SignalState = 0; break;
      case SemaphoreObject: header_->SignalState--; break;
      case MutantObject: {
        auto* m = reinterpret_cast<KMUTEX*>(header_);
        // A free mutex is at 1. The first wait takes it to 0 and a second wait by the owner to -1,
        // so it needs as many releases as waits.
        header_->SignalState--;
        m->OwnerThread = kthread(&waiter);
        break;
      }
      default: break;
    }
    return false;
  }

 private:
  DISPATCHER_HEADER* header_;
};

// Threads that wait on the same object must share one waitable, so they are kept by object
// address. An object that nobody waits on needs no entry, as its whole state is in its own header.
struct Dispatcher {
  explicit Dispatcher(machine::Machine&) {}
  std::map<DISPATCHER_HEADER*, std::unique_ptr<DispatcherWaitable>> waitables;

  DispatcherWaitable& of(DISPATCHER_HEADER* h) {
    auto& w = waitables[h];
    if (!w) w = std::make_unique<DispatcherWaitable>(h);
    return *w;
  }
  // SignalState must be up to date before this call, because the waiters test it. Without an entry
  // nobody is waiting, and a later wait reads the header by itself.
  void signaled(DISPATCHER_HEADER* h) {
    auto it = waitables.find(h);
    if (it != waitables.end()) it->second->notify();
  }
  // The entry stays while another thread still waits on the object. A second call for an erased
  // entry finds nothing and does no harm, which covers an object listed twice in one wait.
  void done(DISPATCHER_HEADER* h) {
    auto it = waitables.find(h);
    if (it != waitables.end() && !it->second->hasWaiters()) waitables.erase(it);
  }
};

Dispatcher& dispatcher() { return theMachine().service<Dispatcher>(); }

// Machine time of a platform timeout: null is none, negative is relative,
// positive is absolute system time.
std::optional<machine::Time> relativeTimeout(const LARGE_INTEGER* timeout) {
  // No value means waiting without limit, which differs from a value of 0, a mere poll.
  if (!timeout) return std::nullopt;
  LONGLONG t = timeout->QuadPart;
  // At the clock's 10 MHz, -10000000 becomes a delay of 10000000 units, one second. Zero also
  // lands here and stays 0.
  if (t <= 0) return static_cast<machine::Time>(-t);
  // An absolute time of kBootSystemTime + 500 is machine time 500. With now at 200 that leaves
  // 300; with now at 500 or later the result is 0, so a deadline already reached does not block.
  machine::Time due = static_cast<machine::Time>(t) - kBootSystemTime;
  machine::Time now = theMachine().now();
  return due > now ? due - now : 0;
}

// Raised IRQL for the duration of a DPC or timer expiry.
class AtDispatch {
 public:
  // The destructor puts the saved level back whatever level the routine in between left behind.
  AtDispatch() : old_(currentIrql()) { currentIrql() = DISPATCH_LEVEL; }
  ~AtDispatch() { currentIrql() = old_; }

 private:
  KIRQL old_;
};

// The kernel's worker thread: passive-level work queued from any level.
struct Workers {
  explicit Workers(machine::Machine& m) : m_(m) {}
  // The item is pushed before the thread is started or woken, so the worker finds it either way.
  // Items run one at a time in the order queued, and one that waits holds up those behind it.
  void queue(std::function<void()> work) {
    items.push_back(std::move(work));
    // The worker is started by the first item and then kept for later ones.
    if (!thread_) {
      machine::Process& system = m_.rootProcess();
      thread_ = &m_.startThread(system, "kernel worker", [this]() -> std::uint32_t {
        for (;;) {
          while (!items.empty()) {
            // The item leaves the queue before it runs, so work that queues more work adds it
            // behind the rest, and the same drain picks it up.
            auto work = std::move(items.front());
            items.pop_front();
            work();
          }
          // Reached only with the queue empty. The set() in queue ends this wait and the outer
          // loop drains again.
          m_.waitOne(wake_, std::nullopt, "kernel work queue (idle)");
        }
      });
    }
    wake_.set();
  }
  machine::Machine& m_;
  std::deque<std::function<void()>> items;
  machine::EventObject wake_{false, false};
  machine::Thread* thread_ = nullptr;
};

}  // namespace

void queueWork(std::function<void()> work) { theMachine().service<Workers>().queue(std::move(work)); }

}  // namespace nt::detail

// --- IRQL

/* KeGetCurrentIrql (nt) */
KIRQL NTAPI KeGetCurrentIrql() { return currentIrql(); }

/* KeRaiseIrql (nt) */
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  *OldIrql = currentIrql();
  // OldIrql is already filled in here, so the caller holds a usable level even when the raise is
  // refused. Raising to the current level is allowed.
  if (NewIrql < currentIrql()) {
    kernelCheckFailed("KeRaiseIrql", "the new IRQL is below the current one");
    return;
  }
  currentIrql() = NewIrql;
}

/* KeLowerIrql (nt) */
VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
  // An equal level passes, so nested raise and lower pairs at DISPATCH_LEVEL work.
  if (NewIrql > currentIrql()) {
    kernelCheckFailed("KeLowerIrql", "the new IRQL is above the current one");
    return;
  }
  currentIrql() = NewIrql;
}

/* KeRaiseIrqlToDpcLevel (nt) */
KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// --- spin locks. Machine threads never interleave while one holds a lock
// (it cannot wait at DISPATCH_LEVEL), so a held lock met again is a bug.

/* KeInitializeSpinLock (nt) */
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

/* KeAcquireSpinLockAtDpcLevel (nt) */
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  // This variant leaves the IRQL alone, so the caller must have raised it already; below
  // DISPATCH_LEVEL the holder could wait and let another thread run into the lock.
  if (currentIrql() < DISPATCH_LEVEL) {
    kernelCheckFailed("KeAcquireSpinLockAtDpcLevel", "called below DISPATCH_LEVEL");
    return;
  }
  // A held lock contains the current thread's address with the low bit set, which is nonzero even
  // if that address is null. The caller's own hold counts too, so the lock is not recursive.
  if (*SpinLock != 0) {
    kernelCheckFailed("KeAcquireSpinLock", "the lock is already held (the processor would spin forever)");
    return;
  }
  *SpinLock = reinterpret_cast<KSPIN_LOCK>(machine::Thread::current()) | 1;
}

/* KeReleaseSpinLockFromDpcLevel (nt) */
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (*SpinLock == 0) {
    kernelCheckFailed("KeReleaseSpinLock", "the lock is not held");
    return;
  }
  *SpinLock = 0;
}

/* KeAcquireSpinLock (nt) */
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  *OldIrql = currentIrql();
  // Checked before the level is set, since from above DISPATCH_LEVEL the assignment below would
  // lower the IRQL.
  if (irqlAbove("KeAcquireSpinLock", DISPATCH_LEVEL)) return;
  currentIrql() = DISPATCH_LEVEL;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
}

/* KeReleaseSpinLock (nt) */
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // The lock is cleared while still at the raised level; lowering first would leave it held at a
  // level where the thread may wait.
  KeReleaseSpinLockFromDpcLevel(SpinLock);
  currentIrql() = NewIrql;
}

// --- events, mutexes, semaphores

/* KeInitializeEvent (nt) */
VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  // The size is counted in LONGs, not bytes.
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

/* KeSetEvent (nt) */
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  if (irqlAbove("KeSetEvent", DISPATCH_LEVEL)) return 0;
  LONG previous = Event->Header.SignalState;
  // Written before the notification because the woken waiters test it. The value returned is the
  // state before the call, nonzero if the event was already set.
  Event->Header.SignalState = 1;
  dispatcher().signaled(&Event->Header);
  return previous;
}

/* KePulseEvent (nt) */
LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  LONG previous = KeSetEvent(Event, Increment, Wait);
  Event->Header.SignalState = 0;
  return previous;
}

/* KeClearEvent (nt) */
VOID NTAPI KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }

/* KeResetEvent (nt) */
LONG NTAPI KeResetEvent(PRKEVENT Event) {
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

/* KeReadStateEvent (nt) */
LONG NTAPI KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

/* KeInitializeMutex (nt) */
VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  Mutex->Header.Type = MutantObject;
  // 1 means free; 0 and below mean held, one lower for each further wait by the owner.
  Mutex->Header.SignalState = 1;
  InitializeListHead(&Mutex->Header.WaitListHead);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
}

/* KeReleaseMutex (nt) */
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  if (Mutex->OwnerThread != kthread(machine::Thread::current())) {
    kernelCheckFailed("KeReleaseMutex", "the calling thread does not own the mutex");
    return 0;
  }
  LONG previous = Mutex->Header.SignalState;
  // Only the last release frees the mutex. Taken twice it stands at -1: the first release makes it
  // 0 and keeps the owner, the second makes it 1, clears the owner and wakes waiters. The count
  // before the call is returned, so the freeing release returns 0.
  if (++Mutex->Header.SignalState > 0) {
    Mutex->OwnerThread = nullptr;
    dispatcher().signaled(&Mutex->Header);
  }
  return previous;
}

/* KeReadStateMutex (nt) */
LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

/* KeInitializeSemaphore (nt) */
VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  Semaphore->Header.Type = SemaphoreObject;
  Semaphore->Header.SignalState = Count;
  InitializeListHead(&Semaphore->Header.WaitListHead);
  Semaphore->Limit = Limit;
}

/* KeReleaseSemaphore (nt) */
LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  LONG previous = Semaphore->Header.SignalState;
  // With a count of 3 and a limit of 5, an adjustment of 2 is accepted and gives 5, while 3 would
  // give 6 and is refused with the count unchanged.
  if (previous + Adjustment > Semaphore->Limit) {
    kernelCheckFailed("KeReleaseSemaphore", "the count would pass the limit");
    return previous;
  }
  Semaphore->Header.SignalState += Adjustment;
  dispatcher().signaled(&Semaphore->Header);
  return previous;
}

/* KeReadStateSemaphore (nt) */
LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return Semaphore->Header.SignalState; }

// --- waits

/* KeWaitForMultipleObjects (nt) */
NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                        BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK) {
  auto timeout = relativeTimeout(Timeout);
  // A wait that may block, with no timeout or a nonzero one, is allowed up to APC_LEVEL. A zero
  // timeout only polls, so it is allowed at DISPATCH_LEVEL as well.
  if (!timeout || *timeout != 0) {
    if (irqlAbove("KeWaitForSingleObject", APC_LEVEL)) return STATUS_INVALID_PARAMETER;
  } else if (irqlAbove("KeWaitForSingleObject", DISPATCH_LEVEL)) {
    return STATUS_INVALID_PARAMETER;
  }
  auto& d = dispatcher();
  std::vector<machine::Waitable*> objects;
  // The collected pointers stay valid while later objects add map entries, as each waitable is a
  // separate allocation.
  for (ULONG i = 0; i < Count; ++i) objects.push_back(&d.of(static_cast<DISPATCHER_HEADER*>(Object[i])));
  machine::WaitResult r = theMachine().wait(objects, WaitType == WaitAll, timeout, false, "KeWaitForSingleObject");
  // Runs after a timeout too, so that an unsuccessful wait leaves no entries behind.
  for (ULONG i = 0; i < Count; ++i) d.done(static_cast<DISPATCHER_HEADER*>(Object[i]));
  if (r.kind == machine::WaitResult::Kind::Timeout) return STATUS_TIMEOUT;
  // WaitAny reports which object ended the wait: the second of three gives 1. For a single object
  // the index is 0, the same value as STATUS_SUCCESS.
  return WaitType == WaitAll ? STATUS_SUCCESS : static_cast<NTSTATUS>(r.index);
}

/* KeWaitForSingleObject (nt) */
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  PVOID objects[1] = {Object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

/* KeDelayExecutionThread (nt) */
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  if (irqlAbove("KeDelayExecutionThread", APC_LEVEL)) return STATUS_INVALID_PARAMETER;
  auto delay = relativeTimeout(Interval);
  // A null interval sleeps for 0 here, unlike a null wait timeout, which has no limit.
  theMachine().sleep(delay ? *delay : 0, false, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

/* KeStallExecutionProcessor (nt): busy-waits on the platform; moves no machine time here */
VOID NTAPI KeStallExecutionProcessor(ULONG) {}

/* KeGetCurrentThread (nt) */
PKTHREAD NTAPI KeGetCurrentThread() { return kthread(machine::Thread::current()); }

// --- fast mutexes

/* ExInitializeFastMutex (nt) */
VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  // Count is 1 when free and 0 when held. The event starts unsignaled and serves only to wake
  // threads that found the mutex held.
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

/* ExAcquireFastMutex (nt) */
VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  if (irqlAbove("ExAcquireFastMutex", APC_LEVEL)) return;
  KIRQL old = currentIrql();
  // Without this test the owner would wait below for an event that only its own release sets.
  if (FastMutex->Owner == KeGetCurrentThread()) {
    kernelCheckFailed("ExAcquireFastMutex", "the calling thread already owns it (it would deadlock)");
    return;
  }
  // The count is tested again after each wake-up. A release sets the event even with nobody
  // waiting, so a later wait can return at once while the mutex is held, and another thread may
  // take it first.
  while (FastMutex->Count <= 0) {
    FastMutex->Contention++;
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  FastMutex->Count--;
  FastMutex->Owner = KeGetCurrentThread();
  // The level is kept in the mutex because the release call has no parameter for it.
  FastMutex->OldIrql = old;
  currentIrql() = APC_LEVEL;
}

/* ExTryToAcquireFastMutex (nt) */
BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  // A held mutex, even one the caller owns, ends here, so the acquire below is never asked to wait
  // for it.
  if (FastMutex->Count <= 0) return FALSE;
  ExAcquireFastMutex(FastMutex);
  return TRUE;
}

/* ExReleaseFastMutex (nt) */
VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  if (FastMutex->Owner != KeGetCurrentThread()) {
    kernelCheckFailed("ExReleaseFastMutex", "the calling thread does not own it");
    return;
  }
  // Owner and count are settled before the event is set, so a woken waiter finds the mutex free.
  FastMutex->Owner = nullptr;
  FastMutex->Count++;
  currentIrql() = static_cast<KIRQL>(FastMutex->OldIrql);
  KeSetEvent(&FastMutex->Event, 0, FALSE);
}

// --- DPCs

/* KeInitializeDpc (nt) */
VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  // This also clears the queued mark, so a DPC must not be initialized again while it is queued.
  std::memset(Dpc, 0, sizeof *Dpc);
  Dpc->Type = 0x13;
  Dpc->Importance = MediumImportance;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

/* KeSetImportanceDpc (nt) */
VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

/* KeInsertQueueDpc (nt) */
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  if (irqlAbove("KeInsertQueueDpc", HIGH_LEVEL)) return FALSE;
  // DpcData serves as the queued mark. A second insert before the routine runs returns FALSE and
  // leaves the first pair of arguments in place.
  if (Dpc->DpcData) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = Dpc;
  Dpc->QueuedWork = theMachine().postAfter(0, [Dpc] {
    // The mark is cleared before the routine is called, so the routine may queue the same DPC
    // again. Nothing touches the DPC after the routine returns, so the routine may also free it.
    Dpc->DpcData = nullptr;
    Dpc->QueuedWork = 0;
    AtDispatch raised;
    Dpc->DeferredRoutine(Dpc, Dpc->DeferredContext, Dpc->SystemArgument1, Dpc->SystemArgument2);
  });
  return TRUE;
}

/* KeRemoveQueueDpc (nt) */
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  // A DPC that is not queued, or whose routine has already started, gives FALSE.
  if (!Dpc->DpcData) return FALSE;
  theMachine().cancelPost(Dpc->QueuedWork);
  Dpc->DpcData = nullptr;
  Dpc->QueuedWork = 0;
  return TRUE;
}

// --- timers

/* KeInitializeTimerEx (nt) */
VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::memset(Timer, 0, sizeof *Timer);
  Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  InitializeListHead(&Timer->Header.WaitListHead);
}

/* KeInitializeTimer (nt) */
VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

namespace {

// Takes a point in machine time, not a delay, and posts the expiry for it. The timer must stay in
// memory until it expires or is cancelled, as the callback holds its address.
void armTimer(PKTIMER timer, machine::Time due) {
  timer->DueTime.QuadPart = due;
  timer->Header.Inserted = TRUE;
  timer->QueuedWork = theMachine().post(due, [timer] {
    // Cleared first, because a periodic timer is armed again below and that sets both fields anew.
    timer->Header.Inserted = FALSE;
    timer->QueuedWork = 0;
    AtDispatch raised;
    timer->Header.SignalState = 1;
    dispatcher().signaled(&timer->Header);
    machine::Time expired = timer->DueTime.QuadPart;
    // The next expiry counts from the due time, not from now, so late callbacks do not add up to a
    // drift. This comes before the DPC is queued, so a DPC routine that calls KeCancelTimer stops
    // the next period.
    if (timer->Period > 0) armTimer(timer, expired + machine::milliseconds(static_cast<ULONG>(timer->Period)));
    if (timer->Dpc) {
      // The DPC gets the system time of the expiry in two halves, low 32 bits first. If it is
      // still queued from an earlier expiry, the insert is refused and it runs once.
      ULONGLONG systemTime = kBootSystemTime + expired;
      KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFFu)),
                       reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime >> 32)));
    }
  });
}

}  // namespace

/* KeSetTimerEx (nt) */
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  if (irqlAbove("KeSetTimerEx", DISPATCH_LEVEL)) return FALSE;
  BOOLEAN wasSet = Timer->Header.Inserted;
  // The old expiry has to go first, or the timer would fire at both times. A DPC already queued by
  // an earlier expiry is left alone.
  if (wasSet) theMachine().cancelPost(Timer->QueuedWork);
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  machine::Time now = theMachine().now();
  machine::Time due;
  // With now at 1000, a due time of -500 gives 1500. An absolute time already past is moved up to
  // now, so the timer expires without delay.
  if (DueTime.QuadPart <= 0) {
    due = now + static_cast<machine::Time>(-DueTime.QuadPart);
  } else {
    Timer->Header.Absolute = TRUE;
    machine::Time at = static_cast<machine::Time>(DueTime.QuadPart) - kBootSystemTime;
    due = at > now ? at : now;
  }
  armTimer(Timer, due);
  return wasSet;
}

/* KeSetTimer (nt) */
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

/* KeCancelTimer (nt) */
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
  if (irqlAbove("KeCancelTimer", DISPATCH_LEVEL)) return FALSE;
  // Returns FALSE for a timer that expired or was never set. SignalState is not touched, and a DPC
  // already queued still runs.
  if (!Timer->Header.Inserted) return FALSE;
  theMachine().cancelPost(Timer->QueuedWork);
  Timer->Header.Inserted = FALSE;
  Timer->QueuedWork = 0;
  return TRUE;
}

/* KeReadStateTimer (nt) */
BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0; }

// --- time

/* KeQuerySystemTime (nt) */
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = static_cast<LONGLONG>(kBootSystemTime + theMachine().now());
}

/* KeQueryTimeIncrement (nt) */
ULONG NTAPI KeQueryTimeIncrement() { return 100000; }

/* KeQueryTickCount (nt) */
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // One tick is 100000 clock units, or 10 ms, and part ticks are dropped: 250000 gives 2.
  TickCount->QuadPart = static_cast<LONGLONG>(theMachine().now() / KeQueryTimeIncrement());
}

/* KeQueryInterruptTime (nt) */
ULONGLONG NTAPI KeQueryInterruptTime() { return theMachine().now(); }

/* KeQueryPerformanceCounter (nt): counts at 10 MHz, the clock's own unit */
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER now;
  now.QuadPart = static_cast<LONGLONG>(theMachine().now());
  return now;
}

// --- interlocked

/* InterlockedExchangePointer (nt) */
PVOID NTAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  // A plain read and write, which relies on no other machine thread running between the two.
  PVOID old = *Target;
  *Target = Value;
  return old;
}

/* InterlockedCompareExchangePointer (nt) */
PVOID NTAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID ExChange, PVOID Comperand) {
  PVOID old = *Destination;
  // The old value is returned in both cases; the caller knows the exchange happened when it equals
  // Comperand.
  if (old == Comperand) *Destination = ExChange;
  return old;
}

/* ExInterlockedInsertTailList (nt) */
PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // Read before the insert, while Blink still names the former last entry. Null tells the caller
  // that the list was empty.
  PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return previous;
}

/* ExInterlockedInsertHeadList (nt) */
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return previous;
}

/* ExInterlockedRemoveHeadList (nt) */
PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // An empty list gives null, since RemoveHeadList needs an entry to unlink.
  PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return entry;
}

// --- work items

/* ExQueueWorkItem (nt) */
VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE) {
  // The item is read only when the worker gets to it, so it must stay in memory until then. Both
  // fields are read before the routine starts, so the routine may free the item.
  queueWork([WorkItem] { WorkItem->WorkerRoutine(WorkItem->Parameter); });
}

struct IO_WORKITEM {
  PDEVICE_OBJECT device;
};

/* IoAllocateWorkItem (nt) */
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), nt::poolTag("IoWk")));
  if (item) item->device = DeviceObject;
  return item;
}

/* IoFreeWorkItem (nt) */
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) { ExFreePool(IoWorkItem); }

/* IoQueueWorkItem (nt): the device keeps a reference until the routine has run */
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
  // The device is copied out so that the queued work never touches the item, which the routine may
  // therefore free.
  PDEVICE_OBJECT device = IoWorkItem->device;
  // Taken before queueing, as the device could be deleted before the worker runs. Dropping it
  // afterwards can be what frees a device whose deletion is pending.
  ObReferenceObject(device);
  queueWork([device, WorkerRoutine, Context] {
    WorkerRoutine(device, Context);
    ObDereferenceObject(device);
  });
}
