// SetupAPI: device information sets over the machine's device inventory
// (win32/device_inventory.h), their devices and the devices' registry
// properties; device removal; the INF store.
#pragma once

#include "win32/types.h"

#ifndef _GUID_DEFINED
#define _GUID_DEFINED
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
#endif

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_ENUMERATOR_NAME 0x00000016
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

#ifndef ERROR_INVALID_REG_PROPERTY
#define ERROR_INVALID_REG_PROPERTY 0x209L
#endif

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

typedef UINT DI_FUNCTION;
#define DIF_REMOVE 0x00000005

// DIF_REMOVE only: a device that is there now is removed through the PnP
// manager (a refusal fails with ERROR_BUSY and keeps its record); then its
// record under the Enum key goes, and its device key with it when no other
// instance is left. Other functions fail with ERROR_CALL_NOT_IMPLEMENTED.
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData);

#define SPOST_NONE 0
#define SPOST_PATH 1
#define SPOST_URL 2

#define SP_COPY_DELETESOURCE 0x0000001
#define SP_COPY_REPLACEONLY 0x0000002
#define SP_COPY_NEWER_OR_EQUAL 0x0000004
#define SP_COPY_NEWER SP_COPY_NEWER_OR_EQUAL
#define SP_COPY_NOOVERWRITE 0x0000008

// Copies an INF file into the Windows folder's "INF" store as "oem<n>.inf",
// with a "oem<n>.pnf" beside it that records the original name. The store
// already holds the file when one of its copies has the same contents, or
// else the same original name; that copy is the one replaced.
// SP_COPY_NOOVERWRITE: an existing copy fails with ERROR_FILE_EXISTS.
// SP_COPY_REPLACEONLY: without one, fails with ERROR_FILE_NOT_FOUND.
// SP_COPY_NEWER_OR_EQUAL: an existing copy whose [Version] DriverVer is newer
// than the source's stays, failing with ERROR_FILE_EXISTS.
BOOL WINAPI SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                             DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                             PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent);
