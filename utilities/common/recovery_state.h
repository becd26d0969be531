// The recovery download state of each program: the dialog's worker and the
// downloader write it, the dialog's timer and the program's start-up read it
// once the dialog has closed. Every simulated process has its own copy.
#pragma once

#include <windows.h>

// Download progress, 0 to 100, shown by the dialog's bar.
LONG& DownloadPercent();
// The recovery image was written into the chip.
BYTE& DownloadDone();
// The player came back in player mode after the download.
BYTE& DriverUp();
// Windows 95, 98 or NT 4.0: the dialog does not wait for the player to come back.
BYTE& OldPlatform();
