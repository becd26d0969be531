// The simulated PC: one clock, one scheduler, processes and threads, the
// trace, fault points and the OS version. Machine threads are real threads
// that run one at a time: a thread holds the run token until it waits, and
// the token goes to the next runnable thread in (wake time, sequence, seed)
// order. The clock moves only when every machine thread waits, and then
// jumps to the earliest deadline, so a 300 s wait costs no real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/machine/faults.h"
#include "platform/machine/os_version.h"
#include "platform/machine/random.h"
#include "platform/machine/trace.h"
#include "platform/machine/waitable.h"

namespace machine {

class Machine;
class Process;

// Thrown inside a machine thread that is being ended (ExitThread,
// ExitProcess, TerminateProcess, machine shutdown). Only the thread's own
// start routine catches it; never catch it elsewhere.
struct ThreadTerminated {};

// Thrown in the root thread when every machine thread waits with no deadline.
class DeadlockError : public std::exception {
 public:
  explicit DeadlockError(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return report_.c_str(); }

 private:
  std::string report_;
};

struct WaitResult {
  enum class Kind { Object, Timeout, Alerted };
  Kind kind = Kind::Timeout;
  int index = -1;          // which object satisfied a wait for any
  bool abandoned = false;  // the object was a mutex whose owner ended
};

class Thread : public Waitable {
 public:
  enum class State { Created, Ready, Running, Blocked, Done };

  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  Process& process() const { return *process_; }
  State state() const { return state_; }
  std::uint32_t exitCode() const { return exitCode_; }
  // Per-thread last error of the Win32 stand-in.
  std::uint32_t lastError = 0;

  bool signaledFor(const Thread&) const override { return state_ == State::Done; }
  bool satisfy(Thread&) override { return false; }

  static Thread* current();

 private:
  friend class Machine;
  Thread(Machine& m, Process& p, std::uint32_t id, std::string name)
      : machine_(m), process_(&p), id_(id), name_(std::move(name)) {}

  Machine& machine_;
  Process* process_;
  std::uint32_t id_;
  std::string name_;
  State state_ = State::Created;
  std::uint32_t exitCode_ = 0;
  std::function<std::uint32_t()> body_;
  std::thread host_;
  std::condition_variable cv_;
  bool hasToken_ = false;

  // The wait in progress.
  std::vector<Waitable*> waitObjects_;
  bool waitAll_ = false;
  bool alertable_ = false;
  std::string waitWhat_;
  std::optional<Time> deadline_;
  WaitResult waitResult_;
  std::uint64_t timedKey_ = 0;
  bool inTimed_ = false;

  std::vector<std::function<void()>> apcs_;
  bool terminate_ = false;
  bool deadlocked_ = false;
  std::string deadlockReport_;
};

// Module state kept "per process": each simulated process has its own.
class Process : public Waitable {
 public:
  std::uint32_t id() const { return id_; }
  const std::string& image() const { return image_; }
  const std::string& commandLine() const { return commandLine_; }
  bool ended() const { return ended_; }
  std::uint32_t exitCode() const { return exitCode_; }
  const std::vector<Thread*>& threads() const { return threads_; }

  bool signaledFor(const Thread&) const override { return ended_; }
  bool satisfy(Thread&) override { return false; }

  template <class T>
  T& local(const void* key) {
    auto& slot = locals_[key];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  static Process* current();

 private:
  friend class Machine;
  Process(std::uint32_t id, std::string image, std::string commandLine)
      : id_(id), image_(std::move(image)), commandLine_(std::move(commandLine)) {}

  std::uint32_t id_;
  std::string image_;
  std::string commandLine_;
  bool ended_ = false;
  bool exitCodeSet_ = false;
  std::uint32_t exitCode_ = 0;
  std::vector<Thread*> threads_;
  std::map<const void*, std::shared_ptr<void>> locals_;
};

// A value of type T for each simulated process; declare one as a static.
template <class T>
class ProcessLocal {
 public:
  T& get() { return Process::current()->local<T>(this); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }
};

// The entry point of a program, given the text after its own path.
using ProgramEntry = std::function<std::uint32_t(const std::string& commandLine)>;

class Machine {
 public:
  struct Options {
    std::uint64_t seed = 0;
    OsVersion os = OsVersion::Win98;
    // The clock follows real time: for a person at a terminal.
    bool realTime = false;
  };

  // The calling thread becomes the root machine thread and holds the token.
  explicit Machine(Options options);
  Machine() : Machine(Options{}) {}
  // Ends every other machine thread; call from the root thread.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static Machine& current();
  static Machine* currentOrNull();

  Time now() const { return now_; }
  OsVersion os() const { return options_.os; }
  void setOs(OsVersion v) { options_.os = v; }
  std::uint64_t seed() const { return options_.seed; }
  Random& random() { return random_; }
  Trace& trace() { return trace_; }
  Faults& faults() { return faults_; }
  Process& rootProcess() { return *processes_.front(); }
  Thread& rootThread() { return *rootThread_; }

  // Passes a fault point on the calling thread: holds it for the armed delay
  // and says whether the call must fail.
  bool faultFails(std::string_view point);

