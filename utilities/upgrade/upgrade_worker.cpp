// The update worker: one update of the selected slot's unit, quick (the
// firmware files into the existing reserved area) or full (the system area
// laid out again with the files, and a fresh logical volume).
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"
#include "utilities/upgrade/resource.h"
#include "utilities/upgrade/upgrade_dlg.h"

namespace {

constexpr DWORD kReopenDelayMs = 500;
constexpr DWORD kRemovalPollMs = 1000;
constexpr int kRemovalRereads = 30;
// Media types by media number: any number the drive table can hold has its entry.
constexpr std::size_t kMediaNumbers = 256;

int ErrorOfStatus(PROGRAM_MEDIA_STATUS status) {
  switch (status) {
    case PROGRAM_MEDIA_WRITE_FAILED: return kErrorQuickDownloadFailed;
    case PROGRAM_MEDIA_IMAGES_DO_NOT_FIT: return kErrorReservedAreaTooSmall;
    default: return kErrorFormatFailed;
  }
}

bool EmptySlot(LPCSTR name) { return !name || name[0] == '\0' || std::strcmp(name, "?:") == 0; }

// The firmware files of one run and their ".ppd" prefixes, each a page
// allocation of ReadWholeFile; released with the run.
struct FirmwareImages {
  ~FirmwareImages() {
    for (auto* list : {&files, &prefixes})
      for (UCHAR* buffer : *list)
        if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
  }
  std::array<UCHAR*, MAX_BINARY_FILES> files{};
  std::array<ULONG, MAX_BINARY_FILES> fileLengths{};
  std::array<UCHAR*, MAX_BINARY_FILES> prefixes{};
  std::array<ULONG, MAX_BINARY_FILES> prefixLengths{};
};

class UpdateRun {
 public:
  UpdateRun(CUpgradeDlg& dialog, UpgradeProgressShared& progress)
      : dialog_(dialog), progress_(progress), pacing_(progress.pacingEvent) {
    slot_ = dialog.m_selectedSlot >= 0 && dialog.m_selectedSlot < kPlayerDriveSlots ? dialog.m_selectedSlot : 0;
    unit_ = static_cast<CHAR>(dialog.m_unitNumbers[slot_]);
    media_ = dialog.m_mediaNumbers[slot_];
    mediaTypes_.fill(kUnknownMediaType);
    mediaTypes_[media_] = dialog.m_mediaTypes[slot_];
  }

  // False when the run ended early; its message, if any, has been shown.
  bool Run();
  bool KeepStartDisabled() const { return keepStartDisabled_; }

 private:
  bool ReleaseVolumes();
  bool ReadFirmwareFiles();
  bool OpenAndCheckPower();
  bool Update();
  bool FullUpdate();
  bool Finish();

  bool Fail(int code) {
    dialog_.ShowError(code);
    return false;
  }
  // After the block scan: the library's table goes with the device.
  bool StopDevice(int code) {
    CloseDevice();
    return Fail(code);
  }
  void CloseDevice() {
    VqMp3FreeMemoryDevice(media_);
    VqMp3CloseDriver();
  }
  // A message box of its own, owned by the dialog.
  int Ask(UINT text, UINT buttons) {
    CString body, caption;
    body.LoadString(text);
    caption.LoadString(IDS_TITLE);
    return ::MessageBoxA(progress_.dialog, body, caption, buttons | MB_ICONEXCLAMATION);
  }
  ULONG* MediaTypes() { return mediaTypes_.data(); }
  int FromConfiguration() const { return media_ == 0 ? 1 : 0; }

