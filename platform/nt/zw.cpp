// Kernel handles of the registry and file services, and ZwClose.
#include "platform/nt/zw_handles.h"

namespace nt::detail {

namespace {

// Kernel handles carry the high bit, which keeps them apart from the user
// handles of the same machine.
constexpr ULONG_PTR kFirstHandle = 0x80000004;
constexpr ULONG_PTR kHandleStep = 4;

struct ZwHandles {
  explicit ZwHandles(machine::Machine&) {}
  std::map<HANDLE, std::shared_ptr<ZwObject>> open;
  ULONG_PTR next = kFirstHandle;
};

ZwHandles& zwHandles() { return theMachine().service<ZwHandles>(); }

}  // namespace

HANDLE insertZwHandle(std::shared_ptr<ZwObject> object) {
  auto& table = zwHandles();
  auto handle = reinterpret_cast<HANDLE>(table.next);
  table.next += kHandleStep;
  table.open.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<ZwObject> zwObject(HANDLE handle) {
  auto& open = zwHandles().open;
  auto it = open.find(handle);
  return it == open.end() ? nullptr : it->second;
}

bool closeZwHandle(HANDLE handle) { return zwHandles().open.erase(handle) != 0; }

}  // namespace nt::detail

using namespace nt::detail;

namespace nt {

std::size_t zwHandlesOutstanding() { return zwHandles().open.size(); }

}  // namespace nt

/* ZwClose (nt) */
NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  if (irqlAbove("ZwClose", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  return closeZwHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
