// The recovery download the four utilities share: the constructor opens the
// recovery-mode device, loads the recovery image named in the firmware file
// list, packs it and writes it into the chip in 4,096-byte blocks, then
// closes the device. Progress goes to DownloadPercent (recovery_state.h).
#pragma once

#include <windows.h>

#include "utilities/common/recovery_state.h"

inline constexpr ULONG kRecoveryBlockBytes = 4096;

class CRecoveryDownloader {
 public:
  // Does the whole download; read the result with DownloadSucceeded.
  CRecoveryDownloader();
  ~CRecoveryDownloader();
  CRecoveryDownloader(const CRecoveryDownloader&) = delete;
  CRecoveryDownloader& operator=(const CRecoveryDownloader&) = delete;

  BOOL DownloadSucceeded() const { return m_ok; }
  // The player-mode device opens (it is closed again at once).
  BOOL IsPlayerModeUp();
  // Safe to call again.
  void FreeRecoveryImage();

  // 0, or -1 no memory, -2 the file cannot be opened or read (an empty
  // file included). The buffer is a page allocation for the caller to free.
  static int ReadImageFile(LPCSTR path, BYTE** buffer, DWORD* length);

 private:
  BOOL LoadRecoveryImage();
  BOOL SendRecoveryImage();

  BYTE m_ok = FALSE;
  BYTE* m_image = nullptr;
  ULONG m_imageSize = 0;
  ULONG m_chipId = 0;
};

// Writes `size` bytes of a packed image to the open device: 4,096-byte
// blocks with 250 ms after each but the last and 500 ms before the last,
// each block raising DownloadPercent by an equal share of what is left to
// 100. False at the first failed block, and for an empty image.
BOOL WriteRecoveryBlocks(BYTE* image, ULONG size);
