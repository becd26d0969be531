/*
 * Schedules the threads of a simulated PC so that one runs at a time, on a clock of its own. Each
 * machine thread is a host thread that runs only after receiving the token; wait and yield give it
 * up, and dispatchNext picks who gets it next. When no thread is ready, the clock moves to the
 * earliest deadline, at once or at real speed. A system thread runs timed work and work posted
 * from outside. Threads are ended by the ThreadTerminated exception, which unwinds them to
 * runThread.
 */
#include "platform/machine/machine.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace machine {

namespace {
// Tells which machine and machine thread the host thread belongs to; null on threads from outside.
thread_local Machine* tlsMachine = nullptr;
thread_local Thread* tlsThread = nullptr;
}  // namespace

// A waitable that goes away while threads still wait on it (a test's local
// event, say) leaves those waits without it rather than dangling.
Waitable::~Waitable() {
  for (Thread* t : waiters_) Machine::forgetObject(*t, *this);
}

void Machine::forgetObject(Thread& t, Waitable& object) {
  auto& list = t.waitObjects_;
  // A wait left with no objects can no longer complete by a signal, only by its deadline, an APC
  // or termination.
  list.erase(std::remove(list.begin(), list.end(), &object), list.end());
}

void Waitable::notify() {
  // Returns before asking for the current machine, which aborts on a thread that has none.
  if (waiters_.empty()) return;
  Machine::current().notifyWaiters(*this);
}

Thread* Thread::current() { return tlsThread; }

Process* Process::current() { return tlsThread ? &tlsThread->process() : nullptr; }

Machine& Machine::current() {
  if (!tlsMachine) {
    std::fprintf(stderr, "machine: called from a thread that is not a machine thread\n");
    std::abort();
  }
  return *tlsMachine;
}

Machine* Machine::currentOrNull() { return tlsMachine; }

// The constructing thread itself becomes the root thread, already running and with no host thread
// to start. The system thread is made ready here but gets its first turn when root waits or
// yields.
Machine::Machine(Options options) : options_(options), random_(splitmix64(options.seed)) {
  assert(tlsMachine == nullptr && "one machine per thread");
  Process& system = createProcess("System", "");
  Thread& root = newThread(system, "root");
  root.state_ = Thread::State::Running;
  rootThread_ = &root;
  running_ = &root;
  tlsMachine = this;
  tlsThread = &root;
  systemThread_ = &startThread(system, "system", [this] {
    systemThreadLoop();
    return 0u;
  });
}

Machine::~Machine() {
  {
    shuttingDown_ = true;
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) {
      if (t.get() == rootThread_ || t->state_ == Thread::State::Done) continue;
      // A blocked thread is woken so that its wait can throw; a ready one notices the flag when
      // its turn comes.
      t->terminate_ = true;
      if (t->state_ == Thread::State::Blocked) {
        removeWait(*t);
        t->waitResult_ = {};
        makeReady(*t);
      }
    }
  }
  // Waiting hands over the token, which the others need in order to unwind. The loop goes by index
  // because a thread started meanwhile would make threads_ grow and break iterators.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    Thread* t = threads_[i].get();
    if (t != rootThread_ && t->state_ != Thread::State::Done) waitOne(*t, std::nullopt, "machine shutdown");
  }
  for (auto& t : threads_)
    if (t->host_.joinable()) t->host_.join();
  tearingDown_ = true;
  services_.clear();
  while (!serviceOrder_.empty()) serviceOrder_.pop_back();  // last made, first gone
  // Cleared after the services are gone, so their destructors can still reach the current machine.
  tlsMachine = nullptr;
  tlsThread = nullptr;
}

bool Machine::faultFails(std::string_view point) {
  FaultHit hit = faults_.pass(point);
  // The delay passes in machine time and is served whether or not the call then fails.
  if (hit.delay != 0 && tlsThread) sleep(hit.delay, false, point);
  return hit.fail;
}

// --- processes and threads

Process& Machine::createProcess(std::string image, std::string commandLine) {
  processes_.push_back(std::unique_ptr<Process>(new Process(nextProcessId_, std::move(image), std::move(commandLine))));
  nextProcessId_ += 4;
  return *processes_.back();
}

