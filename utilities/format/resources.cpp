/*
 * Builds the program's strings and its three dialog templates in code and hands them out as one
 * object. The string table joins fixed texts, generated capacity texts and those of the recovery
 * dialog. The templates place controls under the numbers of resource.h, by which the dialog and
 * the progress thread find them, so a number missing here leaves that code without its control.
 * FormatProgramResources assembles everything on its first call and returns the same object from
 * then on.
 */
#include "utilities/format/resources.h"

#include <string>

#include "utilities/common/recovery_download_dlg.h"
#include "utilities/format/resource.h"

namespace {

std::vector<win32::StringResource> StringTable() {
  std::vector<win32::StringResource> table{
      {IDS_ABOUTBOX, "About RQM Format"},
      {IDS_CLOSE, "Close"},
      {IDS_START, "Start"},
      {IDS_CAPACITY, "Capacity:"},
      {IDS_FILESYSTEM, "File System:"},
      {IDS_FAT12, "FAT12"},
      {IDS_VOLUME_LABEL, "Volume label:"},
      {IDS_FORMAT_OPTIONS, "Format options"},
      {IDS_QUICK_FORMAT, "Quick format"},
      {IDS_TITLE, "RQM Format"},
      {IDS_NO_COMMUNICATION, "No communication with the device,\na transfer may be in progress!"},
      {IDS_NO_MEDIA, "No media"},
      {IDS_FORMAT_FAILED, "Format failed"},
      {IDS_WAIT_FOR_OPERATION, "Wait for the operation to complete."},
      {IDS_DRIVE, "Drive:"},
      {IDS_PHASE_INITIALIZING, "Initializing"},
      {IDS_PHASE_ERASING, "Erasing blocks"},
      {IDS_PHASE_CREATING_FAT, "Creating FAT"},
      {IDS_PHASE_COMPLETE, "Complete"},
      {IDS_QUICK_FORMAT_FAILED, "Quick format failed, uncheck the quick format option."},
      {IDS_PHASE_SCANNING, "Scanning blocks"},
      {IDS_MEDIA_BUSY,
       "The media is busy, close all windows that use the media\nor wait for the transfer to complete."},
      {IDS_NEEDS_ADMINISTRATOR, "Formatting requires administrator rights."},
      {IDS_MEDIA_DAMAGED, "The media is too damaged to be formatted."},
      {IDS_VERSION, "RQM Format Version "},
      {IDS_BATTERY_LOW, "Battery is low, replace it before formatting."},
      {IDS_PHASE_CLOSING, "Closing Device"},
      {IDS_FAT16, "FAT16"},
      {AFX_IDS_APP_TITLE, "RQM Format"},
  };
  // The texts must outlive the table's registration.
  static const std::vector<std::string> capacities = [] {
    // The first entry is written out because the formula below would give 0 MB for it.
    std::vector<std::string> texts{" 8 MB"};
    // The size is 16 MB times the distance from the first id: 151 gives 16 MB, 154 gives 64 MB and
    // 182 gives 16 * 32 = 512 MB.
    for (UINT id = IDS_CAPACITY_FIRST + 1; id <= IDS_CAPACITY_LAST; ++id)
      texts.push_back(std::to_string(16 * (id - IDS_CAPACITY_FIRST)) + " MB");
    return texts;
  }();
  // Pointers are taken only now that the list is finished; while it was growing, a reallocation
  // could have moved the short texts and left them dangling.
  for (UINT i = 0; i < capacities.size(); ++i) table.push_back({IDS_CAPACITY_FIRST + i, capacities[i].c_str()});
  // InitInstance may open the recovery dialog before the main one, so its texts belong in the same
  // table.
  for (const auto& s : RecoveryDownloadStrings(kVqMp3FormatRecovery)) table.push_back(s);
  return table;
}

// Positions and sizes are in dialog units. The version text here is only a start value, which
// OnInitDialog replaces.
afx::DialogTemplate AboutTemplate() {
  return {IDD_ABOUTBOX,
          "About RQM Format",
          WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
          235,
          55,
          {
              {-1, "Static", "#131", SS_ICON, 11, 17, 20, 20},
              {IDC_VERSION, "Static", "RQM Format Version 1.84.5.139", SS_LEFT, 40, 10, 119, 8},
              {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 178, 7, 50, 14},
          }};
}

// Start begins disabled, and OnInitDialog enables it only when a player is found and formatting is
// allowed. Capacity, file system and phase text are disabled edit fields, so the user cannot type
// in them. The combo box's height of 60 includes its drop-down list. Its style has no sorting, so
// drives appear in slot order.
afx::DialogTemplate MainTemplate() {
  return {IDD_VQMP3FORMAT_DIALOG,
          "RQM Format",
          WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME,
          180,
          235,
          {
              {IDC_DRIVE_LABEL, "Static", "Drive:", SS_LEFT, 10, 12, 45, 8},
              {IDC_DRIVE, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 60, 10, 50, 60},
              {IDC_CAPACITY_LABEL, "Static", "Capacity:", SS_LEFT, 10, 30, 45, 8},
              {IDC_CAPACITY, "Edit", "", ES_AUTOHSCROLL | WS_DISABLED, 60, 28, 60, 12},
              {IDC_FILESYSTEM_LABEL, "Static", "File System:", SS_LEFT, 10, 48, 45, 8},
              {IDC_FILESYSTEM, "Edit", "", ES_AUTOHSCROLL | WS_DISABLED, 60, 46, 60, 12},
              {IDC_VOLUME_LABEL_LABEL, "Static", "Volume label:", SS_LEFT, 10, 66, 45, 8},
              {IDC_VOLUME_LABEL, "Edit", "", ES_AUTOHSCROLL | WS_TABSTOP, 60, 64, 80, 12},
              {IDC_OPTIONS, "Button", "Format options", BS_GROUPBOX, 10, 84, 160, 30},
              {IDC_QUICK, "Button", "Quick format", BS_AUTOCHECKBOX | WS_TABSTOP, 20, 97, 100, 10},
              {IDC_PHASE_BAR, PROGRESS_CLASS, "", WS_BORDER, 10, 126, 160, 12},
              {IDC_PHASE_TEXT, "Edit", "", ES_CENTER | ES_AUTOHSCROLL | WS_DISABLED, 10, 144, 160, 12},
              {IDC_OVERALL_BAR, PROGRESS_CLASS, "", WS_BORDER, 10, 162, 160, 12},
              {IDC_START, "Button", "Start", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 30, 210, 50, 14},
              {IDOK, "Button", "Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 100, 210, 50, 14},
          }};
}

}  // namespace

const afx::ProgramResources& FormatProgramResources() {
  // A local static, so the tables stay in place until the program ends and the returned reference
  // remains valid.
  static const afx::ProgramResources resources{
      StringTable(),
      {AboutTemplate(), MainTemplate(), RecoveryDownloadDialogTemplate(kVqMp3FormatRecovery)},
  };
  return resources;
}
