// What every NAND media operation works on: the media table, the scan state
// of media row 0, and the few services of the library's connection that the
// operations need (channel, DCC version, device lock, progress), behind one
// small interface so that the same code runs against any channel.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>

#include "devlib/VqMp3.h"
#include "devlib/command_channel.h"
#include "devlib/nand_commands.h"
#include "devlib/nand_format.h"

namespace vqmp3 {

inline constexpr DWORD MEDIA_KIND_NAND = 1;
inline constexpr DWORD MEDIA_KIND_MMC = 2;

struct MediaKindRow {
  DWORD kind;       // MEDIA_KIND_NAND or MEDIA_KIND_MMC
  BYTE cardNumber;  // slot for the memory-card commands
  DWORD third;      // not read
};

// One row only: row 0, the player's NAND flash. Nothing writes it.
inline constexpr std::array<MediaKindRow, 1> MediaKindTable = {{{MEDIA_KIND_NAND, 0, 0}}};
inline constexpr UCHAR NAND_MEDIA_ROW = 0;

// The table's row, or null for a media number it does not hold.
constexpr const MediaKindRow* MediaKindOf(UCHAR row) {
  return row < MediaKindTable.size() ? &MediaKindTable[row] : nullptr;
}
constexpr bool IsNandRow(UCHAR row) {
  const MediaKindRow* r = MediaKindOf(row);
  return r && r->kind == MEDIA_KIND_NAND;
}

// The scan state of media row 0; one per process, kept while the device is
// open. blockStatus and ioBuffer are page allocations owned by the library.
struct MediaScanState {
  DWORD mediaType = MEDIA_TYPE_UNKNOWN;  // passed to the last scan
  BYTE* blockStatus = nullptr;           // one BlockStatus per physical block
  DWORD blockCount = 0;                  // entries of blockStatus
  BYTE* ioBuffer = nullptr;              // one block of raw pages, P × 528 bytes
  std::size_t ioBufferSize = 0;
  DWORD cisBlock = 0;
  DWORD systemBlockCount = 0;    // system blocks at the top of the flash
  DWORD firstReservedBlock = 0;  // lowest block of the reserved area
  // Good blocks (free or system) after the CIS, counted by the last scan: a
  // reserved area with the boot area must fit into them.
  DWORD goodBlocksAfterCis = 0;
  // The last scan ran to its end for mediaType; the other operations refuse
  // a table that is not.
  bool scanned = false;
};

// The media row as the NAND command routines take it.
inline NandRow RowOf(const MediaScanState& s) {
  return NandRow{NAND_MEDIA_ROW, s.mediaType, s.ioBuffer, s.ioBufferSize};
}

// The connection's services, as the media operations use them.
class MediaHost {
 public:
  virtual ~MediaHost() = default;
  virtual CommandChannel& channel() = 0;
  virtual DWORD dccVersion() = 0;
  virtual void lockDevice() = 0;
  virtual void unlockDevice() = 0;
  // VqMp3DDGetDeviceVersion and VqMp3DDSetFormatStatus.
  [[nodiscard]] virtual bool readDeviceVersion(DWORD& version) = 0;
  [[nodiscard]] virtual bool setFormatStatus(int status) = 0;
  // VqMp3SetPhase, VqMp3SetProgress, the phase of VqMp3GetProgress, and the
  // percentage set outright.
  virtual void setPhase(ULONG phase, double progress, HANDLE event) = 0;
  virtual void addProgress(double increment) = 0;
  virtual void setPercentage(double value) = 0;
  virtual ULONG phase() = 0;
};

struct Media {
  MediaHost& host;
  MediaScanState& state;

  NandLink link() const { return NandLink{host.channel(), host.dccVersion()}; }
  const MediaGeometry* geometry() const { return GeometryOf(state.mediaType); }
};

// DeviceLock for a scope.
class DeviceLockScope {
 public:
  explicit DeviceLockScope(MediaHost& host) : host_(host) { host_.lockDevice(); }
  ~DeviceLockScope() { host_.unlockDevice(); }
  DeviceLockScope(const DeviceLockScope&) = delete;
  DeviceLockScope& operator=(const DeviceLockScope&) = delete;

 private:
  MediaHost& host_;
};

// A zero-filled page allocation released at the end of its scope.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  BYTE* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<BYTE> span() const { return {data_, size_}; }
  // Hands the allocation over to the caller.
  BYTE* release();

 private:
  BYTE* data_ = nullptr;
  std::size_t size_ = 0;
};

// Erases block b; true when the player answered that it erased. A failed
// exchange and a refused erase are told apart by `exchanged`.
struct EraseOutcome {
  bool exchanged;  // the command and its answer went through
  bool erased;     // and the status word was 0
};
EraseOutcome EraseOneBlock(const Media& m, DWORD block);
// Writes all P pages of block b with zero data and an all-zero redundant area.
[[nodiscard]] bool InvalidateBlock(const Media& m, DWORD block, DWORD pages);

}  // namespace vqmp3
