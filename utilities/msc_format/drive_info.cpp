/*
 * Fills the record of one drive from its letter. Init looks the letter up in the SCSI scan, opens
 * the volume on the NT family, reads the capacity, and derives a capacity index by a route that
 * depends on the media group. An index left unknown is how later code learns that the drive must
 * not be formatted: FormatDrive refuses it.
 */
#include "utilities/msc_format/drive_info.h"

#include <cctype>
#include <cstdio>

#include "utilities/common/platform_tests.h"
#include "utilities/msc_format/capacity_index.h"
#include "utilities/msc_format/table_layout.h"
#include "utilities/msc_format/volume_access.h"

using msc_format::OpenPlayerVolume;

/* CDriveInfo::CDriveInfo (msc_format) */
CDriveInfo::CDriveInfo()
    : adapter(255),
      capacityIndex(kCapacityIndexUnknown),
      bootSector(0),
      fat1Sector(0),
      fat2Sector(0),
      lastSector(0),
      vendorFlag(0),
      driveLetter(0),
      inquiryMediaType(1),
      totalSectors(0),
      sectorSize(0),
      scsi(nullptr) {}

/* CDriveInfo::~CDriveInfo (msc_format) */
CDriveInfo::~CDriveInfo() = default;

/* CDriveInfo::Reset (msc_format) */
BOOL CDriveInfo::Reset() {
  adapter = 255;
  capacityIndex = kCapacityIndexUnknown;
  volumeLabel.Empty();
  auxText.Empty();
  bootSector = fat1Sector = fat2Sector = lastSector = 0;
  vendorFlag = 0;
  return TRUE;
}

/* CDriveInfo::MakeDevicePath (msc_format) */
BOOL CDriveInfo::MakeDevicePath(LPSTR path) const {
  // Six characters and the terminator make exactly the 7 bytes that callers must provide.
  std::snprintf(path, 7, "\\\\.\\%c:", driveLetter);
  return TRUE;
}

/* CDriveInfo::Init (msc_format) */
BOOL CDriveInfo::Init(LPCSTR root, CScsiDevice* scsiDevice) {
  if (!root || !root[0] || !scsiDevice) return FALSE;
  scsi = scsiDevice;
  // The scan records its letters in upper case.
  driveLetter = static_cast<CHAR>(std::toupper(static_cast<unsigned char>(root[0])));
  ScsiDriveRecord record{};
  const bool recorded = scsi->FindDrive(driveLetter, &record);

  HANDLE volume = INVALID_HANDLE_VALUE;
  if (IsWindowsNT()) {
    volume = OpenPlayerVolume(driveLetter);
    // The letter and the SCSI object are already stored when this fails, but no size has been
    // read.
    if (volume == INVALID_HANDLE_VALUE) return FALSE;
  } else {
    // Windows 9x/Me has no volume handle here, so the scan's adapter number goes with the SCSI
    // commands in its place.
    adapter = recorded ? record.hostAdapter : 255;
  }
  const HANDLE device = volume == INVALID_HANDLE_VALUE ? nullptr : volume;

  vendorFlag = record.vendorData[3] == 1 ? 1 : 0;
  inquiryMediaType = InquiryMediaKind(record.vendorData[4]);
  // Set before the queries, so a failed command or an unrecorded drive leaves the index unknown.
  capacityIndex = kCapacityIndexUnknown;

  // Only a drive the scan named as the player's gets a size; another disk's
  // vendor bytes mean nothing.
  DWORD blocks = 0, blockLength = 0;
  if (recorded && scsi->ReadCapacity(device, adapter, &blocks, &blockLength) == 0) {
    totalSectors = blocks;
    sectorSize = blockLength;
    if (inquiryMediaType == 16) {
      // Widened to 64 bits because the byte count passes 32 bits at 4 GB. 125,000 blocks of 512
      // bytes give 61 MB, which rounds up to index 4.
      const ULONGLONG megabytes = ULONGLONG{blocks} * blockLength / 1048576;
      capacityIndex = megabytes > 0xFFFFFFFFULL ? kCapacityIndexUnknown
                                                : CapacityIndexFromMegabytes(static_cast<DWORD>(megabytes));
    } else {
      BYTE data[96] = {};
      if (scsi->Inquiry(device, adapter, data) == 0) {
        // The size is low byte first: bytes 0x00 and 0x01 read as 256 MB, index 16.
        capacityIndex = CapacityIndexFromInquiry(DWORD{data[41]} | DWORD{data[42]} << 8);
        // The table writes 512-byte sectors and needs the disk to hold its volume.
        if (capacityIndex != kCapacityIndexUnknown &&
            (sectorSize != 512 || !msc_format::TableLayoutFits(capacityIndex, totalSectors)))
          capacityIndex = kCapacityIndexUnknown;
      }
    }
  }

  char label[MAX_PATH + 1] = {};
  if (GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0))
    volumeLabel = label;
  else
    volumeLabel.Empty();

  // Group 16 takes its layout from ComputeLayout when it is formatted, so no table row is applied.
  // An unknown index changes nothing here.
  if (inquiryMediaType != 16) ApplyLayout(capacityIndex);
  // This handle served the queries only; formatting opens its own.
  if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
  return TRUE;
}
