/*
 * Opens and releases the handle used for sector I/O. On the NT family this is the drive's own
 * volume; on Windows 9x/Me it is VWIN32, and the volume must also be locked before Open succeeds.
 * Close undoes whatever Open achieved, so it serves failed opens, normal ends and the destructor
 * alike.
 */
#include "utilities/msc_format/volume_access.h"

#include <cstdio>

#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"
#include "utilities/common/debug_trace.h"

namespace msc_format {

namespace {

void TraceOpenFailure() { DebugTrace("CreateFile failed with error: %d\n", static_cast<int>(GetLastError())); }

}  // namespace

HANDLE OpenPlayerVolume(CHAR letter) {
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
  // Both share flags are needed for the open to succeed while other programs hold the volume open.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) TraceOpenFailure();
  return h;
}

bool FormatVolume::Open(CHAR letter) {
  nt_ = IsWindowsNT() != FALSE;
  if (nt_) {
    handle_ = OpenPlayerVolume(letter);
    return handle_ != INVALID_HANDLE_VALUE;
  }
  handle_ = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    TraceOpenFailure();
    return false;
  }
  driveNumber_ = DriveNumberOfLetter(letter);
  // Writing below a file system that others still use would lose their data.
  locked_ = driveNumber_ && scsi_.LockVolume(handle_, driveNumber_, 0, 0);
  if (!locked_) {
    DebugTrace("Volume is in use by another application\n");
    // With locked_ false, this closes the VWIN32 handle without an unlock.
    Close();
    return false;
  }
  return true;
}

void FormatVolume::Close() {
  // The unlock goes through the handle, so it must come before CloseHandle.
  if (locked_) (void)scsi_.UnlockVolume(handle_, driveNumber_);
  locked_ = false;
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace msc_format
