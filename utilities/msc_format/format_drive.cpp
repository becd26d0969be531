// FormatDrive: the volume's first sectors written through the disk, from
// the capacity layout table or computed from the disk's size.
#include <cstring>

#include "platform/machine/machine.h"

#include "devlib/VqMp3.h"
#include "utilities/msc_format/computed_layout.h"
#include "utilities/msc_format/drive_info.h"
#include "utilities/msc_format/table_layout.h"
#include "utilities/msc_format/sector_fields.h"
#include "utilities/msc_format/volume_access.h"

namespace {

constexpr ULONG kPhaseLogicalFormat = 7;

machine::ProcessLocal<HANDLE> pacingEvent;

// One zero-filled sector, a page allocation freed on every way out.
class SectorBuffer {
 public:
  explicit SectorBuffer(DWORD bytes)
      : data_(static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
  ~SectorBuffer() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
  }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  BYTE* get() const { return data_; }

 private:
  BYTE* data_;
};

}  // namespace

void SetFormatPacingEvent(HANDLE event) { *pacingEvent = event; }

/* CDriveInfo::FormatDrive (msc_format) */
BOOL CDriveInfo::FormatDrive() {
  // Only a drive of a known size is formatted; the table is not read past its end.
  if (capacityIndex > kCapacityIndexMax || !scsi) return FALSE;
  return inquiryMediaType == 16 ? FormatComputed() : FormatFromTable();
}

BOOL CDriveInfo::FormatFromTable() {
  VqMp3SetPhase(kPhaseLogicalFormat, 0.0, *pacingEvent);
  ApplyLayout(capacityIndex);
  if (sectorSize != msc_format::kSectorBytes || !msc_format::TableLayoutFits(capacityIndex, totalSectors))
    return FALSE;
  SectorBuffer sector(msc_format::kSectorBytes);
  if (!sector.get()) return FALSE;
  msc_format::FormatVolume volume(*scsi);
  if (!volume.Open(driveLetter)) return FALSE;
  // On Windows 9x/Me sector numbers count from the volume's boot sector.
  const DWORD first = volume.nt() ? 0 : bootSector;
  // The volume that Windows 9x/Me knows must reach as far as the new boot
  // sector says, or the file system would run past its partition.
  if (!volume.nt() && scsi->ReadSectors(volume.handle(), driveLetter, totalSectors - bootSector - 1, 1,
                                        msc_format::kSectorBytes, sector.get()) != 0)
    return FALSE;
  const double step = 100.0 / (lastSector - first);
  for (DWORD s = first; s <= lastSector; ++s) {
    // The read checks that the sector is there to write.
    if (scsi->ReadSectors(volume.handle(), driveLetter, s - first, 1, msc_format::kSectorBytes, sector.get()) != 0)
      return FALSE;
    BuildTableSector(s, sector.get());
    if (scsi->WriteSectors(volume.handle(), driveLetter, s - first, 1, msc_format::kSectorBytes, sector.get()) != 0)
      return FALSE;
    VqMp3SetProgress(step);
  }
  volume.Close();
  VqMp3SetPhase(kPhaseLogicalFormat, 100.0, *pacingEvent);
  return TRUE;
}

BOOL CDriveInfo::FormatComputed() {
  VqMp3SetPhase(kPhaseLogicalFormat, 0.0, *pacingEvent);
  const auto layout = msc_format::ComputeLayout(totalSectors, sectorSize);
  if (!layout) return FALSE;
  SectorBuffer sector(sectorSize);
  if (!sector.get()) return FALSE;
  msc_format::FormatVolume volume(*scsi);
  if (!volume.Open(driveLetter)) return FALSE;
  const HANDLE h = volume.handle();
  const DWORD boot = volume.nt() ? 1 : 0;
  auto write = [&](DWORD s) { return scsi->WriteSectors(h, driveLetter, s, 1, sectorSize, sector.get()) == 0; };
  auto zero = [&] { std::memset(sector.get(), 0, sectorSize); };

  if (volume.nt()) {
    msc_format::BuildComputedMasterBootRecord(*layout, sector.get());
    if (!write(0)) return FALSE;
    VqMp3SetProgress(1.0);
  } else {
    // The volume that Windows 9x/Me knows must reach as far as the new
    // boot sector says, or the file system would run past its partition.
    if (scsi->ReadSectors(h, driveLetter, layout->volumeSectors - 1, 1, sectorSize, sector.get()) != 0) return FALSE;
  }
  const DWORD fat = layout->fatSectors;
  const double step = 100.0 / (2.0 * fat + 2 + layout->rootSectors);
  msc_format::BuildComputedBootSector(*layout, sector.get());
  if (!write(boot)) return FALSE;
  VqMp3SetProgress(step);
  zero();
  for (DWORD i = 0; i < 2 * fat; ++i) {
    if (!write(boot + 1 + i)) return FALSE;
    VqMp3SetProgress(step);
  }
  msc_format::PutFatHead(sector.get(), layout->fat16);
  for (DWORD s : {boot + 1, boot + 1 + fat}) {
    if (!write(s)) return FALSE;
    VqMp3SetProgress(step);
  }
  zero();
  for (DWORD i = 0; i < layout->rootSectors; ++i) {
    if (!write(boot + 1 + 2 * fat + i)) return FALSE;
    VqMp3SetProgress(step);
  }
  volume.Close();
  VqMp3SetPhase(kPhaseLogicalFormat, 100.0, *pacingEvent);
  return TRUE;
}
