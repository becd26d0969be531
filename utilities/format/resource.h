// Resource numbers of VqMp3Format: dialogs, icons, controls and strings.
#pragma once

#include <windows.h>

// Dialogs and icons.
inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDD_VQMP3FORMAT_DIALOG = 102;
// The dialog's constructor loads this icon twice, once as the large icon and once at 16 by 16
// pixels.
inline constexpr UINT IDR_MAINFRAME = 128;
// The About template names this icon as "#131", so both must change together. The string with
// number 131 does not clash, as each resource type has its own numbers.
inline constexpr UINT IDI_ABOUT = 131;

// The system menu's About entry.
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

// Controls of the main dialog.
inline constexpr int IDC_CAPACITY = 1000;
inline constexpr int IDC_CAPACITY_LABEL = 1001;
inline constexpr int IDC_FILESYSTEM = 1002;
inline constexpr int IDC_FILESYSTEM_LABEL = 1003;
inline constexpr int IDC_DRIVE = 1004;
inline constexpr int IDC_VOLUME_LABEL_LABEL = 1005;
inline constexpr int IDC_VOLUME_LABEL = 1006;
inline constexpr int IDC_OPTIONS = 1007;
inline constexpr int IDC_QUICK = 1008;
inline constexpr int IDC_DRIVE_LABEL = 1010;
inline constexpr int IDC_PHASE_BAR = 1011;
inline constexpr int IDC_START = 1012;
// The progress thread writes this control through its window handle; the dialog class has no
// member for it.
inline constexpr int IDC_PHASE_TEXT = 1013;
inline constexpr int IDC_OVERALL_BAR = 1014;
// The About box's version line.
inline constexpr int IDC_VERSION = 1015;

// Strings.
inline constexpr UINT IDS_ABOUTBOX = 101;
// Goes on the button with the id IDOK.
inline constexpr UINT IDS_CLOSE = 102;
inline constexpr UINT IDS_START = 103;
inline constexpr UINT IDS_CAPACITY = 104;
inline constexpr UINT IDS_FILESYSTEM = 105;
inline constexpr UINT IDS_FAT12 = 106;
inline constexpr UINT IDS_VOLUME_LABEL = 107;
inline constexpr UINT IDS_FORMAT_OPTIONS = 108;
inline constexpr UINT IDS_QUICK_FORMAT = 109;
inline constexpr UINT IDS_TITLE = 111;
inline constexpr UINT IDS_NO_COMMUNICATION = 112;
inline constexpr UINT IDS_NO_MEDIA = 118;
inline constexpr UINT IDS_FORMAT_FAILED = 119;
inline constexpr UINT IDS_WAIT_FOR_OPERATION = 120;
inline constexpr UINT IDS_DRIVE = 121;
inline constexpr UINT IDS_PHASE_INITIALIZING = 122;
inline constexpr UINT IDS_PHASE_ERASING = 123;
inline constexpr UINT IDS_PHASE_CREATING_FAT = 124;
inline constexpr UINT IDS_PHASE_COMPLETE = 126;
// Shown when the block scan or the quick format reports a failed write; their other failures show
// IDS_FORMAT_FAILED.
inline constexpr UINT IDS_QUICK_FORMAT_FAILED = 131;
inline constexpr UINT IDS_PHASE_SCANNING = 132;
inline constexpr UINT IDS_MEDIA_BUSY = 134;
inline constexpr UINT IDS_NEEDS_ADMINISTRATOR = 135;
// Shown when erasing the data area fails, a step that runs only without the quick option.
inline constexpr UINT IDS_MEDIA_DAMAGED = 136;
inline constexpr UINT IDS_VERSION = 140;
inline constexpr UINT IDS_BATTERY_LOW = 141;
inline constexpr UINT IDS_PHASE_CLOSING = 143;
inline constexpr UINT IDS_FAT16 = 144;
// Capacities of media types 3 to 35: " 8 MB", then 16 MB to 512 MB.
inline constexpr UINT IDS_CAPACITY_FIRST = 150;
// 182 - 150 + 1 = 33 strings, one for each type from 3 to 35. StringTable loops up to this number,
// so it must move along with IDS_CAPACITY_FIRST.
inline constexpr UINT IDS_CAPACITY_LAST = 182;
