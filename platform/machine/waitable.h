// Dispatcher objects: anything a machine thread can wait on. Events,
// mutexes, semaphores, processes and threads of both the user-mode and the
// kernel-mode stand-ins are built on this one header.
#pragma once

#include <vector>

namespace machine {

class Thread;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable();

  // Whether a wait of `waiter` on this object would be satisfied now.
  virtual bool signaledFor(const Thread& waiter) const = 0;
  // The side effect of a satisfied wait (an auto-reset event resets, a mutex
  // is taken). Returns true when the object was abandoned.
  virtual bool satisfy(Thread& waiter) = 0;

  // Call after the object may have become signaled: satisfied waiters wake,
  // first come first served.
  void notify();

  bool hasWaiters() const { return !waiters_.empty(); }

 private:
  friend class Machine;
  std::vector<Thread*> waiters_;
};

// A manual- or auto-reset event: the common building block.
class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}

  void set() {
    signaled_ = true;
    notify();
  }
  void reset() { signaled_ = false; }
  // Wakes what waits now, then leaves the event reset.
  void pulse() {
    set();
    signaled_ = false;
  }
  bool isSet() const { return signaled_; }
  bool manualReset() const { return manual_; }

  bool signaledFor(const Thread&) const override { return signaled_; }
  bool satisfy(Thread&) override {
    if (!manual_) signaled_ = false;
    return false;
  }

 private:
  bool manual_;
  bool signaled_;
};

}  // namespace machine
