// The one thing the command routines need of the channel: one bulk write and
// one bulk read at a time. The device channel implements it over its handle.
#pragma once

#include <windows.h>

namespace vqmp3 {

class CommandChannel {
 public:
  virtual ~CommandChannel() = default;
  // One bulk write of exactly `length` bytes; true when all of them went.
  [[nodiscard]] virtual bool write(const BYTE* data, DWORD length) = 0;
  // One bulk read of `length` bytes, moved as whole 64-byte units; only the
  // first `length` bytes land in `buffer`. True when every unit arrived.
  [[nodiscard]] virtual bool read(BYTE* buffer, DWORD length) = 0;
};

}  // namespace vqmp3
