// The progress thread, which shows the library's progress as the phase bar,
// the overall bar and the phase text for the dialog's whole life, and the
// version routines behind the two version fields.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utilities/upgrade/resource.h"
#include "utilities/upgrade/upgrade_dlg.h"

namespace {

constexpr DWORD kPollMs = 250;
constexpr ULONG kNoPhaseYet = 11;
constexpr int kMaxVersionWord = 999;

// The position of the overall bar by the phases begun and the current one's
// percentage; each term is truncated on its own.
int OverallPosition(ULONG phase, double percentage, unsigned counter, ULONG phaseCount) {
  if (phase == PHASE_IDLE) return 0;
  if (phase == PHASE_COMPLETE) return 100;
  if (phaseCount == 0) return 0;
  const double n = static_cast<double>(phaseCount);
  const int position = static_cast<int>(percentage / n) + static_cast<int>(counter / n * 100.0);
  return std::clamp(position, 0, 100);
}

}  // namespace

/* CUpgradeDlg::UpgradeProgressThreadProc (upgrade_progress) */
UINT CUpgradeDlg::UpgradeProgressThreadProc(LPVOID pParam) {
  const std::unique_ptr<std::shared_ptr<UpgradeProgressShared>> holder(
      static_cast<std::shared_ptr<UpgradeProgressShared>*>(pParam));
  UpgradeProgressShared& s = **holder;
  HWND phaseBar = ::GetDlgItem(s.dialog, IDC_PHASE_BAR);
  HWND overallBar = ::GetDlgItem(s.dialog, IDC_OVERALL_BAR);
  HWND phaseText = ::GetDlgItem(s.dialog, IDC_PHASE_TEXT);
  auto text = [](UINT id) {
    CString t;
    t.LoadString(id);
    return t;
  };
  const CString initializing = text(IDS_PHASE_INITIALIZING), scanning = text(IDS_PHASE_SCANNING),
                erasing = text(IDS_PHASE_ERASING), copying = text(IDS_PHASE_COPYING),
                creating = text(IDS_PHASE_CREATING_FAT), closing = text(IDS_PHASE_CLOSING),
                complete = text(IDS_PHASE_COMPLETE);

  ULONG lastPhase = kNoPhaseYet;
  USHORT counter = 0;  // phases begun in this run
  // The bar of a run only moves forward: the arithmetic alone would take it
  // back at the start of the block scan (which restarts the count), when a
  // quick update turns into a full one, and when the library's percentage
  // steps back between firmware files. Phase 0 ends the run.
  int shownOverall = 0;
  while (!s.stop) {
    double percentage = 0.0;
    ULONG phase = PHASE_IDLE;
    VqMp3GetProgress(&percentage, &phase);
    percentage = std::clamp(percentage, 0.0, PROGRESS_MAX);
    ::SendMessageA(phaseBar, PBM_SETPOS, static_cast<WPARAM>(static_cast<int>(percentage)), 0);
    if (phase != lastPhase) {
      LPCSTR shown = "";
      switch (phase) {
        case PHASE_IDLE: counter = 0; break;
        case PHASE_INITIALISING:
          shown = initializing;
          ++counter;
          break;
        case PHASE_BLOCK_SCAN:
          shown = scanning;
          counter = 1;
          break;
        case PHASE_SYSTEM_ERASE:
        case PHASE_SYSTEM_MARKERS:
        case PHASE_BLOCK_ERASE:
          shown = erasing;
          ++counter;
          break;
        case PHASE_FIRMWARE:
        case 6:
          shown = copying;
          ++counter;
          break;
        case PHASE_LOGICAL_FORMAT:
          shown = creating;
          ++counter;
          break;
        case PHASE_CLOSING:
          shown = closing;
          ++counter;
          break;
        case PHASE_COMPLETE:
          shown = complete;
          ++counter;
          ::SetEvent(s.completeEvent);
          break;
        default:
          shown = complete;
          ::SetEvent(s.completeEvent);
          break;
      }
      lastPhase = phase;
      ::SetWindowTextA(phaseText, shown);
    }
    const int overall = OverallPosition(phase, percentage, counter, s.phaseCount.load());
    if (phase == PHASE_IDLE)
      shownOverall = 0;
    else
      shownOverall = std::max(shownOverall, overall);
    ::SendMessageA(overallBar, PBM_SETPOS, static_cast<WPARAM>(shownOverall), 0);
    ::SetEvent(s.pacingEvent);
    Sleep(kPollMs);
  }
  ::SetEvent(s.endedEvent);
  return 0;
}

