// The format worker: one format of the drive selected in the combo box.
#include <shlobj.h>

#include "utilities/common/platform_tests.h"
#include "utilities/common/volume.h"
#include "utilities/format/format_dlg.h"
#include "utilities/format/resource.h"

namespace {

constexpr DWORD kReopenDelayMs = 500;
constexpr DWORD kRemovalPollMs = 1000;
constexpr int kRemovalRereads = 30;
constexpr DWORD kLabelDelayMs = 1500;

void Notify(LONG event, const CString& root) { SHChangeNotify(event, SHCNF_PATHA | SHCNF_FLUSH, root, nullptr); }

}  // namespace

UINT CMp3FormatDlg::FormatThreadProc(LPVOID pParam) {
  static_cast<CMp3FormatDlg*>(pParam)->Format();
  return 0;
}

bool CMp3FormatDlg::LockVolume(int slot, char letter) {
  HANDLE volume = INVALID_HANDLE_VALUE;
  if (IsWindowsNT()) {
    volume = OpenVolumeNt(letter);
    if (volume != INVALID_HANDLE_VALUE && !LockVolumeNt(volume, TRUE)) {
      CloseHandle(volume);
      volume = INVALID_HANDLE_VALUE;
    }
  } else {
    volume = OpenVwin32();
    if (volume != INVALID_HANDLE_VALUE && !LockLogicalVolume9x(volume, DriveNumberOfLetter(letter), 0, 0)) {
      CloseHandle(volume);
      volume = INVALID_HANDLE_VALUE;
    }
  }
  m_volumes[slot] = volume;
  return volume != INVALID_HANDLE_VALUE;
}

void CMp3FormatDlg::ReleaseVolume(int slot, char letter) {
  HANDLE& volume = m_volumes[slot];
  if (volume == INVALID_HANDLE_VALUE) return;
  // Nothing more can be done for a volume that does not let go; closing the
  // handle ends the lock in any case.
  if (IsWindowsNT()) {
    static_cast<void>(LockVolumeNt(volume, FALSE));
    static_cast<void>(DismountFileSystemNt(volume));
  } else {
    static_cast<void>(UnlockLogicalVolume9x(volume, DriveNumberOfLetter(letter)));
  }
  CloseHandle(volume);
  volume = INVALID_HANDLE_VALUE;
}

void CMp3FormatDlg::Format() {
  const std::shared_ptr<FormatProgressShared> progress = m_progress;
  HANDLE pacing = progress->pacingEvent;
  bool failed = true;
  bool noDevice = false;
  {
    CWaitCursor wait;
    const CString drive = SelectedDrive();
    const CString root = drive + "\\";
    const char letter = drive.IsEmpty() ? '\0' : drive[0];
    const int slot = SlotOf(drive);
    if (slot >= 0) {
      const CHAR unit = static_cast<CHAR>(m_unitNumbers[slot]);
      const UCHAR media = m_mediaNumbers[slot];
      ULONG mediaTypes[kPlayerDriveSlots];
      for (ULONG& t : mediaTypes) t = kUnknownMediaType;
      if (media < kPlayerDriveSlots) mediaTypes[media] = m_mediaTypes[slot];
      m_volumes[slot] = INVALID_HANDLE_VALUE;
      const bool quick = m_quick.GetCheck() == BST_CHECKED;
      // Set before the first phase change, so that no poll of this format
      // works with the count of the one before.
      progress->phaseCount = !VqMp3FatPrepareSupported(media) ? 5 : quick ? 6 : 7;

      ResetEvent(pacing);
      VqMp3SetPhase(PHASE_IDLE, 0.0, pacing);
      VqMp3SetPhase(PHASE_INITIALISING, 0.0, pacing);
      VqMp3SetProgress(25.0);

      Notify(SHCNE_MEDIAREMOVED, root);
      if (!LockVolume(slot, letter)) {
        if (VqMp3OpenDriverEx(unit, DEVICE_STATUS_PLAYER)) {
          VqMp3CloseDriver();
          ShowMessage(IDS_MEDIA_BUSY);
        } else {
          noDevice = true;
          m_start.EnableWindow(FALSE);
          ShowMessage(IDS_NO_COMMUNICATION);
        }
      } else {
        VqMp3SetProgress(25.0);
        failed = !FormatMedia(unit, media, mediaTypes, quick, pacing, progress->completeEvent);
      }

      ReleaseVolume(slot, letter);
      Notify(SHCNE_MEDIAINSERTED | SHCNE_UPDATEDIR | SHCNE_FREESPACE, root);
      if (failed) {
        VqMp3SetPhase(PHASE_IDLE, 0.0, pacing);
      } else {
        Sleep(kLabelDelayMs);
        CString label;
        m_label.GetWindowText(label);
        // An empty text removes the label; a label the volume refuses leaves it as it was.
        SetVolumeLabelA(root, label);
      }
      Notify(SHCNE_ASSOCCHANGED, root);
    }
  }
  // The dialog's own thread gives the controls back and ends the busy time,
  // in one step that no close can come between; nothing here touches the
  // dialog after this.
  ::PostMessageA(progress->dialog, kFormatEndedMessage, noDevice ? 1 : 0, 0);
}

