// One disk: its commands, media state and sector I/O.
#include "platform/storage/disk.h"

#include <algorithm>
#include <cstring>

namespace storage {

namespace {

using namespace scsi;

// Sectors per READ(10) or WRITE(10): 64 KB, as the port drivers cut them.
constexpr DWORD kMaxTransferBytes = 0x10000;

// Each byte is widened to ULONG before its shift; as a plain int, a first byte of 0x80 or more
// would reach the sign bit.
ULONG be32(const UCHAR* p) { return ULONG{p[0]} << 24 | ULONG{p[1]} << 16 | ULONG{p[2]} << 8 | p[3]; }

void putBe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

ScsiRequest command6(UCHAR op, UCHAR byte4 = 0) {
  ScsiRequest r;
  r.cdb[0] = op;
  r.cdb[4] = byte4;
  r.cdbLength = 6;
  return r;
}

}  // namespace

// Warnings are not NT_SUCCESS, so STATUS_VERIFY_REQUIRED reaches the caller as an error and not as
// 0.
DWORD win32Error(NTSTATUS status) { return NT_SUCCESS(status) ? 0 : RtlNtStatusToDosError(status); }

Disk::Disk(std::shared_ptr<ScsiTarget> target, InquiryIdentity identity)
    : target_(std::move(target)), inquiry_(std::move(identity)) {}

NTSTATUS Disk::run(ScsiRequest& r) {
  if (!present_) return STATUS_DEVICE_NOT_CONNECTED;
  NTSTATUS status = target_->execute(r);
  // A failure here is the transport's own; the SCSI status and sense data are only looked at once
  // the command has reached the target.
  if (!NT_SUCCESS(status)) return status;
  if (r.scsiStatus == kScsiStatusGood) return STATUS_SUCCESS;
  if (r.scsiStatus != kScsiStatusCheckCondition) return STATUS_DEVICE_BUSY;
  // The sense key sits in byte 2, so fewer than three bytes tell nothing. The additional code in
  // byte 12 is optional and counts as 0 when the target sent less.
  if (r.senseLength < 3) return STATUS_IO_DEVICE_ERROR;
  UCHAR key = r.sense[2] & 0x0F;
  UCHAR asc = r.senseLength > 12 ? r.sense[12] : 0;
  switch (key) {
    case kSenseUnitAttention:
      // A unit attention also marks the medium present, so I/O that transfer refused after an
      // eject is let through again.
      ++mediaChanges_;
      mediaPresent_ = true;
      return STATUS_VERIFY_REQUIRED;
    case kSenseNotReady: return asc == 0x3A ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_DEVICE_NOT_READY;
    case kSenseMediumError: return STATUS_DEVICE_DATA_ERROR;
    case kSenseHardwareError: return STATUS_IO_DEVICE_ERROR;
    case kSenseIllegalRequest: return STATUS_INVALID_DEVICE_REQUEST;
    case kSenseDataProtect: return STATUS_MEDIA_WRITE_PROTECTED;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

NTSTATUS Disk::runRetried(ScsiRequest& r) {
  NTSTATUS status = run(r);
  if (status != STATUS_VERIFY_REQUIRED) return status;
  // The results of the first try are cleared so that the second is judged by its own status, sense
  // and byte count. A second unit attention goes back to the caller as STATUS_VERIFY_REQUIRED.
  r.scsiStatus = 0;
  r.senseLength = 0;
  r.transferred = 0;
  return run(r);
}

NTSTATUS Disk::scan() {
  // A new unit reports its power-on as a unit attention; ask until it settles.
  NTSTATUS status = STATUS_SUCCESS;
  for (int i = 0; i < 3; ++i) {
    ScsiRequest tur = command6(kTestUnitReady);
    status = run(tur);
    if (status != STATUS_VERIFY_REQUIRED) break;
  }
  // The unit attentions met in the loop belong to the power-on, so they must not count as media
  // changes.
  mediaChanges_ = 0;
  // An empty drive is still a disk: the scan succeeds with no sectors and the default sector size
  // of 512.
  if (status == STATUS_NO_MEDIA_IN_DEVICE) {
    mediaPresent_ = false;
    return STATUS_SUCCESS;
  }
  // A unit that is merely not ready goes on, and READ CAPACITY decides whether the scan fails. The
  // write protect query after it cannot fail the scan.
  if (!NT_SUCCESS(status) && status != STATUS_DEVICE_NOT_READY) return status;
  status = readCapacity();
  if (!NT_SUCCESS(status)) return status;
  (void)checkWritable();
  return STATUS_SUCCESS;
}

NTSTATUS Disk::readCapacity() {
  UCHAR data[8] = {};
  ScsiRequest r;
  r.cdb[0] = kReadCapacity;
  r.cdbLength = 10;
  r.direction = DataDirection::In;
  r.data = data;
  NTSTATUS status = runRetried(r);
  if (!NT_SUCCESS(status)) return status;
  if (r.transferred < 8) return STATUS_IO_DEVICE_ERROR;
  // The target answers the number of its last sector, so the count is one more: 0x001FFFFF gives
  // 0x200000 sectors. Widening first keeps 0xFFFFFFFF from wrapping to 0.
  sectorCount_ = ULONGLONG{be32(data)} + 1;
  sectorSize_ = be32(data + 4);
  // transfer divides by the sector size, so it must not stay zero.
  if (sectorSize_ == 0) sectorSize_ = 512;
  return STATUS_SUCCESS;
}

win32::volumes::DiskIdentity Disk::identity() const {
  win32::volumes::DiskIdentity id;
  id.deviceType = inquiry_.peripheral & 0x1F;
  id.removable = inquiry_.removable;
  id.vendor = inquiry_.vendor;
  id.product = inquiry_.product;
  id.revision = inquiry_.revision;
  id.busType = target_->bus() == BusKind::Usb ? 7 : 1;  // BusTypeUsb, BusTypeScsi
  return id;
}

win32::volumes::DiskAddress Disk::address() const {
  ScsiAddress a = target_->address();
  return {a.portNumber, a.pathId, a.targetId, a.lun};
}

// Goes to the target directly and not through run: the caller gets the raw SCSI status and sense,
// and the media state here stays untouched. A CHECK CONDITION therefore still returns 0, and the
// caller must look at scsiStatus.
DWORD Disk::passThrough(win32::volumes::DiskCommand& c) {
  if (!present_) return ERROR_DEVICE_NOT_CONNECTED;
  ScsiRequest r;
  std::memcpy(r.cdb.data(), c.cdb, 16);
  r.cdbLength = c.cdbLength;
  // The length decides first: without data dataIn is ignored, and with data every value but 1
  // means out.
  r.direction = c.length == 0 ? DataDirection::None : c.dataIn == 1 ? DataDirection::In : DataDirection::Out;
  if (c.length) r.data = std::span<UCHAR>(c.data, c.length);
  r.timeoutSeconds = c.timeoutSeconds;
  NTSTATUS status = target_->execute(r);
  if (!NT_SUCCESS(status)) return win32Error(status);
  c.scsiStatus = r.scsiStatus;
  c.senseLength = r.senseLength;
  std::memcpy(c.sense, r.sense.data(), sizeof c.sense);
  c.transferred = r.transferred;
  return 0;
}

// Cuts the range into commands and stops at the first failure, so earlier pieces may already be
// read or written by then. A count of 0 within the range succeeds without a command.
NTSTATUS Disk::transfer(ULONGLONG first, DWORD count, UCHAR* buffer, bool write) {
  if (!present_) return STATUS_DEVICE_NOT_CONNECTED;
  if (!mediaPresent_) return STATUS_NO_MEDIA_IN_DEVICE;
  // The end may equal the sector count: of 100 sectors, 10 from 90 pass and 10 from 91 do not. The
  // second limit is there because the 10-byte commands carry a 32-bit sector number.
  if (first + count > sectorCount_ || first + count > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  if (write && writeProtected_) return STATUS_MEDIA_WRITE_PROTECTED;
  // With 512-byte sectors this is 128, so 300 sectors go as 128, 128 and 44. A sector larger than
  // 64 KB would give 0 and an endless loop, hence the minimum of 1.
  const DWORD perCommand = std::max<DWORD>(1, kMaxTransferBytes / sectorSize_);
  while (count) {
    DWORD n = std::min(count, perCommand);
    ScsiRequest r;
    r.cdb[0] = write ? kWrite10 : kRead10;
    putBe32(&r.cdb[2], static_cast<ULONG>(first));
    r.cdb[7] = static_cast<UCHAR>(n >> 8);
    r.cdb[8] = static_cast<UCHAR>(n);
    r.cdbLength = 10;
    r.direction = write ? DataDirection::Out : DataDirection::In;
    r.data = std::span<UCHAR>(buffer, std::size_t{n} * sectorSize_);
    NTSTATUS status = runRetried(r);
    if (!NT_SUCCESS(status)) return status;
    // A short transfer is an error even under good status, since the next piece assumes that this
    // one is complete.
    if (r.transferred != r.data.size()) return STATUS_IO_DEVICE_ERROR;
    first += n;
    count -= n;
    buffer += r.data.size();
  }
  return STATUS_SUCCESS;
}

DWORD Disk::readSectors(ULONGLONG first, DWORD count, void* buffer) {
  return win32Error(transfer(first, count, static_cast<UCHAR*>(buffer), false));
}

DWORD Disk::writeSectors(ULONGLONG first, DWORD count, const void* buffer) {
  // The cast only fits the shared signature; with write set the buffer is the source of the data.
  return win32Error(transfer(first, count, static_cast<UCHAR*>(const_cast<void*>(buffer)), true));
}

// Uses run without the retry, so that a media change reaches the caller and is not swallowed by a
// second try.
DWORD Disk::checkVerify() {
  if (!mediaPresent_) return ERROR_NOT_READY;
  ScsiRequest r = command6(kTestUnitReady);
  return win32Error(run(r));
}

DWORD Disk::setRemovalPrevented(bool prevent) {
  ScsiRequest r = command6(kPreventAllow, prevent ? 1 : 0);
  return win32Error(runRetried(r));
}

NTSTATUS Disk::startStop(UCHAR byte4) {
  ScsiRequest r = command6(kStartStopUnit, byte4);
  return runRetried(r);
}

DWORD Disk::ejectMedia() {
  NTSTATUS status = startStop(0x02);  // LoEj, stop
  // Cleared only when the target accepted the eject; from then on transfer and checkVerify refuse
  // without asking it.
  if (NT_SUCCESS(status)) mediaPresent_ = false;
  return win32Error(status);
}

DWORD Disk::loadMedia() {
  NTSTATUS status = startStop(0x03);  // LoEj, start
  if (!NT_SUCCESS(status)) return win32Error(status);
  // If the start command met a unit attention, run has already marked the medium present and
  // counted the change; this test keeps it from being counted twice.
  if (!mediaPresent_) {
    // Media that comes in is new media.
    mediaPresent_ = true;
    ++mediaChanges_;
  }
  return win32Error(readCapacity());
}

DWORD Disk::checkWritable() {
  UCHAR data[4] = {};
  // Four bytes hold just the mode parameter header, which is all that is needed here.
  ScsiRequest r = command6(kModeSense6, sizeof data);
  r.cdb[2] = 0x3F;  // all pages
  r.direction = DataDirection::In;
  r.data = data;
  NTSTATUS status = runRetried(r);
  if (!NT_SUCCESS(status)) return win32Error(status);
  // Bit 7 of header byte 2 is the write protect flag. An answer too short to hold it counts as
  // writable, while a failed command leaves the earlier value.
  writeProtected_ = r.transferred >= 3 && (data[2] & 0x80);
  return writeProtected_ ? ERROR_WRITE_PROTECT : 0;
}

}  // namespace storage
