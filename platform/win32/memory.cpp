/*
 * Serves the Win32 page, local and global allocation calls from the host's C heap, recording each
 * block under its address in one of three maps. The maps belong to the current machine, and
 * whatever its programs leave allocated is freed when its Heaps is destroyed. Allocation and
 * release go through one shared pair of methods, while the API functions choose the map and turn
 * failures into Win32 error codes. A block must be freed through the family that allocated it,
 * since the other maps do not know its address.
 */
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/machine/machine.h"
#include "win32/memory.h"
#include "win32/handles.h"

namespace win32 {

namespace {

constexpr SIZE_T kPageSize = 4096;
constexpr SIZE_T kAlignment = 16;

struct Block {
  void* data;
  // The size the caller asked for, before rounding; GlobalSize reports this one.
  SIZE_T size;
};

// Every block the machine's programs hold, by kind.
class Heaps {
 public:
  explicit Heaps(machine::Machine&) {}
  ~Heaps() {
    for (auto* kind : {&pages, &local, &global})
      for (auto& [key, block] : *kind) std::free(block.data);
  }

  // The caller picks the map and the rounding; `point` names the fault that tests of the machine
  // can make fail.
  void* allocate(std::map<std::uintptr_t, Block>& kind, SIZE_T size, SIZE_T rounding, const char* point) {
    if (size == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Asked before the host heap is touched, so an injected failure leaves no block behind and
    // looks like real exhaustion.
    if (machine::Machine::current().faultFails(point)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // aligned_alloc wants a multiple of the alignment.
    SIZE_T unit = rounding < kAlignment ? kAlignment : rounding;
    // A 5000-byte page request becomes 8192. A 20-byte local one has its unit raised from 8 to 16
    // and becomes 32.
    SIZE_T rounded = (size + unit - 1) / unit * unit;
    void* data = std::aligned_alloc(kAlignment, rounded);
    if (!data) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // The whole rounded block is zeroed whatever flags were passed, as LocalAlloc and GlobalAlloc
    // ignore theirs.
    std::memset(data, 0, rounded);
    kind[reinterpret_cast<std::uintptr_t>(data)] = Block{data, size};
    return data;
  }

  // Only the exact start address matches. The entry goes with the memory, so a second free of the
  // same block returns false and never reaches std::free.
  bool release(std::map<std::uintptr_t, Block>& kind, const void* key) {
    auto it = kind.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == kind.end()) return false;
    std::free(it->second.data);
    kind.erase(it);
    return true;
  }

  std::map<std::uintptr_t, Block> pages, local, global;
};

Heaps& heaps() { return machine::Machine::current().service<Heaps>(); }

}  // namespace

// Counts live blocks, not bytes, in the order pages, local, global.
MemoryCounts memoryCounts() {
  auto& h = heaps();
  return {h.pages.size(), h.local.size(), h.global.size()};
}

}  // namespace win32

using win32::heaps;

/* VirtualAlloc (win32) */
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD) {
  // Only fresh committed allocations are made here; committing inside an
  // earlier reservation is not needed by the system.
  if (lpAddress || !(flAllocationType & MEM_COMMIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return heaps().allocate(heaps().pages, dwSize, win32::kPageSize, "VirtualAlloc");
}

/* VirtualFree (win32) */
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  // A decommit only checks that the address starts a page block; the block stays allocated and
  // recorded until MEM_RELEASE.
  if (dwFreeType == MEM_DECOMMIT) {
    auto it = heaps().pages.find(reinterpret_cast<std::uintptr_t>(lpAddress));
    if (it == heaps().pages.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    return TRUE;
  }
  // A release takes the whole block, hence the size must be zero.
  if (dwFreeType != MEM_RELEASE || dwSize != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!heaps().release(heaps().pages, lpAddress)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  return TRUE;
}

/* LocalAlloc (win32) */
HLOCAL WINAPI LocalAlloc(UINT, SIZE_T uBytes) { return heaps().allocate(heaps().local, uBytes, 8, "LocalAlloc"); }

/* LocalFree (win32) */
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  // Null means success here: freeing null does nothing, and a failed free hands the handle back.
  if (!hMem) return nullptr;
  if (!heaps().release(heaps().local, hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  return nullptr;
}

/* GlobalAlloc (win32) */
HGLOBAL WINAPI GlobalAlloc(UINT, SIZE_T dwBytes) {
  // Moveable and fixed blocks alike: the handle is the address, which callers
  // still reach through GlobalLock.
  return heaps().allocate(heaps().global, dwBytes, 8, "GlobalAlloc");
}

/* GlobalFree (win32) */
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  if (!heaps().release(heaps().global, hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  return nullptr;
}

/* GlobalLock (win32) */
LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
  // No lock count is kept; locking just confirms that the handle is a live global block and
  // returns it as the address.
  if (!heaps().global.count(reinterpret_cast<std::uintptr_t>(hMem))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return hMem;
}

/* GlobalUnlock (win32) */
BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
  // FALSE is returned either way, so the last error alone separates a good unlock from a bad
  // handle.
  SetLastError(heaps().global.count(reinterpret_cast<std::uintptr_t>(hMem)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return FALSE;  // the lock count reached zero
}

/* GlobalSize (win32) */
SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
  auto it = heaps().global.find(reinterpret_cast<std::uintptr_t>(hMem));
  if (it == heaps().global.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.size;
}
