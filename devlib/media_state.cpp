/*
 * Manages page allocations with a single owner, and erases or zeroes one block at a time through
 * the scan state's media row and the host's channel.
 */
#include "devlib/media_state.h"

#include <utility>

namespace vqmp3 {

PageBuffer::PageBuffer(std::size_t size)
    : data_(size ? static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) : nullptr),
      size_(data_ ? size : 0) {}

PageBuffer::~PageBuffer() {
  if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// The caller must free the result with VirtualFree; the buffer is empty afterwards, so its
// destructor releases nothing.
BYTE* PageBuffer::release() {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

EraseOutcome EraseOneBlock(const Media& m, DWORD block) {
  const MediaGeometry* g = m.geometry();
  if (!g) return {false, false};
  // Starts nonzero so that the block counts as erased only if the command stores a 0 here.
  DWORD status = 1;
  BYTE statusByte = 0;
  const NandRow row = RowOf(m.state);
  if (!EraseBlock(m.link(), row, BlockAddress(*g, block), g->pagesPerBlock, status, statusByte)) return {false, false};
  return {true, status == 0};
}

bool InvalidateBlock(const Media& m, DWORD block, DWORD pages) {
  const MediaGeometry* g = m.geometry();
  if (!g || pages == 0 || pages > g->pagesPerBlock) return false;
  // VirtualAlloc hands out zeroed pages, so the data needs no clearing before it is written.
  PageBuffer zeros(std::size_t{pages} * g->dataPageSize);
  if (!zeros) return false;
  NandRow row = RowOf(m.state);
  PageForm form;
  form.zero = true;
  return WritePages(m.link(), row, zeros.span(), pages, BlockAddress(*g, block), g->rawPageSize, g->dataPageSize, form,
                    nullptr);
}

}  // namespace vqmp3