Thread& Machine::newThread(Process& process, std::string name) {
  threads_.push_back(std::unique_ptr<Thread>(new Thread(*this, process, nextThreadId_, std::move(name))));
  nextThreadId_ += 4;
  Thread& t = *threads_.back();
  process.threads_.push_back(&t);
  return t;
}

// The new thread does not run yet: it is queued as ready, and its host thread waits in runThread
// until the caller gives up the token.
Thread& Machine::startThread(Process& process, std::string name, std::function<std::uint32_t()> body) {
  Thread& t = newThread(process, std::move(name));
  t.body_ = std::move(body);
  {
    std::lock_guard lock(mutex_);
    makeReady(t);
  }
  t.host_ = std::thread([this, &t] { runThread(t); });
  return t;
}

Process& Machine::startProcess(std::string image, std::string commandLine, ProgramEntry entry) {
  Process& p = createProcess(image, commandLine);
  // The body holds its own copies of the entry and command line, as it runs after this call has
  // returned.
  startThread(p, image, [entry = std::move(entry), commandLine] { return entry(commandLine); });
  return p;
}

void Machine::exitThread(std::uint32_t code) {
  Thread& self = *tlsThread;
  // Set before the throw, because runThread leaves the code alone when it catches
  // ThreadTerminated.
  self.exitCode_ = code;
  throw ThreadTerminated{};
}

void Machine::terminateProcess(Process& process, std::uint32_t code) {
  if (process.ended_) return;
  process.exitCode_ = code;
  // Makes threadEnded keep this code instead of taking the first thread's.
  process.exitCodeSet_ = true;
  bool self = false;
  {
    std::lock_guard lock(mutex_);
    for (Thread* t : process.threads_) {
      if (t->state_ == Thread::State::Done) continue;
      t->exitCode_ = code;
      // The calling thread is left for last: throwing at once would leave the loop before the
      // other threads are marked. Those unwind on their later turns, so they may still be alive
      // when this returns.
      if (t == tlsThread) {
        self = true;
        continue;
      }
      t->terminate_ = true;
      if (t->state_ == Thread::State::Blocked) {
        removeWait(*t);
        t->waitResult_ = {};
        makeReady(*t);
      }
    }
  }
  if (self) throw ThreadTerminated{};
}

void Machine::runThread(Thread& t) {
  tlsMachine = this;
  tlsThread = &t;
  {
    std::unique_lock lock(mutex_);
    // The token is a flag under the mutex, so one given before this host thread gets here is not
    // missed.
    t.cv_.wait(lock, [&] { return t.hasToken_; });
    t.hasToken_ = false;
    t.state_ = Thread::State::Running;
    running_ = &t;
  }
  std::uint32_t code = 0;
  try {
    if (!t.terminate_) code = t.body_();
    t.exitCode_ = code;
  } catch (const ThreadTerminated&) {
    // exitCode_ was set by whoever ended the thread
  }
  // Frees whatever the body captured while the thread still counts as running.
  t.body_ = nullptr;
  threadEnded(t);
  std::unique_lock lock(mutex_);
  // Passes the token on for the last time; this host thread does not wait for it again.
  dispatchNext(lock);
}

void Machine::threadEnded(Thread& t) {
  // The hooks run before the thread is marked done and before its waiters are told.
  for (auto& hook : threadEndHooks_) hook(t);
  t.state_ = Thread::State::Done;
  notifyWaiters(t);
  Process& p = t.process();
  bool all = std::all_of(p.threads_.begin(), p.threads_.end(),
                         [](Thread* x) { return x->state_ == Thread::State::Done; });
  if (!all || p.ended_) return;
  // Without an explicit code the process takes that of its first thread: if that returned 3 and a
  // later one 7, the process ends with 3.
  if (!p.exitCodeSet_) p.exitCode_ = p.threads_.front()->exitCode_;
  for (auto& hook : processEndHooks_) hook(p);
  p.ended_ = true;
  p.locals_.clear();
  // Told last, so that a woken waiter finds the exit code set and the process-local state gone.
  notifyWaiters(p);
}

