// The one handle table of the Win32 stand-in. Every kernel object a handle
// can name (event, mutex, semaphore, file, device, process, thread, find
// search) derives from KernelObject. Handles belong to the process that made
// them and are closed when it ends. Internal to the stand-ins.
#pragma once

#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "win32/errors.h"
#include "win32/types.h"

namespace win32 {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject() = default;
  // What a wait on the object waits for; null when it cannot be waited on.
  virtual machine::Waitable* waitable() { return nullptr; }
  // One handle to the object was closed (files send cleanup here).
  virtual void handleClosed() {}
  virtual const char* kind() const = 0;
};

// Makes a new handle to `object`, owned by the calling process.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, of kind T; null (and ERROR_INVALID_HANDLE) when
// the handle is not open or names another kind. Pseudo handles of the
// current process and thread are understood.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle);

// Number of handles open in the whole machine (tests look for leaks).
std::size_t openHandleCount();

// Sets the calling thread's last error; a convenience for returning FALSE.
void setLastError(DWORD error);

}  // namespace win32

extern "C++" {
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);
}

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

template <class T>
std::shared_ptr<T> win32::lookupHandleAs(HANDLE handle) {
  auto object = lookupHandle(handle);
  if (!object) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}
