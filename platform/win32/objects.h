// Kernel objects of the Win32 stand-in that more than one of its files use.
// Private to platform/win32.
#pragma once

#include <memory>

#include "platform/machine/machine.h"
#include "win32/handles.h"

namespace win32 {

class ProcessObject : public KernelObject {
 public:
  explicit ProcessObject(machine::Process& p) : process(p) {}
  machine::Waitable* waitable() override { return &process; }
  const char* kind() const override { return "process"; }
  machine::Process& process;
};

class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(machine::Thread& t) : thread(t) {}
  machine::Waitable* waitable() override { return &thread; }
  const char* kind() const override { return "thread"; }
  machine::Thread& thread;
};

// Maps a machine wait result to the platform's WAIT_* value.
DWORD waitResultCode(const machine::WaitResult& r);

// Milliseconds as the platform's waits take them (INFINITE: no limit).
std::optional<machine::Time> waitTimeout(DWORD milliseconds);

}  // namespace win32
