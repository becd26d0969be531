// CDriveInfo: the mass-storage formatter's record of one player drive (its
// capacity index and table layout, geometry, label and SCSI object), and the
// writer of a fresh FAT volume onto that drive sector by sector.
#pragma once

#include <afxwin.h>
#include <windows.h>

#include "utilities/common/scsi_device.h"

inline constexpr DWORD kCapacityIndexUnknown = 0xFFFF;
inline constexpr DWORD kCapacityIndexMax = 32;

class CDriveInfo {
 public:
  CDriveInfo();
  ~CDriveInfo();
  CDriveInfo(const CDriveInfo&) = delete;
  CDriveInfo& operator=(const CDriveInfo&) = delete;

  BOOL Reset();
  // "\\.\X:" into `path` (at least 7 bytes).
  BOOL MakeDevicePath(LPSTR path) const;
  BOOL Init(LPCSTR root, CScsiDevice* scsiDevice);
  [[nodiscard]] BOOL FormatDrive();

  void ApplyLayout(DWORD index);
  void FillPartitionEntry(DWORD index, BYTE* sector) const;
  void FillBootSectorFields(DWORD index, BYTE* sector) const;
  static BOOL IsFat12Index(DWORD index);
  // Sector s of the table layout, as the library's logical format builds it, into 512 bytes.
  void BuildTableSector(DWORD s, BYTE* sector) const;

  BYTE adapter;
  DWORD capacityIndex;
  CString volumeLabel;
  CString auxText;
  DWORD bootSector;
  DWORD fat1Sector;
  DWORD fat2Sector;
  DWORD lastSector;
  DWORD vendorFlag;
  CHAR driveLetter;
  BYTE inquiryMediaType;
  DWORD totalSectors;
  DWORD sectorSize;
  CScsiDevice* scsi;

 private:
  BOOL FormatFromTable();
  BOOL FormatComputed();
};

// The process's pacing event that FormatDrive hands to VqMp3SetPhase (the
// media format page's; null paces nothing).
void SetFormatPacingEvent(HANDLE event);