/* CUpgradeDlg::ReadUpgradeVersions (upgrade_progress) */
BOOL CUpgradeDlg::ReadUpgradeVersions() {
  // The record holds twelve files; the library must not be handed more.
  if (m_files.fileCount > MAX_BINARY_FILES) return TRUE;
  const ULONG count = m_files.fileCount;
  std::array<UCHAR*, MAX_BINARY_FILES> buffers{};
  std::array<ULONG, MAX_BINARY_FILES> lengths{};
  bool allRead = true;
  for (ULONG i = 0; i < count; ++i) {
    const CString path = m_installFolder + "\\" +
                         CString(m_files.fileName[i], static_cast<int>(strnlen(m_files.fileName[i], BINARY_FILE_TEXT)));
    const int result = ReadWholeFile(path, &buffers[i], &lengths[i]);
    if (result != 0) {
      ShowError(result);
      allRead = false;
      break;
    }
  }
  if (allRead && VqMp3GetFileVersion(buffers.data(), lengths.data(), &m_files) != PROGRAM_MEDIA_SUCCESS)
    ShowError(kErrorNoCommunication);
  for (UCHAR* buffer : buffers)
    if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
  return TRUE;
}

/* CUpgradeDlg::ReadCurrentVersions (upgrade_progress) */
BOOL CUpgradeDlg::ReadCurrentVersions() {
  // What a failed read leaves must not pass for the player's version: after
  // an update the old words would still be there.
  std::memset(m_files.deviceVersionA, 0, sizeof m_files.deviceVersionA);
  std::memset(m_files.deviceVersionB, 0, sizeof m_files.deviceVersionB);
  const int slot = m_selectedSlot >= 0 && m_selectedSlot < kPlayerDriveSlots ? m_selectedSlot : 0;
  if (!VqMp3OpenDriverNoBlock(static_cast<CHAR>(m_unitNumbers[slot]), DEVICE_STATUS_PLAYER)) {
    ShowError(kErrorNoCommunication);
    return TRUE;
  }
  // The library keeps the stored versions for the internal flash only.
  ULONG mediaTypes[kPlayerDriveSlots];
  std::fill(std::begin(mediaTypes), std::end(mediaTypes), kUnknownMediaType);
  mediaTypes[0] = m_mediaTypes[slot];
  const PROGRAM_MEDIA_STATUS status = VqMp3GetFirmwareVersion(mediaTypes, 0, &m_files);
  // Closed before the message, which waits for the user.
  VqMp3CloseDriver();
  if (status != PROGRAM_MEDIA_SUCCESS) ShowError(kErrorNoCommunication);
  return TRUE;
}

/* CUpgradeDlg::ShowPlayerVersions (upgrade_progress) */
void CUpgradeDlg::ShowPlayerVersions() {
  auto versionText = [](const USHORT (&pair)[2]) {
    CString text;
    if (pair[0] == 0 && pair[1] == 0) {
      text.LoadString(IDS_NO_VERSION);
    } else if (pair[0] > kMaxVersionWord || pair[1] > kMaxVersionWord) {
      text.LoadString(IDS_INVALID_VERSION);
    } else {
      char formatted[16] = {};
      std::snprintf(formatted, sizeof formatted, "%3d.%3.3d", pair[0], pair[1]);
      text = formatted;
    }
    return text;
  };
  // The number comes from the configuration unchecked; one that names no
  // entry of the record has no version to show.
  const ULONG number = m_files.playerFileNumber;
  CString current, upgrade;
  if (number >= 1 && number <= MAX_BINARY_FILES) {
    current = versionText(m_files.deviceVersionB[number - 1]);
    upgrade = versionText(m_files.fileVersionD[number - 1]);
  } else {
    current.LoadString(IDS_NO_VERSION);
    upgrade = current;
  }
  m_currentVersion.SetWindowText(current);
  m_upgradeVersion.SetWindowText(upgrade);
}
