// Resource numbers of VqMp3Upgrade: dialogs, icons, controls and strings.
#pragma once

#include <windows.h>

// Dialogs and icons.
inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDD_VQMP3UPGRADE_DIALOG = 102;
inline constexpr UINT IDD_VERSION_DETAILS = 129;
inline constexpr UINT IDR_MAINFRAME = 128;
inline constexpr UINT IDI_ABOUT = 130;

// The system menu's About entry.
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

// Controls of the main dialog.
inline constexpr int IDC_UPGRADE_LABEL = 1001;
inline constexpr int IDC_OPTIONS = 1007;
inline constexpr int IDC_QUICK = 1008;
inline constexpr int IDC_CURRENT_LABEL = 1010;
inline constexpr int IDC_PHASE_BAR = 1011;
inline constexpr int IDC_START = 1012;
inline constexpr int IDC_PHASE_TEXT = 1013;
inline constexpr int IDC_OVERALL_BAR = 1014;
inline constexpr int IDC_CURRENT_VERSION = 1015;
inline constexpr int IDC_UPGRADE_VERSION = 1016;
inline constexpr int IDC_SHOW_DETAILS = 1017;
inline constexpr int IDC_VERSION_GROUP = 1018;

// The About box's version line.
inline constexpr int IDC_ABOUT_VERSION = 1016;

// The version details box: two groups of five rows.
inline constexpr int IDC_CURRENT_GROUP = 1020;
inline constexpr int IDC_UPGRADE_GROUP = 1030;

// Strings.
inline constexpr UINT IDS_ABOUTBOX = 101;
inline constexpr UINT IDS_CLOSE = 102;
inline constexpr UINT IDS_START = 103;
inline constexpr UINT IDS_UPGRADE_VERSION = 104;
inline constexpr UINT IDS_DOWNLOAD_OPTIONS = 108;
inline constexpr UINT IDS_QUICK_DOWNLOAD = 109;
inline constexpr UINT IDS_TITLE = 111;
inline constexpr UINT IDS_NO_COMMUNICATION = 112;
inline constexpr UINT IDS_FORMAT_FAILED = 119;
inline constexpr UINT IDS_WAIT_FOR_OPERATION = 120;
inline constexpr UINT IDS_CURRENT_VERSION = 121;
inline constexpr UINT IDS_PHASE_INITIALIZING = 122;
inline constexpr UINT IDS_PHASE_ERASING = 124;
inline constexpr UINT IDS_PHASE_CREATING_FAT = 126;
inline constexpr UINT IDS_PHASE_COPYING = 127;
inline constexpr UINT IDS_PHASE_COMPLETE = 128;
inline constexpr UINT IDS_NO_MEMORY = 129;
inline constexpr UINT IDS_NO_DSP_FILES = 130;
inline constexpr UINT IDS_QUICK_DOWNLOAD_FAILED = 134;
inline constexpr UINT IDS_PHASE_SCANNING = 135;
inline constexpr UINT IDS_MEDIA_BUSY = 137;
inline constexpr UINT IDS_NEEDS_ADMINISTRATOR = 138;
inline constexpr UINT IDS_MEDIA_DAMAGED = 139;
inline constexpr UINT IDS_NOT_BOOT_MEDIA = 141;
inline constexpr UINT IDS_NOT_CONNECTED = 142;
inline constexpr UINT IDS_ONLY_ONE_DEVICE = 143;
inline constexpr UINT IDS_FULL_UPDATE_WARNING = 144;
inline constexpr UINT IDS_VERSION = 146;
inline constexpr UINT IDS_BATTERY_LOW = 147;
inline constexpr UINT IDS_VERSION_GROUP = 148;
inline constexpr UINT IDS_DETAILS_TITLE = 150;
inline constexpr UINT IDS_DETAILS_CURRENT = 151;
inline constexpr UINT IDS_DETAILS_UPGRADE = 152;
inline constexpr UINT IDS_DETAILS_OK = 153;
inline constexpr UINT IDS_NO_VERSION = 158;
inline constexpr UINT IDS_SHOW_DETAILS = 159;
inline constexpr UINT IDS_INVALID_VERSION = 160;
inline constexpr UINT IDS_PHASE_CLOSING = 161;
inline constexpr UINT IDS_RESERVED_AREA_TOO_SMALL = 162;
inline constexpr UINT IDS_SAME_VERSIONS = 163;
