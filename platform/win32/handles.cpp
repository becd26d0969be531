/*
 * Keeps the current machine's table of open handles and turns handle values into shared kernel
 * objects and back. insertHandle enters an object under a new value with the running process as
 * owner, and lookupHandle finds it again. An entry leaves through CloseHandle or when its owner
 * ends, and either way the object's handleClosed runs after the entry is gone. Failures are
 * reported through the last error, which is kept per thread, so these calls need a current thread.
 */
#include <map>

#include "platform/win32/objects.h"
#include "win32/process.h"
#include "win32/sysinfo.h"

namespace win32 {

namespace {

// These values stand for whichever process or thread is asking, so they are resolved at each
// lookup and have no table entry.
constexpr LONG_PTR kCurrentProcess = -1;
constexpr LONG_PTR kCurrentThread = -2;

class HandleTable {
 public:
  // The hook holds a plain pointer to this table, so the table must stay in place for as long as
  // the machine can run it.
  explicit HandleTable(machine::Machine& m) {
    // A process's handles close when it ends, as on the platform.
    m.addProcessEndHook([this](machine::Process& p) { closeAllOf(p); });
  }

  // Values run 0x40, 0x44, 0x48 and are not reused after a close, so a stale handle is not found
  // instead of reaching a newer object.
  HANDLE insert(std::shared_ptr<KernelObject> object) {
    std::uintptr_t value = next_;
    next_ += 4;
    entries_[value] = Entry{std::move(object), machine::Process::current()};
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> find(HANDLE handle) const {
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == entries_.end() ? nullptr : it->second.object;
  }

  // Returns the object without calling handleClosed; the caller must do that.
  std::shared_ptr<KernelObject> remove(HANDLE handle) {
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == entries_.end()) return nullptr;
    auto object = std::move(it->second.object);
    entries_.erase(it);
    return object;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<KernelObject> object;
    machine::Process* owner;
  };

  // Entries are taken out first and told afterwards, so a handleClosed that opens or closes
  // handles cannot upset the iteration.
  void closeAllOf(machine::Process& p) {
    std::vector<std::shared_ptr<KernelObject>> closing;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == &p) {
        closing.push_back(std::move(it->second.object));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& object : closing) object->handleClosed();
  }

  std::map<std::uintptr_t, Entry> entries_;
  std::uintptr_t next_ = 0x40;
};

HandleTable& table() { return machine::Machine::current().service<HandleTable>(); }

}  // namespace

HANDLE insertHandle(std::shared_ptr<KernelObject> object) { return table().insert(std::move(object)); }

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  auto value = reinterpret_cast<LONG_PTR>(handle);
  // Each lookup of a pseudo handle makes a new wrapper object, so pointers from two lookups
  // differ.
  if (value == kCurrentProcess) return std::make_shared<ProcessObject>(*machine::Process::current());
  if (value == kCurrentThread) return std::make_shared<ThreadObject>(*machine::Thread::current());
  auto object = table().find(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Counts handles, not objects: a duplicated handle counts twice.
std::size_t openHandleCount() { return table().size(); }

void setLastError(DWORD error) { SetLastError(error); }

DWORD waitResultCode(const machine::WaitResult& r) {
  switch (r.kind) {
    case machine::WaitResult::Kind::Object:
      // The index of the object is added to the base code, so index 2 gives WAIT_OBJECT_0 + 2, or
      // WAIT_ABANDONED_0 + 2 when abandoned.
      return (r.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(r.index);
    case machine::WaitResult::Kind::Timeout: return WAIT_TIMEOUT;
    case machine::WaitResult::Kind::Alerted: return WAIT_IO_COMPLETION;
  }
  return WAIT_FAILED;
}

std::optional<machine::Time> waitTimeout(DWORD milliseconds) {
  // No value means waiting without a limit; 0 remains a real timeout of zero length.
  if (milliseconds == INFINITE) return std::nullopt;
  return machine::milliseconds(milliseconds);
}

}  // namespace win32

/* CloseHandle (win32) */
BOOL WINAPI CloseHandle(HANDLE hObject) {
  auto value = reinterpret_cast<LONG_PTR>(hObject);
  if (value == -1 || value == -2) return TRUE;  // pseudo handles need no closing
  auto object = win32::table().remove(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Runs once per closed handle, so an object with other handles must expect further calls.
  object->handleClosed();
  return TRUE;
}

/* DuplicateHandle (win32) */
BOOL WINAPI DuplicateHandle(HANDLE, HANDLE hSourceHandle, HANDLE, LPHANDLE lpTargetHandle, DWORD, BOOL,
                            DWORD dwOptions) {
  auto object = win32::lookupHandle(hSourceHandle);
  if (!object) return FALSE;
  // Checked before the insert, so a failed call leaves no handle behind.
  if (!lpTargetHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpTargetHandle = win32::insertHandle(object);
  // The new handle is already in the table when the source closes. For a pseudo handle the close
  // does nothing.
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  return TRUE;
}

/* GetLastError (win32) */
DWORD WINAPI GetLastError() { return machine::Thread::current()->lastError; }

/* SetLastError (win32) */
void WINAPI SetLastError(DWORD dwErrCode) { machine::Thread::current()->lastError = dwErrCode; }