  CUpgradeDlg& dialog_;
  UpgradeProgressShared& progress_;
  HANDLE pacing_;
  int slot_ = 0;
  CHAR unit_ = 0;
  UCHAR media_ = 0;
  std::array<ULONG, kMediaNumbers> mediaTypes_{};
  FirmwareImages images_;
  double initialisingStep_ = 0.0;
  bool keepStartDisabled_ = false;
};

bool UpdateRun::Run() {
  ResetEvent(pacing_);
  VqMp3SetPhase(PHASE_IDLE, 0.0, pacing_);
  VqMp3SetPhase(PHASE_INITIALISING, 0.0, pacing_);

  // Phase 1 moves once per released volume, once per firmware file and once
  // for the open, and is completed after the power check.
  int steps = 1 + static_cast<int>(std::min<ULONG>(dialog_.m_files.fileCount, MAX_BINARY_FILES));
  for (int i = 0; i < kPlayerDriveSlots; ++i)
    if (!EmptySlot(dialog_.m_driveNames[i]) && dialog_.m_unitNumbers[i] == static_cast<BYTE>(unit_)) ++steps;
  initialisingStep_ = PROGRESS_MAX / (steps + 1);

  if (!ReleaseVolumes() || !ReadFirmwareFiles() || !OpenAndCheckPower()) return false;
  VqMp3SetPhase(PHASE_INITIALISING, PROGRESS_MAX, pacing_);
  return Update() && Finish();
}

bool UpdateRun::ReleaseVolumes() {
  for (int i = 0; i < kPlayerDriveSlots; ++i) {
    LPCSTR name = dialog_.m_driveNames[i];
    if (EmptySlot(name) || dialog_.m_unitNumbers[i] != static_cast<BYTE>(unit_)) continue;
    const BOOL released = IsWindowsNT() ? DismountVolumeNt(name[0], FALSE) : DismountVolume9x(name[0], FALSE);
    if (released) {
      VqMp3SetProgress(initialisingStep_);
      continue;
    }
    // A unit that answers has a volume in use; one that does not is gone.
    if (VqMp3OpenDriverEx(unit_, DEVICE_STATUS_PLAYER)) {
      VqMp3CloseDriver();
      return Fail(kErrorMediaBusy);
    }
    keepStartDisabled_ = true;
    return Fail(kErrorNoCommunication);
  }
  return true;
}

bool UpdateRun::ReadFirmwareFiles() {
  const _BinaryFilesInformation& files = dialog_.m_files;
  // No list, nothing to program: the reserved area would only be erased.
  if (files.fileCount == 0 || files.fileCount > MAX_BINARY_FILES) return Fail(kErrorNoDspFiles);
  for (ULONG i = 0; i < files.fileCount; ++i) {
    CString path = dialog_.m_installFolder + "\\" +
                   CString(files.fileName[i], static_cast<int>(strnlen(files.fileName[i], BINARY_FILE_TEXT)));
    const int result = dialog_.ReadWholeFile(path, &images_.files[i], &images_.fileLengths[i]);
    if (result != 0) return Fail(result);
    // A file without its prefix is programmed as it is.
    path += ".ppd";
    if (dialog_.ReadWholeFile(path, &images_.prefixes[i], &images_.prefixLengths[i]) != 0) {
      images_.prefixes[i] = nullptr;
      images_.prefixLengths[i] = 0;
    }
    VqMp3SetProgress(initialisingStep_);
  }
  return true;
}

bool UpdateRun::OpenAndCheckPower() {
  if (!VqMp3OpenDriverEx(unit_, DEVICE_STATUS_PLAYER)) {
    keepStartDisabled_ = true;
    return Fail(kErrorNoCommunication);
  }
  VqMp3SetProgress(initialisingStep_);
  ULONG power = 0;
  if (VqMp3GetPowerStatus(&power) != ACCESS_DEVICE_SUCCESS) {
    VqMp3CloseDriver();
    return Fail(kErrorNoCommunication);
  }
  if (power != 0) {
    VqMp3CloseDriver();
    return Fail(kErrorBatteryLow);
  }
  return true;
}

bool UpdateRun::Update() {
  _BinaryFilesInformation& files = dialog_.m_files;
  PROGRAM_MEDIA_STATUS status = VqMp3BuildBlockStatus(MediaTypes(), media_, FromConfiguration(), &files, pacing_);
  if (status != PROGRAM_MEDIA_SUCCESS) return StopDevice(ErrorOfStatus(status));

  // The box has been disabled since Start: this is the choice of this run.
  if (dialog_.m_quick.GetCheck() != BST_CHECKED) return FullUpdate();
  status = VqMp3ProgramVqmpMedia(MediaTypes(), media_, images_.files.data(), images_.fileLengths.data(),
                                 images_.prefixes.data(), images_.prefixLengths.data(), &files, pacing_);
  if (status == PROGRAM_MEDIA_SUCCESS) return true;
  if (status != PROGRAM_MEDIA_RESERVED_AREA_DIFFERS) return StopDevice(ErrorOfStatus(status));
  if (Ask(IDS_NOT_BOOT_MEDIA, MB_YESNO) == IDYES) {
    progress_.phaseCount = kFullUpdatePhases;
    return FullUpdate();
  }
  // Declined: nothing was written, so nothing is complete and the player's
  // settings stay where they are.
  CloseDevice();
  return false;
}

bool UpdateRun::FullUpdate() {
  _BinaryFilesInformation& files = dialog_.m_files;
  PROGRAM_MEDIA_STATUS status =
      VqMp3FatFormatEx(MediaTypes(), media_, 1, images_.files.data(), images_.fileLengths.data(),
                       images_.prefixes.data(), images_.prefixLengths.data(), &files, pacing_);
  if (status != PROGRAM_MEDIA_SUCCESS) return StopDevice(ErrorOfStatus(status));
  status = VqMp3QuickFormatVqmp(MediaTypes(), media_, FromConfiguration(), &files, pacing_);
  if (status != PROGRAM_MEDIA_SUCCESS) {
    CloseDevice();
    Ask(status == PROGRAM_MEDIA_WRITE_FAILED ? IDS_QUICK_DOWNLOAD_FAILED : IDS_FORMAT_FAILED, MB_OK);
    return false;
  }
  return true;
}

bool UpdateRun::Finish() {
  VqMp3SetPhase(PHASE_CLOSING, 0.0, pacing_);
  CloseDevice();  // releases the claim

  // The player keeps its settings in this file; new firmware starts without
  // it. Neither call's result matters: the file may not be there.
  LPCSTR drive = dialog_.m_driveNames[slot_];
  if (!EmptySlot(drive)) {
    const CString settings = CString(drive) + "\\settings.dat";
    SetFileAttributesA(settings, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(settings);
  }
  Sleep(kReopenDelayMs);

  // Without the device there is no telling what it holds now.
  if (!VqMp3OpenDriverNoBlock(unit_, DEVICE_STATUS_PLAYER)) return Fail(kErrorNoCommunication);
  // Wait for the player's disk to allow removal again; a read that fails
  // counts as not yet.
  _USER_DATA record{};
  if (!VqMp3GetStatus(&record)) record.removalAllowed = 0;
  for (int rereads = 0; record.removalAllowed == 0 && rereads < kRemovalRereads; ++rereads) {
    Sleep(kRemovalPollMs);
    if (!VqMp3GetStatus(&record)) record.removalAllowed = 0;
  }
  VqMp3CloseDriver();

  dialog_.ReadCurrentVersions();
  dialog_.ShowPlayerVersions();
  // A "Complete" left over from before must not end the wait early.
  ResetEvent(progress_.completeEvent);
  VqMp3SetPhase(PHASE_COMPLETE, 0.0, pacing_);
  WaitForSingleObject(progress_.completeEvent, INFINITE);
  ResetEvent(progress_.completeEvent);
  return true;
}

}  // namespace

/* CUpgradeDlg::UpgradeThreadProc (upgrade_worker) */
UINT CUpgradeDlg::UpgradeThreadProc(LPVOID pParam) {
  auto* dialog = static_cast<CUpgradeDlg*>(pParam);
  // Ours for the run: the events and the window handle outlive the dialog's hold.
  const std::shared_ptr<UpgradeProgressShared> progress = dialog->m_progress;
  HWND window = progress ? progress->dialog : dialog->m_hWnd;
  bool keepStartDisabled = false;
  if (progress) {
    CWaitCursor wait;
    UpdateRun run(*dialog, *progress);
    if (!run.Run()) VqMp3SetPhase(PHASE_IDLE, 0.0, progress->pacingEvent);
    keepStartDisabled = run.KeepStartDisabled();
  }
  // The dialog's own thread gives the buttons back and ends the busy time;
  // nothing here touches the dialog after this.
  ::PostMessageA(window, kUpgradeEndedMessage, keepStartDisabled ? 1 : 0, 0);
  return 0;
}
