// The handle that the formatter's sector I/O goes through: the player's
// volume on the NT family, VWIN32 with the volume locked on Windows 9x/Me.
#pragma once

#include <windows.h>

#include "utilities/common/scsi_device.h"

namespace msc_format {

// "\\.\X:" for reading and writing; traces the error when it fails.
HANDLE OpenPlayerVolume(CHAR letter);

class FormatVolume {
 public:
  explicit FormatVolume(CScsiDevice& scsi) : scsi_(scsi) {}
  ~FormatVolume() { Close(); }
  FormatVolume(const FormatVolume&) = delete;
  FormatVolume& operator=(const FormatVolume&) = delete;

  // Opens, and on Windows 9x/Me locks the drive's volume; false when
  // either fails (nothing is left open).
  [[nodiscard]] bool Open(CHAR letter);
  // Unlocks (9x/Me) and closes; safe to call twice.
  void Close();
  HANDLE handle() const { return handle_; }
  bool nt() const { return nt_; }

 private:
  CScsiDevice& scsi_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool nt_ = false;
  BYTE driveNumber_ = 0;
  bool locked_ = false;
};

}  // namespace msc_format