// --- scheduler

void Machine::makeReady(Thread& t) {
  std::uint64_t seq = sequence_++;
  // With seed 0 the order value is the sequence number itself; another seed scrambles it, but the
  // same seed gives the same values on each run.
  std::uint64_t order = options_.seed == 0 ? seq : splitmix64(seq ^ options_.seed);
  t.state_ = Thread::State::Ready;
  ready_.insert(ReadyKey{now_, order, seq, &t});
}

// Undoes both sides of a wait: the thread leaves each object's waiter list and the deadline table.
// deadline_ must still hold the value it was filed under, so wait resets it only after waking.
void Machine::removeWait(Thread& t) {
  for (Waitable* w : t.waitObjects_) {
    auto& list = w->waiters_;
    list.erase(std::remove(list.begin(), list.end(), &t), list.end());
  }
  t.waitObjects_.clear();
  if (t.inTimed_) {
    timed_.erase({*t.deadline_, t.timedKey_});
    t.inTimed_ = false;
  }
}

void Machine::wakeWaiter(Thread& t, WaitResult result) {
  removeWait(t);
  t.waitResult_ = result;
  makeReady(t);
}

bool Machine::tryComplete(Thread& t) {
  auto& objects = t.waitObjects_;
  // A plain sleep has no objects and must not complete here, only by its deadline.
  if (objects.empty()) return false;
  if (t.waitAll_) {
    // All objects are checked before one is satisfied, so a wait for all takes nothing while a
    // single one is missing.
    for (Waitable* w : objects)
      if (!w->signaledFor(t)) return false;
    bool abandoned = false;
    for (Waitable* w : objects) abandoned |= w->satisfy(t);
    t.waitResult_ = {WaitResult::Kind::Object, 0, abandoned};
    return true;
  }
  // The lowest index wins: with objects 1 and 2 both signaled, the result is 1 and object 2 is
  // left untouched.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->signaledFor(t)) {
      bool abandoned = objects[i]->satisfy(t);
      t.waitResult_ = {WaitResult::Kind::Object, static_cast<int>(i), abandoned};
      return true;
    }
  }
  return false;
}

void Machine::notifyWaiters(Waitable& object) {
  // A copy, because waking a thread removes it from the object's own list. Each waiter is tested
  // afresh, since an earlier one may have used up the signal.
  std::vector<Thread*> waiters = object.waiters_;
  for (Thread* t : waiters) {
    if (t->state_ != Thread::State::Blocked || t->waitObjects_.empty()) continue;
    if (tryComplete(*t)) {
      WaitResult result = t->waitResult_;
      wakeWaiter(*t, result);
    }
  }
}

void Machine::blockAndSwitch(Thread& self) {
  std::unique_lock lock(mutex_);
  // yield has already made the thread ready, and that state must stand.
  if (self.state_ == Thread::State::Running) self.state_ = Thread::State::Blocked;
  dispatchNext(lock);
  // If dispatchNext chose this same thread, the token is already there and the wait ends at once.
  self.cv_.wait(lock, [&] { return self.hasToken_; });
  self.hasToken_ = false;
  self.state_ = Thread::State::Running;
  running_ = &self;
  tlsMachine = this;
}

