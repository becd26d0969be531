// Kernel-mode basic types. The widths are the platform's and are shared with
// the user-mode stand-in, so a file may include both <wdm.h> and <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/common_codes.h"
#include "win32/types.h"

#define NTAPI
#define NTSYSAPI
#define DDKAPI
#define IN
#define OUT
#define OPTIONAL
#define UNALIGNED

// Supplies the basic names on which the kernel headers build: scalar and pointer typedefs, GUID,
// pool and bus kinds, the I/O status record, interrupt levels and access rights. NTSTATUS is
// signed, so a code with the top bit set, such as 0xC0000022, is negative.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef char CCHAR;
typedef std::int16_t CSHORT;
typedef CCHAR KPROCESSOR_MODE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ULONG KAFFINITY;  // 32 bits: it sits in records with the platform's byte layout
typedef LONG KPRIORITY;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWCH;
typedef CHAR* PCH;
typedef const CHAR* PCCH;
typedef PVOID PACCESS_TOKEN, PSECURITY_DESCRIPTOR, PSID;
typedef BOOLEAN* PBOOLEAN;
typedef SHORT* PSHORT;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG LOGICAL;
typedef ULONG* PLOGICAL;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;

#ifndef _GUID_DEFINED
#define _GUID_DEFINED
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
// rtl.h compares GUIDs as raw bytes, so 4 + 2 + 2 + 8 must add up to 16 with no padding.
static_assert(sizeof(GUID) == 16);

// Processor mode of a request's originator.
enum MODE { KernelMode, UserMode, MaximumMode };

// Pool kinds
enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
};

enum INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
  VMEBus = 6,
  NuBus = 7,
  PCMCIABus = 8,
  CBus = 9,
  MPIBus = 10,
  MPSABus = 11,
  ProcessorInternal = 12,
  InternalPowerBus = 13,
  PNPISABus = 14,
  PNPBus = 15,
  MaximumInterfaceType
};
typedef INTERFACE_TYPE* PINTERFACE_TYPE;

// Status and Pointer share storage, so writing one disturbs the other. The meaning of Information
// depends on the request; for buffered output irp.cpp reads it as a byte count.
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

// Levels are compared as numbers. Code running at DISPATCH_LEVEL or above must not block.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31

#define ANYSIZE_ARRAY 1
// offsetof yields an unsigned size; the cast makes it signed, so differences between offsets can
// go negative.
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))

// Access rights
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
// STANDARD_RIGHTS_REQUIRED plus SYNCHRONIZE: 0x000F0000 + 0x00100000.
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