// The device part of a format, with the volume locked; false when it failed
// (the message has been shown and the device is closed).
bool CMp3FormatDlg::FormatMedia(CHAR unit, UCHAR media, ULONG* mediaTypes, bool quick, HANDLE pacing,
                                HANDLE complete) {
  if (!VqMp3OpenDriverEx(unit, DEVICE_STATUS_PLAYER)) {
    ShowMessage(IDS_NO_COMMUNICATION);
    return false;
  }
  VqMp3SetProgress(25.0);
  ULONG power = 0;
  if (VqMp3GetPowerStatus(&power) != ACCESS_DEVICE_SUCCESS) {
    VqMp3CloseDriver();
    ShowMessage(IDS_NO_COMMUNICATION);
    return false;
  }
  if (power) {
    VqMp3CloseDriver();
    ShowMessage(IDS_BATTERY_LOW);
    return false;
  }

  VqMp3SetPhase(PHASE_INITIALISING, 100.0, pacing);
  const int fromConfiguration = media == 0 ? 1 : 0;
  auto stop = [&](UINT message) {
    VqMp3FreeMemoryDevice(media);
    VqMp3CloseDriver();
    ShowMessage(message);
    return false;
  };
  PROGRAM_MEDIA_STATUS status = VqMp3BuildBlockStatus(mediaTypes, media, fromConfiguration, &m_files, pacing);
  if (status != PROGRAM_MEDIA_SUCCESS)
    return stop(status == PROGRAM_MEDIA_WRITE_FAILED ? IDS_QUICK_FORMAT_FAILED : IDS_FORMAT_FAILED);
  status = VqMp3QuickFormatVqmp(mediaTypes, media, fromConfiguration, &m_files, pacing);
  if (status != PROGRAM_MEDIA_SUCCESS)
    return stop(status == PROGRAM_MEDIA_WRITE_FAILED ? IDS_QUICK_FORMAT_FAILED : IDS_FORMAT_FAILED);
  if (!quick && VqMp3FatEraseDataArea(mediaTypes, media, pacing) != PROGRAM_MEDIA_SUCCESS)
    return stop(IDS_MEDIA_DAMAGED);

  VqMp3SetPhase(PHASE_CLOSING, 0.0, pacing);
  VqMp3FreeMemoryDevice(media);
  VqMp3CloseDriver();  // releases the claim
  Sleep(kReopenDelayMs);

  // Without the device there is no telling whether it took the format.
  if (!VqMp3OpenDriverNoBlock(unit, DEVICE_STATUS_PLAYER)) {
    ShowMessage(IDS_NO_COMMUNICATION);
    return false;
  }
  // Wait for the player's disk to allow removal again.
  _USER_DATA record{};
  if (!VqMp3GetStatus(&record)) record.removalAllowed = 0;
  for (int rereads = 0; record.removalAllowed == 0 && rereads < kRemovalRereads; ++rereads) {
    Sleep(kRemovalPollMs);
    if (!VqMp3GetStatus(&record)) record.removalAllowed = 0;
  }
  VqMp3CloseDriver();
  // A "Complete" left over from before must not end the wait early.
  ResetEvent(complete);
  VqMp3SetPhase(PHASE_COMPLETE, 0.0, pacing);
  WaitForSingleObject(complete, INFINITE);
  ResetEvent(complete);
  return true;
}
