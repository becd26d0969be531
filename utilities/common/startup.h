// The single-instance start of the four dialog programs. The formatter and
// the updater of one pair exclude each other with two named mutexes; a
// second formatter hands its drive request to the running one. The running
// program is found by its main window's title alone.
#pragma once

#include <windows.h>

// What differs between the four programs.
struct StartupVariant {
  const char* updaterMutex;    // the pair's updater, created first
  const char* formatterMutex;  // the pair's formatter, created second
  bool formatter;              // this program is the pair's formatter
  const char* title;           // its own main window's title and box caption
  const char* partnerTitle;    // looked for when no window has its own title
};

inline constexpr StartupVariant kVqUsbMscFormatStartup{"VqUsbMscUpgradeAppTAMRRQMu", "VqUsbMscFormatAppTAMRRQMu", true,
                                                       "RQM Format", "RQM Update"};
inline constexpr StartupVariant kVqUsbMscUpgradeStartup{"VqUsbMscUpgradeAppTAMRRQMu", "VqUsbMscFormatAppTAMRRQMu",
                                                        false, "RQM Update", "RQM Format"};
inline constexpr StartupVariant kVqMp3FormatStartup{"VqMp3UpgradeAppTAMRRQMu", "VqMp3FormatAppTAMRRQMu", true,
                                                    "RQM Format", "RQM Update"};
inline constexpr StartupVariant kVqMp3UpgradeStartup{"VqMp3UpgradeAppTAMRRQMu", "VqMp3FormatAppTAMRRQMu", false,
                                                     "RQM Update", "RQM Format"};

inline constexpr const char* kOneInstanceText = "Only one formatter or upgrader can be running at one time.";
// How long a second formatter waits for the running one to take its drive
// request; a running formatter that shows a message meanwhile must not hold it.
inline constexpr UINT kDriveHandOffTimeoutMs = 5000;

// The drive request in WM_APP's first parameter: up to four characters,
// the first in the lowest byte, the unused bytes zero.
[[nodiscard]] WPARAM PackDriveRequest(LPCSTR request);
// The receiver's side: `out` gets the characters and a terminating zero.
void UnpackDriveRequest(WPARAM packed, char (&out)[5]);

// Creates the program's mutex pair. When the program may go on it keeps its
// own mutex until the object goes, on every way out; otherwise the running
// program has been brought forward (with the refusal or the drive hand-off)
// and both mutexes are closed again.
class ProgramInstance {
 public:
  ProgramInstance(const StartupVariant& variant, LPCSTR commandLine);
  ~ProgramInstance();
  ProgramInstance(const ProgramInstance&) = delete;
  ProgramInstance& operator=(const ProgramInstance&) = delete;

  [[nodiscard]] bool MayRun() const { return own_ != nullptr; }

 private:
  HANDLE own_ = nullptr;
};
