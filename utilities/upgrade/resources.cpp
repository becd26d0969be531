/*
 * Builds the upgrade program's strings and dialogs in code and hands them out as one resource
 * object. UpgradeProgramResources calls the string and template builders on its first use and
 * keeps the result. The recovery download dialog and its strings come from shared builders, both
 * given kVqMp3UpgradeRecovery so that they belong together. Positions and sizes are in dialog
 * units, which scale with the font, so controls have to be lined up by these numbers and not by
 * pixels.
 */
#include "utilities/upgrade/resources.h"

#include "utilities/common/recovery_download_dlg.h"
#include "utilities/upgrade/resource.h"
#include "utilities/upgrade/version_details_dlg.h"

namespace {

// Text boxes that only the program fills: disabled keeps the focus out, read-only bars typing, and
// auto-scroll accepts text wider than the box. The phase text uses the same style.
constexpr DWORD kVersionField = ES_READONLY | ES_CENTER | ES_AUTOHSCROLL | WS_DISABLED;

// Many captions are written out both here and in the templates below, "Show details" for one, so a
// change of wording has to be made in both places.
std::vector<win32::StringResource> StringTable() {
  std::vector<win32::StringResource> table{
      {IDS_ABOUTBOX, "About RQM Update"},
      {IDS_CLOSE, "Close"},
      {IDS_START, "Start"},
      {IDS_UPGRADE_VERSION, "Upgrade firmware version"},
      {IDS_DOWNLOAD_OPTIONS, "Download options"},
      {IDS_QUICK_DOWNLOAD, "Quick download"},
      {IDS_TITLE, "RQM Update"},
      {IDS_NO_COMMUNICATION, "No communication with the device,\na transfer may be in progress."},
      {IDS_FORMAT_FAILED, "Format failed"},
      {IDS_WAIT_FOR_OPERATION, "Wait for the operation to complete."},
      {IDS_CURRENT_VERSION, "Current firmware version"},
      {IDS_PHASE_INITIALIZING, "Initializing"},
      {IDS_PHASE_ERASING, "Erasing blocks"},
      {IDS_PHASE_CREATING_FAT, "Creating FAT"},
      {IDS_PHASE_COPYING, "Copying boot files"},
      {IDS_PHASE_COMPLETE, "Complete"},
      {IDS_NO_MEMORY, "Could not allocate memory"},
      {IDS_NO_DSP_FILES, "Could not find DSP files."},
      {IDS_QUICK_DOWNLOAD_FAILED, "Quick download failed, uncheck the quick download option."},
      {IDS_PHASE_SCANNING, "Scanning blocks"},
      {IDS_MEDIA_BUSY,
       "The media is busy, close all windows that use the media\nor wait for the transfer to complete."},
      {IDS_NEEDS_ADMINISTRATOR, "Formatting requires administrator rights."},
      {IDS_MEDIA_DAMAGED, "The media is too damaged to be formatted."},
      {IDS_NOT_BOOT_MEDIA,
       "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? "},
      {IDS_NOT_CONNECTED,
       "A search of USB devices indicates that the\n\n            %1\n\nis not connected to the system.  Please "
       "ensure that the device\nis powered on, and properly connected to a USB port."},
      {IDS_ONLY_ONE_DEVICE, "This application works with only one device"},
      {IDS_FULL_UPDATE_WARNING,
       "A full update is required to update the device.\n\nPerforming a full update will erase all files on the "
       "boot media.\nBack up any files that you would like to keep."},
      {IDS_VERSION, "RQM Update Version "},
      {IDS_BATTERY_LOW, "Battery is low, replace it before formatting."},
      {IDS_VERSION_GROUP, "Version"},
      {IDS_DETAILS_TITLE, "Firmware Version Details"},
      {IDS_DETAILS_CURRENT, "Current version"},
      {IDS_DETAILS_UPGRADE, "Upgrade version"},
      {IDS_DETAILS_OK, "OK"},
      {IDS_NO_VERSION, "No version available"},
      {IDS_SHOW_DETAILS, "Show details"},
      {IDS_INVALID_VERSION, "Invalid version"},
      {IDS_PHASE_CLOSING, "Closing Device"},
      {IDS_RESERVED_AREA_TOO_SMALL, "Insufficient reserved area for the firmware. Please contact the vendor"},
      {IDS_SAME_VERSIONS,
       "Your current and upgrade versions are the same.\n\nWould you like to perform a full update to ensure the "
       "settings.dat file is deleted?"},
      {AFX_IDS_APP_TITLE, "RQM Update"},
  };
  // The recovery strings join the same table, so their numbers must not meet those above.
  for (const auto& s : RecoveryDownloadStrings(kVqMp3UpgradeRecovery)) table.push_back(s);
  return table;
}

// An item gives its number, window class, text, style, then x, y, width and height. The icon and
// the product name have number -1 because no code needs to find them. In a static control of style
// SS_ICON the text "#130" means the icon resource with that number, IDI_ABOUT. The version line's
// text here is only a start: OnInitDialog replaces it with the full version.
afx::DialogTemplate AboutTemplate() {
  return {IDD_ABOUTBOX,
          "About RQM Update",
          WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
          274,
          55,
          {
              {-1, "Static", "#130", SS_ICON, 11, 17, 20, 20},
              {IDC_ABOUT_VERSION, "Static", "RQM Update Version ", SS_LEFT, 7, 7, 251, 8},
              {-1, "Static", "Tamrick RQM Player", SS_LEFT, 40, 25, 227, 8},
              {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 217, 34, 50, 14},
          }};
}

// The controls keep margins of 20 units in a box 180 wide, so the full-width ones run from 20 to
// 160. The phase bar ends at 88 and its text starts at 92 and ends at 160, level with the overall
// bar beneath. Items are listed in tab order, so moving one changes how the keyboard walks through
// the dialog. Close is the default button, which makes Enter press it and not Start.
afx::DialogTemplate MainTemplate() {
  return {IDD_VQMP3UPGRADE_DIALOG,
          "RQM Update",
          WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
          180,
          206,
          {
              {IDC_VERSION_GROUP, "Button", "Version", BS_GROUPBOX, 20, 7, 140, 90},
              {IDC_CURRENT_LABEL, "Static", "Current firmware version", SS_LEFT, 30, 20, 120, 10},
              {IDC_CURRENT_VERSION, "Edit", "", kVersionField, 30, 30, 120, 12},
              {IDC_UPGRADE_LABEL, "Static", "Upgrade firmware version", SS_LEFT, 30, 50, 120, 10},
              {IDC_UPGRADE_VERSION, "Edit", "", kVersionField, 30, 60, 120, 12},
              {IDC_SHOW_DETAILS, "Button", "Show details", BS_PUSHBUTTON | WS_TABSTOP, 50, 80, 80, 12},
              {IDC_OPTIONS, "Button", "Download options", BS_GROUPBOX, 20, 105, 140, 31},
              {IDC_QUICK, "Button", "Quick download", BS_AUTOCHECKBOX | WS_TABSTOP, 30, 118, 120, 12},
              {IDC_PHASE_BAR, PROGRESS_CLASS, "", WS_BORDER, 20, 145, 68, 12},
              {IDC_PHASE_TEXT, "Edit", "", kVersionField, 92, 145, 68, 12},
              {IDC_OVERALL_BAR, PROGRESS_CLASS, "", WS_BORDER, 20, 165, 140, 12},
              {IDC_START, "Button", "Start", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 53, 185, 50, 14},
              {IDOK, "Button", "Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 110, 185, 50, 14},
          }};
}

// Two groups of five rows: a label (empty until filled) and a hidden field.
afx::DialogTemplate VersionDetailsTemplate() {
  // Only the two frames and the OK button are fixed here; the loop adds the rows, four controls
  // each. The frames reach from 7 to 113 and from 123 to 228, and the rows must stay inside them.
  afx::DialogTemplate t{IDD_VERSION_DETAILS,
                        "Firmware Version Details",
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                        227,
                        258,
                        {
                            {IDC_CURRENT_GROUP, "Button", "Current version", BS_GROUPBOX, 7, 7, 213, 106},
                            {IDC_UPGRADE_GROUP, "Button", "Upgrade version", BS_GROUPBOX, 7, 123, 213, 105},
                            {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 170, 237, 50, 14},
                        }};
  // Listed by hand because the spacing is uneven: the rows are 15 units apart, but the last one is
  // 17 below its neighbour here and 16 in the upgrade group. If kVersionDetailsRows grew, the new
  // entries would be 0 and their rows would land at the top of the box.
  constexpr short kCurrentY[upgrade::kVersionDetailsRows] = {25, 40, 55, 70, 87};
  constexpr short kUpgradeY[upgrade::kVersionDetailsRows] = {142, 157, 172, 187, 203};
  for (ULONG r = 0; r < upgrade::kVersionDetailsRows; ++r) {
    const upgrade::VersionDetailsRow& row = *upgrade::VersionDetailsRowOf(r);
    // The fifth field of the current group sits one unit above its label, at 86 against 87;
    // elsewhere a field and its label share one position.
    const short currentFieldY = r == 4 ? 86 : kCurrentY[r];
    t.items.push_back({row.currentLabel, "Static", "", SS_LEFT, 21, kCurrentY[r], 65, 13});
    // The closing false hides the field. Labels end at 86 and fields run from 95 to 205, inside
    // the frame's right edge at 220.
    t.items.push_back({row.currentVersion, "Edit", "", kVersionField, 95, currentFieldY, 110, 12, false});
    t.items.push_back({row.upgradeLabel, "Static", "", SS_LEFT, 21, kUpgradeY[r], 65, 12});
    t.items.push_back({row.upgradeVersion, "Edit", "", kVersionField, 95, kUpgradeY[r], 110, 12, false});
  }
  return t;
}

}  // namespace

const afx::ProgramResources& UpgradeProgramResources() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference. Waiting for the first call also means that the tables do not depend on the order in
  // which global objects are set up.
  static const afx::ProgramResources resources{
      StringTable(),
      {AboutTemplate(), MainTemplate(), VersionDetailsTemplate(),
       RecoveryDownloadDialogTemplate(kVqMp3UpgradeRecovery)},
  };
  return resources;
}