  // --- processes and threads
  Process& createProcess(std::string image, std::string commandLine);
  // Starts a thread; it runs when the token reaches it. The body's result is
  // the thread's exit code.
  Thread& startThread(Process& process, std::string name, std::function<std::uint32_t()> body);
  // Starts a program in a new process with its main thread.
  Process& startProcess(std::string image, std::string commandLine, ProgramEntry entry);
  // Ends the calling thread (throws ThreadTerminated).
  [[noreturn]] void exitThread(std::uint32_t code);
  // Ends every thread of `process`; when it is the caller's, the caller too.
  void terminateProcess(Process& process, std::uint32_t code);

  // Called as each thread ends (with the token, before waiters wake) and as
  // each process ends; the Win32 stand-in abandons mutexes and closes handles.
  void addThreadEndHook(std::function<void(Thread&)> hook) { threadEndHooks_.push_back(std::move(hook)); }
  void addProcessEndHook(std::function<void(Process&)> hook) { processEndHooks_.push_back(std::move(hook)); }

  // --- waits
  // Waits for one (waitAll false) or all of `objects`, for at most `timeout`
  // (none: forever). An alertable wait runs the thread's queued APCs and then
  // returns Alerted. `what` names the wait in a deadlock report.
  WaitResult wait(std::span<Waitable* const> objects, bool waitAll, std::optional<Time> timeout,
                  bool alertable, std::string_view what);
  WaitResult waitOne(Waitable& object, std::optional<Time> timeout, std::string_view what,
                     bool alertable = false);
  // Sleeps for `duration`; an alertable sleep ends early for APCs.
  WaitResult sleep(Time duration, bool alertable = false, std::string_view what = "Sleep");
  // Lets every thread that is runnable now go first.
  void yield();

  // Queues a user APC to `thread`; it runs in that thread's next alertable wait.
  void queueApc(Thread& thread, std::function<void()> apc);

  // --- timed work
  // Runs `work` on the machine's system thread when the clock reaches `due`.
  std::uint64_t post(Time due, std::function<void()> work);
  std::uint64_t postAfter(Time delay, std::function<void()> work) { return post(now_ + delay, std::move(work)); }
  bool cancelPost(std::uint64_t id);
  // From a thread outside the machine (a terminal reader in real-time mode):
  // runs `work` on the system thread as soon as possible.
  void postFromOutside(std::function<void()> work);

  // --- one instance of T per machine, made on first use with T(Machine&)
  template <class T>
  T& service() {
    auto key = std::type_index(typeid(T));
    auto it = services_.find(key);
    if (it == services_.end()) {
      auto made = std::make_shared<T>(*this);
      serviceOrder_.push_back(made);
      it = services_.emplace(key, made).first;
    }
    return *static_cast<T*>(it->second.get());
  }

  // True while the machine takes its services down: objects that outlive
  // their service must not reach for it then.
  bool tearingDown() const { return tearingDown_; }

  // What each thread waits on: the deadlock report, and for failing tests.
  std::string describeThreads() const;

 private:
  struct ReadyKey {
    Time time;
    std::uint64_t order;  // the sequence number, shuffled by the seed
    std::uint64_t sequence;
    Thread* thread;
    bool operator<(const ReadyKey& o) const {
      if (time != o.time) return time < o.time;
      if (order != o.order) return order < o.order;
      return sequence < o.sequence;
    }
  };
  struct Posted {
    Time due;
    std::uint64_t id;
    std::function<void()> work;
  };

  Thread& newThread(Process& process, std::string name);
  void makeReady(Thread& t);
  void removeWait(Thread& t);
  void wakeWaiter(Thread& t, WaitResult result);
  bool tryComplete(Thread& t);
  void blockAndSwitch(Thread& self);
  void dispatchNext(std::unique_lock<std::mutex>& lock);
  void runThread(Thread& t);
  void threadEnded(Thread& t);
  void processThreadEnded(Process& p, Thread& t);
  void runApcs(Thread& t);
  [[noreturn]] void throwTerminated(Thread& t);
  void systemThreadLoop();
  void wakeSystemThread();
  friend class Waitable;
  static void forgetObject(Thread& t, Waitable& object);
  void notifyWaiters(Waitable& object);

  Options options_;
  Time now_ = 0;
  Random random_;
  Trace trace_;
  Faults faults_;

  mutable std::mutex mutex_;  // scheduler hand-off and outside posts
  std::condition_variable idle_;
  std::uint64_t sequence_ = 0;
  std::set<ReadyKey> ready_;
  std::map<std::pair<Time, std::uint64_t>, Thread*> timed_;
  Thread* running_ = nullptr;
  bool shuttingDown_ = false;
  bool tearingDown_ = false;

  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<std::unique_ptr<Thread>> threads_;
  Thread* rootThread_ = nullptr;
  Thread* systemThread_ = nullptr;
  std::uint32_t nextProcessId_ = 4;
  std::uint32_t nextThreadId_ = 8;

  std::vector<Posted> posted_;  // kept sorted by (due, id)
  std::uint64_t nextPostId_ = 1;
  std::vector<std::function<void()>> outside_;
  EventObject systemWake_{false, false};

  std::vector<std::function<void(Thread&)>> threadEndHooks_;
  std::vector<std::function<void(Process&)>> processEndHooks_;

  std::map<std::type_index, std::shared_ptr<void>> services_;
  std::vector<std::shared_ptr<void>> serviceOrder_;
};

// The machine's clock, for code that has no machine reference at hand.
inline Time now() { return Machine::current().now(); }

}  // namespace machine
