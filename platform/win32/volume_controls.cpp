// The controls a volume handle answers: the file-system lock, unlock and
// dismount; media removal, eject and load; the storage device property;
// SCSI pass-through to the disk below; writability, media-change control,
// verify and geometry. Every other code fails with ERROR_INVALID_FUNCTION,
// as the disk class answers a code it does not know.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/volume_internal.h"
#include "win32/winioctl.h"

namespace win32::volumes {

namespace {

std::string hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "%#x", v);
  return b;
}

}  // namespace

DWORD VolumeHandle::control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned) {
  *returned = 0;
  Disk& disk = volume_->disk();
  if (!disk.present()) return ERROR_DEVICE_NOT_CONNECTED;
  bool readable = access_ & GENERIC_READ;
  bool readWrite = readable && (access_ & GENERIC_WRITE);
  switch (code) {
    case FSCTL_LOCK_VOLUME: return volume_->lock(this);
    case FSCTL_UNLOCK_VOLUME: return volume_->unlock(this);
    case FSCTL_DISMOUNT_VOLUME:
      if (!readable && !(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
      volume_->dismount();
      return 0;
    case IOCTL_STORAGE_MEDIA_REMOVAL: {
      if (!readable) return ERROR_ACCESS_DENIED;
      if (!in || inSize < sizeof(PREVENT_MEDIA_REMOVAL)) return ERROR_INVALID_PARAMETER;
      return volume_->setPrevented(this, static_cast<PPREVENT_MEDIA_REMOVAL>(in)->PreventMediaRemoval != 0);
    }
    case IOCTL_STORAGE_EJECT_MEDIA:
      if (!readable) return ERROR_ACCESS_DENIED;
      return volume_->eject();
    case IOCTL_STORAGE_LOAD_MEDIA:
      if (!readable) return ERROR_ACCESS_DENIED;
      return disk.loadMedia();
    case IOCTL_STORAGE_CHECK_VERIFY:
      if (!readable) return ERROR_ACCESS_DENIED;
      return disk.checkVerify();
    case IOCTL_STORAGE_MCN_CONTROL:
      if (!in || inSize < sizeof(PREVENT_MEDIA_REMOVAL)) return ERROR_INVALID_PARAMETER;
      // Non-zero turns the media-change notification off for this handle;
      // kept on the handle, as the stand-in posts no such notifications yet.
      mcnDisabled = static_cast<PPREVENT_MEDIA_REMOVAL>(in)->PreventMediaRemoval != 0;
      return 0;
    case IOCTL_STORAGE_QUERY_PROPERTY: return queryProperty(in, inSize, out, outSize, returned);
    case IOCTL_DISK_IS_WRITABLE: return disk.checkWritable();
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (!out || outSize < sizeof(DISK_GEOMETRY)) return ERROR_INSUFFICIENT_BUFFER;
      if (!disk.mediaPresent()) return ERROR_NOT_READY;
      DISK_GEOMETRY g{};
      g.MediaType = disk.identity().removable ? RemovableMedia : FixedMedia;
      g.TracksPerCylinder = 64;
      g.SectorsPerTrack = 32;
      g.BytesPerSector = disk.sectorSize();
      g.Cylinders.QuadPart = static_cast<LONGLONG>(disk.sectorCount() / (64 * 32));
      std::memcpy(out, &g, sizeof g);
      *returned = sizeof g;
      return 0;
    }
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      if (!readWrite) return ERROR_ACCESS_DENIED;
      return passThrough(in, inSize, out, outSize, returned, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
    default:
      trace("DeviceIoControl " + hex(code) + " on " + std::string(1, volume_->letter()) + ": not a control of disks");
      return ERROR_INVALID_FUNCTION;
  }
}

DWORD VolumeHandle::queryProperty(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned) {
  if (!in || inSize < 8) return ERROR_INVALID_PARAMETER;
  STORAGE_PROPERTY_QUERY query{};
  std::memcpy(&query, in, std::min<DWORD>(inSize, sizeof query));
  if (query.PropertyId != StorageDeviceProperty) {
    trace("IOCTL_STORAGE_QUERY_PROPERTY: only the device property is kept");
    return ERROR_NOT_SUPPORTED;
  }
  if (query.QueryType == PropertyExistsQuery) return 0;
  if (query.QueryType != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;
  if (!out || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) return ERROR_INSUFFICIENT_BUFFER;

  // The descriptor, then the three identification strings with terminators.
  DiskIdentity id = volume_->disk().identity();
  std::vector<UCHAR> bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR));
  auto append = [&bytes](const std::string& s) {
    auto at = static_cast<ULONG>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return at;
  };
  STORAGE_DEVICE_DESCRIPTOR d{};
  d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  d.DeviceType = id.deviceType;
  d.RemovableMedia = id.removable;
  d.BusType = static_cast<STORAGE_BUS_TYPE>(id.busType);
  d.VendorIdOffset = append(id.vendor);
  d.ProductIdOffset = append(id.product);
  d.ProductRevisionOffset = append(id.revision);
  d.SerialNumberOffset = 0;
  d.Size = static_cast<ULONG>(bytes.size());
  std::memcpy(bytes.data(), &d, sizeof d);
  *returned = std::min<DWORD>(outSize, d.Size);
  std::memcpy(out, bytes.data(), *returned);
  return 0;
}

// The request record as the platform checks it: its own length, the CDB
// length, the direction, and data and sense areas that lie inside the
// buffers. The disk's own address replaces the caller's path, target and
// unit, as the disk class does for a request on its disk.
DWORD VolumeHandle::passThrough(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned, bool direct) {
  const DWORD recordSize = direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
  if (!in || inSize < recordSize) return ERROR_INVALID_PARAMETER;
  // Buffered as the platform does it: the input comes in, the output goes
  // back, both through one system buffer.
  DWORD bufferSize = std::max(inSize, outSize);
  std::vector<UCHAR> system(bufferSize);
  std::memcpy(system.data(), in, inSize);
  UCHAR* base = system.data();
  SCSI_PASS_THROUGH spt{};
  SCSI_PASS_THROUGH_DIRECT sptd{};
  if (direct) std::memcpy(&sptd, in, sizeof sptd);
  else std::memcpy(&spt, in, sizeof spt);
  USHORT length = direct ? sptd.Length : spt.Length;
  UCHAR cdbLength = direct ? sptd.CdbLength : spt.CdbLength;
  UCHAR dataIn = direct ? sptd.DataIn : spt.DataIn;
  ULONG dataLength = direct ? sptd.DataTransferLength : spt.DataTransferLength;
  ULONG senseOffset = direct ? sptd.SenseInfoOffset : spt.SenseInfoOffset;
  UCHAR senseLength = direct ? sptd.SenseInfoLength : spt.SenseInfoLength;
  if (length != recordSize || cdbLength == 0 || cdbLength > 16 || dataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
    return ERROR_INVALID_PARAMETER;
  if (senseLength && ULONGLONG{senseOffset} + senseLength > bufferSize) return ERROR_INVALID_PARAMETER;
  UCHAR* data = nullptr;
  if (dataLength) {
    if (direct) {
      data = static_cast<UCHAR*>(sptd.DataBuffer);
      if (!data) return ERROR_INVALID_PARAMETER;
    } else {
      if (ULONGLONG{spt.DataBufferOffset} + dataLength > bufferSize) return ERROR_INVALID_PARAMETER;
      data = base + spt.DataBufferOffset;
    }
  }

  DiskCommand c;
  std::memcpy(c.cdb, direct ? sptd.Cdb : spt.Cdb, 16);
  c.cdbLength = cdbLength;
  c.dataIn = dataLength ? dataIn : SCSI_IOCTL_DATA_UNSPECIFIED;
  c.data = data;
  c.length = dataLength;
  c.timeoutSeconds = direct ? sptd.TimeOutValue : spt.TimeOutValue;
  if (DWORD error = volume_->disk().passThrough(c)) return error;

  DiskAddress a = volume_->disk().address();
  UCHAR sense = std::min<UCHAR>(senseLength, c.senseLength);
  if (sense) std::memcpy(base + senseOffset, c.sense, sense);
  auto answer = [&](auto& r) {
    r.ScsiStatus = c.scsiStatus;
    r.PathId = a.pathId;
    r.TargetId = a.targetId;
    r.Lun = a.lun;
    r.SenseInfoLength = sense;
    r.DataTransferLength = c.transferred;
    std::memcpy(base, &r, sizeof r);
  };
  if (direct) answer(sptd);
  else answer(spt);
  DWORD end = recordSize;
  if (sense) end = std::max<DWORD>(end, senseOffset + sense);
  if (!direct && dataIn == SCSI_IOCTL_DATA_IN && c.transferred)
    end = std::max<DWORD>(end, spt.DataBufferOffset + c.transferred);
  *returned = out ? std::min(end, outSize) : 0;
  if (*returned) std::memcpy(out, base, *returned);
  return 0;
}

}  // namespace win32::volumes