// The caller holds the mutex. Ready threads come first, then outside work, then the earliest
// deadline; after waking a thread the loop goes round again to hand it the token.
void Machine::dispatchNext(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (!ready_.empty()) {
      ReadyKey key = *ready_.begin();
      ready_.erase(ready_.begin());
      running_ = key.thread;
      key.thread->hasToken_ = true;
      key.thread->cv_.notify_one();
      return;
    }
    if (!outside_.empty() && systemThread_->state_ == Thread::State::Blocked) {
      wakeWaiter(*systemThread_, {WaitResult::Kind::Object, 0, false});
      continue;
    }
    if (!timed_.empty()) {
      // Copied out of the table, as wakeWaiter erases this entry.
      auto [key, t] = *timed_.begin();
      Time deadline = key.first;
      if (options_.realTime && deadline > now_) {
        auto start = Clock::now();
        // Machine time counts 100 ns units, so a deadline 250000 units away is a wait of 25000
        // microseconds.
        auto span = std::chrono::microseconds((deadline - now_) / 10);
        idle_.wait_for(lock, span, [&] { return !outside_.empty(); });
        Time elapsed = static_cast<Time>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() * 10);
        // Outside work can end the wait early, so the clock moves by the time really spent, but
        // not past the deadline.
        now_ = std::min(deadline, now_ + elapsed);
        continue;
      }
      // Simulated time jumps to the deadline without waiting; max keeps the clock from running
      // backwards.
      now_ = std::max(now_, deadline);
      wakeWaiter(*t, {WaitResult::Kind::Timeout, -1, false});
      continue;
    }
    if (options_.realTime) {
      idle_.wait(lock, [&] { return !outside_.empty(); });
      continue;
    }
    // Every thread waits and none has a deadline.
    std::string report = "deadlock: every machine thread waits with no time limit\n" + describeThreads();
    std::fputs(report.c_str(), stderr);
    // The root thread is woken to throw the report from its own wait.
    rootThread_->deadlocked_ = true;
    rootThread_->deadlockReport_ = report;
    wakeWaiter(*rootThread_, {});
  }
}

std::string Machine::describeThreads() const {
  std::ostringstream out;
  out << "seed " << options_.seed << ", machine time " << now_ / 10 << " us, os " << osName(options_.os) << "\n";
  for (const auto& t : threads_) {
    if (t->state_ == Thread::State::Done) continue;
    out << "  thread " << t->id_ << " \"" << t->name_ << "\" of " << t->process_->image_ << ": ";
    switch (t->state_) {
      case Thread::State::Created:
      case Thread::State::Ready: out << "ready"; break;
      case Thread::State::Running: out << "running"; break;
      case Thread::State::Blocked:
        out << "waits on " << t->waitWhat_;
        if (t->deadline_) out << " until " << *t->deadline_ / 10 << " us";
        if (t->alertable_) out << " (alertable)";
        break;
      case Thread::State::Done: break;
    }
    out << "\n";
  }
  return out.str();
}

// --- waits

void Machine::throwTerminated(Thread&) { throw ThreadTerminated{}; }

void Machine::runApcs(Thread& t) {
  while (!t.apcs_.empty()) {
    // Taken off the list before it runs, since an APC may queue another; the loop then runs that
    // one too.
    auto apc = std::move(t.apcs_.front());
    t.apcs_.erase(t.apcs_.begin());
    apc();
  }
}

WaitResult Machine::wait(std::span<Waitable* const> objects, bool waitAll, std::optional<Time> timeout,
                         bool alertable, std::string_view what) {
  Thread& self = *tlsThread;
  assert(running_ == &self);
  // While a terminated thread unwinds, its waits return at once.
  if (self.terminate_) {
    // Throwing from a destructor during unwinding would end the whole program, so such a wait
    // returns an empty result instead.
    if (std::uncaught_exceptions() == 0) throwTerminated(self);
    return {};
  }
  // Pending APCs go before the objects, even if one of those is signaled already.
  if (alertable && !self.apcs_.empty()) {
    runApcs(self);
    return {WaitResult::Kind::Alerted, -1, false};
  }
  self.waitObjects_.assign(objects.begin(), objects.end());
  self.waitAll_ = waitAll;
  self.alertable_ = alertable;
  // An object that is already signaled completes the wait without giving up the token.
  if (tryComplete(self)) {
    self.waitObjects_.clear();
    return self.waitResult_;
  }
  // A zero timeout only polls. It makes sleep(0) return without a switch; yield is the call that
  // lets others run.
  if (timeout && *timeout == 0) {
    self.waitObjects_.clear();
    return {};
  }
  self.waitWhat_ = std::string(what);
  {
    std::lock_guard lock(mutex_);
    for (Waitable* w : self.waitObjects_) w->waiters_.push_back(&self);
    self.deadline_ = timeout ? std::optional<Time>(now_ + *timeout) : std::nullopt;
    if (self.deadline_) {
      // The sequence number keeps waits with equal deadlines apart in the table, the earlier wait
      // first.
      self.timedKey_ = sequence_++;
      timed_.emplace(std::make_pair(*self.deadline_, self.timedKey_), &self);
      self.inTimed_ = true;
    }
  }
  blockAndSwitch(self);
  self.deadline_.reset();
  self.alertable_ = false;
  if (self.deadlocked_) {
    self.deadlocked_ = false;
    throw DeadlockError(std::move(self.deadlockReport_));
  }
  if (self.terminate_) {
    if (std::uncaught_exceptions() == 0) throwTerminated(self);
    return {};
  }
  // The APCs run here, on the thread that waited, not on the one that queued them.
  if (self.waitResult_.kind == WaitResult::Kind::Alerted) runApcs(self);
  return self.waitResult_;
}

