/*
 * Turns the S-record text of the recovery image into the packed form the chip takes and writes it
 * to the recovery-mode device. The constructor drives it all: open the device, ask for the chip,
 * LoadRecoveryImage, SendRecoveryImage, free the image, close. DownloadPercent rises at fixed
 * points while loading, up to 15, and WriteRecoveryBlocks spreads the rest over the blocks. The
 * image lives in m_image, one page allocation owned by the object, and m_ok keeps the result.
 */
#include "utilities/common/recovery_downloader.h"

#include <afxwin.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "devlib/VqMp3.h"
#include "devlib/firmware_image.h"
#include "utilities/common/config.h"

namespace {

constexpr ULONG kChip8200 = 8200, kChip8210 = 8210;
// The parse has three times the text to work in, and the end marker and
// the boot header find their room behind that.
constexpr ULONG kWorkFactor = 3;
constexpr std::size_t kWorkTail = sizeof vqmp3::END_MARKER + vqmp3::BOOT_HEADER_BYTES;
// Header bytes the section header leaves as the buffer held them; the chip
// takes the stream with this filler in it.
constexpr BYTE kWorkFill = 0x30;
constexpr DWORD kPauseAfterBlockMs = 250, kPauseBeforeLastMs = 500;

BYTE* PageAlloc(std::size_t bytes) {
  return static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
// VirtualFree with MEM_RELEASE takes a size of 0 and gives back the whole allocation.
void PageFree(BYTE* p) {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace

CRecoveryDownloader::CRecoveryDownloader() {
  CWaitCursor wait;
  if (!VqMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return;
  m_chipId = VqMp3GetChipId(0);
  // VqMp3Rec answers the chip model; anything else (the value of a failed
  // query among them) names no recovery image.
  if ((m_chipId == kChip8200 || m_chipId == kChip8210) && LoadRecoveryImage()) {
    BOOL sent = SendRecoveryImage();
    FreeRecoveryImage();
    m_ok = static_cast<BYTE>(sent);
    // Set whether or not the send worked, so the result is read from m_ok and not from the
    // percentage.
    DownloadPercent() = 100;
  }
  VqMp3CloseDriver();
}

CRecoveryDownloader::~CRecoveryDownloader() { FreeRecoveryImage(); }

BOOL CRecoveryDownloader::IsPlayerModeUp() {
  if (!VqMp3OpenDriver(DEVICE_STATUS_PLAYER)) return FALSE;
  VqMp3CloseDriver();
  return TRUE;
}

void CRecoveryDownloader::FreeRecoveryImage() {
  PageFree(m_image);
  m_image = nullptr;
  m_imageSize = 0;
}

int CRecoveryDownloader::ReadImageFile(LPCSTR path, BYTE** buffer, DWORD* length) {
  *buffer = nullptr;
  *length = 0;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -2;
  int result = -2;
  DWORD size = GetFileSize(file, nullptr);
  if (size != INVALID_FILE_SIZE && size != 0) {
    BYTE* data = PageAlloc(size);
    DWORD got = 0;
    if (!data) {
      result = -1;
    } else if (ReadFile(file, data, size, &got, nullptr) && got == size) {
      *buffer = data;
      *length = size;
      result = 0;
    } else {
      PageFree(data);
    }
  }
  CloseHandle(file);
  return result;
}

BOOL CRecoveryDownloader::LoadRecoveryImage() {
  _BinaryFilesInformation files{};
  (void)ReadBinaryFilesInfo(m_chipId, &files);
  char folder[MAX_PATH] = {};
  if (!ReadInstallFolder(folder, sizeof folder)) return FALSE;
  // A list read only in part may claim more files than it holds names for.
  const ULONG count = files.fileCount < MAX_BINARY_FILES ? files.fileCount : MAX_BINARY_FILES;
  // Counted from 1: number 1 names fileName[0], and 0 is refused.
  const ULONG number = files.recoveryFileNumber;
  if (number < 1 || number > count) return FALSE;
  const char* name = files.fileName[number - 1];
  const std::size_t nameLength = strnlen(name, BINARY_FILE_TEXT);
  // A length equal to the field size means no terminator was found in it; such a name is refused.
  if (nameLength == 0 || nameLength == BINARY_FILE_TEXT) return FALSE;
  char path[MAX_PATH];
  const int pathLength = std::snprintf(path, sizeof path, "%s\\%.*s", folder, static_cast<int>(nameLength), name);
  if (pathLength < 0 || static_cast<std::size_t>(pathLength) >= sizeof path) return FALSE;

  BYTE* text = nullptr;
  DWORD textLength = 0;
  if (ReadImageFile(path, &text, &textLength) != 0) return FALSE;
  DownloadPercent() = 5;

  BOOL loaded = FALSE;
  // For a text of 1,000 bytes the parse gets 3,000, and the tail lies beyond its span, so the
  // marker fits even after a parse that used it all.
  const std::size_t workLength = std::size_t{textLength} * kWorkFactor;
  BYTE* work = PageAlloc(workLength + kWorkTail);
  if (work) {
    std::memset(work, kWorkFill, workLength + kWorkTail);
    std::size_t length = 0;
    const std::string_view records(reinterpret_cast<const char*>(text), textLength);
    if (vqmp3::ParseSRecords(records, std::span<BYTE>(work, workLength), length)) {
      DownloadPercent() = 10;
      // The marker goes in before AddBootHeader, which is given the length with the marker
      // counted.
      std::memcpy(work + length, vqmp3::END_MARKER, sizeof vqmp3::END_MARKER);
      length += sizeof vqmp3::END_MARKER;
      if (vqmp3::AddBootHeader(std::span<BYTE>(work, workLength + kWorkTail), length) && length <= std::numeric_limits<ULONG>::max()) {
        DownloadPercent() = 15;
        // An exact-size copy, so the much larger work buffer can go at once.
        m_image = PageAlloc(length);
        if (m_image) {
          std::memcpy(m_image, work, length);
          m_imageSize = static_cast<ULONG>(length);
          loaded = TRUE;
        }
      }
    }
  }
  PageFree(work);
  PageFree(text);
  return loaded;
}

BOOL CRecoveryDownloader::SendRecoveryImage() { return WriteRecoveryBlocks(m_image, m_imageSize); }

BOOL WriteRecoveryBlocks(BYTE* image, ULONG size) {
  if (!image || size == 0) return FALSE;
  // 10,000 bytes make (10,000 + 4,095) / 4,096 = 3 blocks, the last of 10,000 - 8,192 = 1,808.
  // With DownloadPercent at 15, each adds 85 / 3 = 28, ending at 99; the constructor sets the 100.
  const ULONG blocks = (size + kRecoveryBlockBytes - 1) / kRecoveryBlockBytes;
  const ULONG last = size % kRecoveryBlockBytes ? size % kRecoveryBlockBytes : kRecoveryBlockBytes;
  const LONG left = 100 - DownloadPercent();
  // Whole-number division: with more blocks than percent left the share is 0.
  const LONG step = left > 0 ? left / static_cast<LONG>(blocks) : 0;
  for (ULONG b = 0; b + 1 < blocks; ++b) {
    if (!VqMp3DDWrite(image + std::size_t{b} * kRecoveryBlockBytes, kRecoveryBlockBytes)) return FALSE;
    Sleep(kPauseAfterBlockMs);
    DownloadPercent() += step;
  }
  Sleep(kPauseBeforeLastMs);
  if (!VqMp3DDWrite(image + std::size_t{blocks - 1} * kRecoveryBlockBytes, last)) return FALSE;
  DownloadPercent() += step;
  return TRUE;
}
