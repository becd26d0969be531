// Private to the kernel's registry and file services: the handles they give
// out. One table per machine holds keys and files, so ZwClose closes either.
#pragma once

#include <memory>

#include "platform/nt/kernel.h"

namespace nt::detail {

// What a Zw handle stands for.
class ZwObject {
 public:
  virtual ~ZwObject() = default;
};

HANDLE insertZwHandle(std::shared_ptr<ZwObject> object);
// The object of `handle`; null when the handle is not open.
std::shared_ptr<ZwObject> zwObject(HANDLE handle);
bool closeZwHandle(HANDLE handle);

// The object of `handle` as a T: STATUS_INVALID_HANDLE when it is not open,
// STATUS_OBJECT_TYPE_MISMATCH when it is another kind.
template <class T>
NTSTATUS zwObjectAs(HANDLE handle, std::shared_ptr<T>* out) {
  auto object = zwObject(handle);
  if (!object) return STATUS_INVALID_HANDLE;
  *out = std::dynamic_pointer_cast<T>(object);
  return *out ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

}  // namespace nt::detail
