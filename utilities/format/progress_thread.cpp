// The progress thread: polls the library's progress and shows it as the
// phase bar, the overall bar and the phase text, for the dialog's whole life.
#include <memory>

#include "utilities/format/format_dlg.h"
#include "utilities/format/resource.h"

namespace {

constexpr DWORD kPollMs = 250;
// Start value of lastPhase: the first poll that reports a different number counts as a change and
// sets the text.
constexpr ULONG kNoPhaseYet = 11;

}  // namespace

UINT CMp3FormatDlg::FormatProgressThreadProc(LPVOID pParam) {
  // Takes ownership of the heap copy made by StartProgressThread; the reference is dropped when
  // this function returns, after endedEvent is set.
  const std::unique_ptr<std::shared_ptr<FormatProgressShared>> holder(
      static_cast<std::shared_ptr<FormatProgressShared>*>(pParam));
  FormatProgressShared& s = **holder;
  HWND phaseBar = ::GetDlgItem(s.dialog, IDC_PHASE_BAR);
  HWND overallBar = ::GetDlgItem(s.dialog, IDC_OVERALL_BAR);
  HWND phaseText = ::GetDlgItem(s.dialog, IDC_PHASE_TEXT);
  auto text = [](UINT id) {
    CString t;
    t.LoadString(id);
    return t;
  };
  const CString initializing = text(IDS_PHASE_INITIALIZING), scanning = text(IDS_PHASE_SCANNING),
                erasing = text(IDS_PHASE_ERASING), creating = text(IDS_PHASE_CREATING_FAT),
                closing = text(IDS_PHASE_CLOSING), complete = text(IDS_PHASE_COMPLETE);

  ULONG lastPhase = kNoPhaseYet;
  ULONG changes = 0;  // phases begun in this format
  while (!s.stop) {
    double percentage = 0.0;
    ULONG phase = PHASE_IDLE;
    VqMp3GetProgress(&percentage, &phase);
    SendMessageA(phaseBar, PBM_SETPOS, static_cast<WPARAM>(static_cast<int>(percentage)), 0);
    // Text and count move only when a poll sees a new phase, so a phase that lasts for many polls
    // is counted once.
    if (phase != lastPhase) {
      LPCSTR shown = "";
      switch (phase) {
        case PHASE_IDLE: changes = 0; break;
        case PHASE_INITIALISING:
          shown = initializing;
          changes = 1;
          break;
        case PHASE_BLOCK_SCAN:
          shown = scanning;
          ++changes;
          break;
        case PHASE_SYSTEM_ERASE:
        case PHASE_BLOCK_ERASE:
          shown = erasing;
          ++changes;
          break;
        case PHASE_LOGICAL_FORMAT:
          shown = creating;
          ++changes;
          break;
        case PHASE_CLOSING:
          shown = closing;
          ++changes;
          break;
        default:
          shown = complete;
          ++changes;
          // FormatMedia waits for this event without a time limit after it sets PHASE_COMPLETE.
          SetEvent(s.completeEvent);
          break;
      }
      lastPhase = phase;
      SetWindowTextA(phaseText, shown);
    }
    // Each phase is worth 100 / count. With count 7, the third phase at 50 percent gives 7 + 42 =
    // 49. Entering a phase already adds its full share, so the first one starts at 14.
    const int count = static_cast<int>(s.phaseCount.load());
    int overall = 0;
    if (phase == PHASE_COMPLETE)
      overall = 100;
    else if (phase != PHASE_IDLE)
      overall = static_cast<int>(percentage / count) + static_cast<int>(100 * changes) / count;
    SendMessageA(overallBar, PBM_SETPOS, static_cast<WPARAM>(overall), 0);
    SetEvent(s.pacingEvent);
    Sleep(kPollMs);
  }
  // The strings and the reference are released only after this, which is why the dialog also waits
  // for the thread handle.
  SetEvent(s.endedEvent);
  return 0;
}
