// Resource numbers of VqMp3Upgrade: dialogs, icons, controls and strings.
// Internal linkage: the other programs use the same names for other numbers.
#pragma once

#include <windows.h>

// Dialogs and icons.
constexpr UINT IDD_ABOUTBOX = 100;
// Dialogs, icons and strings are numbered separately by resource type, so 128, 129 and 130 can
// each appear again among the strings.
constexpr UINT IDD_VQMP3UPGRADE_DIALOG = 102;
constexpr UINT IDD_VERSION_DETAILS = 129;
constexpr UINT IDR_MAINFRAME = 128;
// AboutTemplate names this icon by the text "#130", so a new number must be changed there too.
constexpr UINT IDI_ABOUT = 130;

// The system menu's About entry.
constexpr UINT IDM_ABOUTBOX = 0x0010;

// Controls of the main dialog.
constexpr int IDC_UPGRADE_LABEL = 1001;
constexpr int IDC_OPTIONS = 1007;
// The check box inside the IDC_OPTIONS group.
constexpr int IDC_QUICK = 1008;
constexpr int IDC_CURRENT_LABEL = 1010;
constexpr int IDC_PHASE_BAR = 1011;
// Disabled in the template, so the program must enable it before an upgrade can be started.
constexpr int IDC_START = 1012;
constexpr int IDC_PHASE_TEXT = 1013;
constexpr int IDC_OVERALL_BAR = 1014;
constexpr int IDC_CURRENT_VERSION = 1015;
// Shares 1016 with the About box's version line; control numbers need to differ only within one
// dialog.
constexpr int IDC_UPGRADE_VERSION = 1016;
constexpr int IDC_SHOW_DETAILS = 1017;
constexpr int IDC_VERSION_GROUP = 1018;

// The About box's version line.
constexpr int IDC_ABOUT_VERSION = 1016;

// The version details box: two groups of five rows.
constexpr int IDC_CURRENT_GROUP = 1020;
// The rows' labels and fields have no names here: VersionDetailsTemplate takes their numbers from
// VersionDetailsRowOf, and they must differ from both group numbers.
constexpr int IDC_UPGRADE_GROUP = 1030;

// Strings.
constexpr UINT IDS_ABOUTBOX = 101;
// String numbers have gaps, but each must be unique in the program's table, which also takes in
// the recovery download strings.
constexpr UINT IDS_CLOSE = 102;
constexpr UINT IDS_START = 103;
constexpr UINT IDS_UPGRADE_VERSION = 104;
constexpr UINT IDS_DOWNLOAD_OPTIONS = 108;
constexpr UINT IDS_QUICK_DOWNLOAD = 109;
constexpr UINT IDS_TITLE = 111;
constexpr UINT IDS_NO_COMMUNICATION = 112;
constexpr UINT IDS_FORMAT_FAILED = 119;
constexpr UINT IDS_WAIT_FOR_OPERATION = 120;
constexpr UINT IDS_CURRENT_VERSION = 121;
constexpr UINT IDS_PHASE_INITIALIZING = 122;
constexpr UINT IDS_PHASE_ERASING = 124;
constexpr UINT IDS_PHASE_CREATING_FAT = 126;
constexpr UINT IDS_PHASE_COPYING = 127;
constexpr UINT IDS_PHASE_COMPLETE = 128;
constexpr UINT IDS_NO_MEMORY = 129;
constexpr UINT IDS_NO_DSP_FILES = 130;
constexpr UINT IDS_QUICK_DOWNLOAD_FAILED = 134;
constexpr UINT IDS_PHASE_SCANNING = 135;
constexpr UINT IDS_MEDIA_BUSY = 137;
constexpr UINT IDS_NEEDS_ADMINISTRATOR = 138;
constexpr UINT IDS_MEDIA_DAMAGED = 139;
constexpr UINT IDS_NOT_BOOT_MEDIA = 141;
// The text holds a %1 that must be replaced with a name before it is shown.
constexpr UINT IDS_NOT_CONNECTED = 142;
constexpr UINT IDS_ONLY_ONE_DEVICE = 143;
constexpr UINT IDS_FULL_UPDATE_WARNING = 144;
// The text ends in a space because CAboutDlg appends the number directly.
constexpr UINT IDS_VERSION = 146;
constexpr UINT IDS_BATTERY_LOW = 147;
constexpr UINT IDS_VERSION_GROUP = 148;
constexpr UINT IDS_DETAILS_TITLE = 150;
constexpr UINT IDS_DETAILS_CURRENT = 151;
constexpr UINT IDS_DETAILS_UPGRADE = 152;
constexpr UINT IDS_DETAILS_OK = 153;
constexpr UINT IDS_NO_VERSION = 158;
constexpr UINT IDS_SHOW_DETAILS = 159;
constexpr UINT IDS_INVALID_VERSION = 160;
constexpr UINT IDS_PHASE_CLOSING = 161;
constexpr UINT IDS_RESERVED_AREA_TOO_SMALL = 162;
constexpr UINT IDS_SAME_VERSIONS = 163;
