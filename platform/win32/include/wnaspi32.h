// ASPI for Win32 (WNASPI32.DLL): the request blocks and status codes, and the
// types of its two functions, which programs look up with GetProcAddress.
// The request blocks keep the published field order, packed; their pointer
// fields have the host's width, so on this 64-bit host SRB_ExecSCSICmd is 88
// bytes with its CDB at offset 56 (80 and 48 with 32-bit pointers).
#pragma once

#include "win32/types.h"

#define SENSE_LEN 14

#define SC_HA_INQUIRY 0x00
#define SC_GET_DEV_TYPE 0x01
#define SC_EXEC_SCSI_CMD 0x02
#define SC_ABORT_SRB 0x03
#define SC_RESET_DEV 0x04

#define SRB_POSTING 0x01
#define SRB_ENABLE_RESIDUAL_COUNT 0x04
#define SRB_DIR_IN 0x08
#define SRB_DIR_OUT 0x10
#define SRB_EVENT_NOTIFY 0x40

#define SS_PENDING 0x00
#define SS_COMP 0x01
#define SS_ABORTED 0x02
#define SS_ABORT_FAIL 0x03
#define SS_ERR 0x04
#define SS_INVALID_CMD 0x80
#define SS_INVALID_HA 0x81
#define SS_NO_DEVICE 0x82
#define SS_INVALID_SRB 0xE0
#define SS_NO_ADAPTERS 0xE8

#define HASTAT_OK 0x00
#define HASTAT_SEL_TO 0x11

#define DTYPE_DASD 0x00

#pragma pack(push, 1)
struct SRB_Header {
  BYTE SRB_Cmd;
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
};
static_assert(sizeof(SRB_Header) == 8);

struct SRB_HAInquiry {
  BYTE SRB_Cmd;  // SC_HA_INQUIRY
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
  BYTE HA_Count;
  BYTE HA_SCSI_ID;
  BYTE HA_ManagerId[16];
  BYTE HA_Identifier[16];
  BYTE HA_Unique[16];
  WORD HA_Rsvd1;
};
static_assert(sizeof(SRB_HAInquiry) == 60);

struct SRB_GDEVBlock {
  BYTE SRB_Cmd;  // SC_GET_DEV_TYPE
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
  BYTE SRB_Target;
  BYTE SRB_Lun;
  BYTE SRB_DeviceType;
  BYTE SRB_Rsvd1;
};
static_assert(sizeof(SRB_GDEVBlock) == 12);

struct SRB_ExecSCSICmd {
  BYTE SRB_Cmd;  // SC_EXEC_SCSI_CMD
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
  BYTE SRB_Target;
  BYTE SRB_Lun;
  WORD SRB_Rsvd1;
  DWORD SRB_BufLen;
  BYTE* SRB_BufPointer;
  BYTE SRB_SenseLen;
  BYTE SRB_CDBLen;
  BYTE SRB_HaStat;
  BYTE SRB_TargStat;
  void* SRB_PostProc;  // the event to signal with SRB_EVENT_NOTIFY
  BYTE SRB_Rsvd2[20];
  BYTE CDBByte[16];
  BYTE SenseArea[SENSE_LEN + 2];
};
static_assert(sizeof(SRB_ExecSCSICmd) == 80 + 2 * (sizeof(void*) - 4));
#pragma pack(pop)

typedef void* LPSRB;
typedef DWORD(WINAPI* PFNGETASPI32SUPPORTINFO)();
typedef DWORD(WINAPI* PFNSENDASPI32COMMAND)(LPSRB);

// Internal to the stand-ins: whether the machine has WNASPI32.DLL (by
// default Windows 95, 98 and Me do, the NT family does not).
namespace win32::aspi {
void setInstalled(bool installed);
bool installed();
}  // namespace win32::aspi
