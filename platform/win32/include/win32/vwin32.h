// VWIN32's device controls on Windows 95, 98 and Me: "\\.\vwin32" takes a
// register block for the DOS device I/O control (Int 21h function 440Dh)
// and for Int 21h function 7305h (absolute sector read and write). The
// carry flag in reg_Flags says the DOS call failed, with the DOS error code
// in reg_EAX; DeviceIoControl itself succeeds.
//
// The platform's register blocks carry flat 32-bit addresses. On this 64-bit
// host PtrToUlong gives the pointer's low 32 bits, as the platform does, and
// tells VWIN32 which pointer they came from, so that the addresses in
// reg_EDX, reg_EBX and DISKIO's diBuffer can be followed.
#pragma once

#include "win32/types.h"

#define VWIN32_DIOC_DOS_IOCTL 1
#define VWIN32_DIOC_DOS_INT25 2
#define VWIN32_DIOC_DOS_INT26 3
#define VWIN32_DIOC_DOS_INT13 4
#define VWIN32_DIOC_DOS_DRIVEINFO 6

#define CARRY_FLAG 0x0001

struct DIOC_REGISTERS {
  DWORD reg_EBX;
  DWORD reg_EDX;
  DWORD reg_ECX;
  DWORD reg_EAX;
  DWORD reg_EDI;
  DWORD reg_ESI;
  DWORD reg_Flags;
};
static_assert(sizeof(DIOC_REGISTERS) == 28);
typedef DIOC_REGISTERS* PDIOC_REGISTERS;

// The request packet of 7305h (and of Int 25h/26h with CX = FFFFh).
#pragma pack(push, 1)
struct DISKIO {
  DWORD diStartSector;
  WORD diSectors;
  DWORD diBuffer;  // flat address of the data
};
#pragma pack(pop)
static_assert(sizeof(DISKIO) == 10);
typedef DISKIO* PDISKIO;

namespace win32 {
// The flat address of `p` (its low 32 bits), remembered for the machine.
ULONG flatAddress(const void* p);
// The pointer a flat address came from; null when none was handed out.
void* pointerOfFlatAddress(ULONG address);
}  // namespace win32

inline ULONG PtrToUlong(const void* p) { return win32::flatAddress(p); }

// Internal to the stand-ins.
namespace win32::vwin32 {
// Makes VWIN32's device on a machine of the 9x family.
void install();
}  // namespace win32::vwin32
