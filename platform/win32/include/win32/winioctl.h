// Storage, disk, SCSI and file-system control codes and their records, as
// winioctl.h and ntddscsi.h give them. The records with a byte layout keep
// the platform's 32-bit layout (SCSI_PASS_THROUGH carries offsets, not
// pointers); SCSI_PASS_THROUGH_DIRECT carries a pointer and is sized here.
#pragma once

#include "win32/device_io.h"
#include "win32/types.h"

// These bases fill the device-type field of CTL_CODE, the top 16 bits of a code, so the storage,
// disk and SCSI controls cannot collide even where their function numbers match.
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER

// CTL_CODE packs device type << 16, access << 14, function << 2 and method. Here 9 << 16 is
// 0x90000 and 6 << 2 is 0x18, giving 0x90018.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Read access puts 1 in the access field. For the media-removal code that is 0x2D0000 + 0x4000 +
// (0x201 << 2 = 0x804) = 0x2D4804.
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECT_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_MCN_CONTROL CTL_CODE(IOCTL_STORAGE_BASE, 0x0251, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Both access bits are set (0xC000), so on Windows the handle must be open for reading and writing
// before a raw command passes.
#define IOCTL_SCSI_PASS_THROUGH CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_DIRECT \
  CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// Programs may carry these codes as plain numbers, so the asserts pin the finished values, not
// just the macros that build them.
static_assert(FSCTL_LOCK_VOLUME == 0x90018);
static_assert(FSCTL_UNLOCK_VOLUME == 0x9001C);
static_assert(FSCTL_DISMOUNT_VOLUME == 0x90020);
static_assert(IOCTL_STORAGE_MEDIA_REMOVAL == 0x2D4804);
static_assert(IOCTL_STORAGE_EJECT_MEDIA == 0x2D4808);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014);
static_assert(IOCTL_DISK_IS_WRITABLE == 0x70024);

// Directions are seen from the host: IN moves data from the device to the caller.
// DiskCommand::dataIn uses the same numbers, so a value needs no translation between the two.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// The compiler leaves three bytes of padding after DataIn, which puts DataTransferLength at 12 and
// Cdb at 28. Reordering or resizing a field moves everything a caller has already laid out.
struct SCSI_PASS_THROUGH {
  USHORT Length;  // of this record: 44
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;        // seconds
  ULONG DataBufferOffset;    // from the record's start; 32 bits as on the platform
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
typedef SCSI_PASS_THROUGH* PSCSI_PASS_THROUGH;

// With 8-byte pointers DataBuffer is aligned to offset 24 and the record grows to 56 bytes,
// against 44 with 4-byte pointers. No fixed size can be asserted, and Length has to come from
// sizeof.
struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;  // sizeof(SCSI_PASS_THROUGH_DIRECT)
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
typedef SCSI_PASS_THROUGH_DIRECT* PSCSI_PASS_THROUGH_DIRECT;

struct PREVENT_MEDIA_REMOVAL {
  BOOLEAN PreventMediaRemoval;
};
static_assert(sizeof(PREVENT_MEDIA_REMOVAL) == 1);
typedef PREVENT_MEDIA_REMOVAL* PPREVENT_MEDIA_REMOVAL;

// The fixed DWORD base keeps each enum at four bytes, which the record sizes asserted below depend
// on.
enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1, PropertyMaskQuery = 2 };

// The parameters start at offset 8; the other three bytes of the 12 are tail padding.
struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  UCHAR AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
typedef STORAGE_PROPERTY_QUERY* PSTORAGE_PROPERTY_QUERY;

enum STORAGE_BUS_TYPE : DWORD {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
};

// This matches the first two fields of the device descriptor. A caller can query with only these 8
// bytes, read Size, and then ask again with a buffer large enough for the whole answer.
struct STORAGE_DESCRIPTOR_HEADER {
  ULONG Version;
  ULONG Size;
};

// Followed by the identification strings; the offsets count from the
// record's start, 0 when a string is missing.
struct STORAGE_DEVICE_DESCRIPTOR {
  // RawDeviceProperties begins at offset 36 while sizeof is 40 because of tail padding, so sizeof
  // is not the offset of the raw bytes.
  ULONG Version;  // sizeof(STORAGE_DEVICE_DESCRIPTOR)
  ULONG Size;     // with the strings
  UCHAR DeviceType;
  UCHAR DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  ULONG VendorIdOffset;
  ULONG ProductIdOffset;
  ULONG ProductRevisionOffset;
  ULONG SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  ULONG RawPropertiesLength;
  UCHAR RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
typedef STORAGE_DEVICE_DESCRIPTOR* PSTORAGE_DEVICE_DESCRIPTOR;

enum MEDIA_TYPE : DWORD { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };

// Capacity is the product of the four counts: 80 cylinders, 2 tracks, 18 sectors and 512 bytes
// give 1,474,560. Cylinders is 64 bits wide, so multiply in 64 bits.
struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
typedef DISK_GEOMETRY* PDISK_GEOMETRY;