WaitResult Machine::waitOne(Waitable& object, std::optional<Time> timeout, std::string_view what, bool alertable) {
  Waitable* objects[] = {&object};
  return wait(objects, false, timeout, alertable, what);
}

WaitResult Machine::sleep(Time duration, bool alertable, std::string_view what) {
  return wait({}, false, duration, alertable, what);
}

void Machine::yield() {
  Thread& self = *tlsThread;
  if (self.terminate_) throwTerminated(self);
  {
    std::lock_guard lock(mutex_);
    makeReady(self);
  }
  blockAndSwitch(self);
  if (self.terminate_ && std::uncaught_exceptions() == 0) throwTerminated(self);
}

void Machine::queueApc(Thread& thread, std::function<void()> apc) {
  if (thread.state_ == Thread::State::Done) return;
  thread.apcs_.push_back(std::move(apc));
  // A thread that is not in an alertable wait keeps the APC until its next one.
  if (thread.state_ == Thread::State::Blocked && thread.alertable_)
    wakeWaiter(thread, {WaitResult::Kind::Alerted, -1, false});
}

// --- timed work

std::uint64_t Machine::post(Time due, std::function<void()> work) {
  std::uint64_t id = nextPostId_++;
  Posted item{due, id, std::move(work)};
  // Sorted by due time, then by id, so work due at the same moment runs in the order it was
  // posted.
  auto at = std::upper_bound(posted_.begin(), posted_.end(), item, [](const Posted& a, const Posted& b) {
    return a.due != b.due ? a.due < b.due : a.id < b.id;
  });
  bool head = at == posted_.begin();
  posted_.insert(at, std::move(item));
  // The system thread already sleeps until the old head is due. With that at 500, new work for 300
  // must wake it, while work for 700 can wait its turn.
  if (head) wakeSystemThread();
  return id;
}

bool Machine::cancelPost(std::uint64_t id) {
  auto it = std::find_if(posted_.begin(), posted_.end(), [id](const Posted& p) { return p.id == id; });
  // Also the answer for work that has already run. The system thread is not woken: at worst it
  // wakes at the old time, finds nothing due and waits again.
  if (it == posted_.end()) return false;
  posted_.erase(it);
  return true;
}

// For host threads that are not machine threads: the work is queued under the mutex and later run
// by the system thread.
void Machine::postFromOutside(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  outside_.push_back(std::move(work));
  idle_.notify_all();
}

void Machine::wakeSystemThread() { systemWake_.set(); }

void Machine::systemThreadLoop() {
  for (;;) {
    std::vector<std::function<void()>> outside;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that the work runs without the mutex, which it may need itself, to start a
      // thread for example.
      outside.swap(outside_);
    }
    for (auto& work : outside) work();
    while (!posted_.empty() && posted_.front().due <= now_) {
      // Moved out and erased first, because the work may post or cancel and so change the list.
      auto work = std::move(posted_.front().work);
      posted_.erase(posted_.begin());
      work();
    }
    std::optional<Time> timeout;
    // What is left is due later than now, so the unsigned difference cannot wrap.
    if (!posted_.empty()) timeout = posted_.front().due - now_;
    waitOne(systemWake_, timeout, posted_.empty() ? "timer queue (idle)" : "timer queue");
  }
}

}  // namespace machine
