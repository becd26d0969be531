/*
 * Finds the player's drives and carries SCSI commands to them along two routes. CSptiDevice wraps
 * its SCSI commands in a pass-through block for DeviceIoControl on an open volume handle;
 * CAspiDevice sends Inquiry and ReadCapacity through WNASPI32.DLL by host adapter and moves
 * sectors through VWIN32. On both, ScanDrives has to run before a search: it sends an inquiry to
 * each candidate, keeps those IsPlayerInquiry accepts, and fills the records that IsPlayerDrive
 * and FindDrive look through. The command methods give 0 for success and another value for
 * failure; the volume locks give a BOOL instead.
 */
#include "utilities/common/scsi_device.h"

#include <wnaspi32.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "utilities/common/volume.h"
#include "utilities/common/debug_trace.h"

namespace {

// Padded with spaces to the 8 and 16 bytes of the inquiry fields; the padding also takes part in
// the Windows 9x key name, where each space becomes an underscore.
constexpr char kPlayerVendor[] = "Tamrick ";
constexpr char kPlayerProduct[] = "RQM Player      ";


// The pass-through commands' texts go to the program's console.
void ConsolePrint(const char* text) { machine::Machine::current().trace().write(text); }

// The system error of a failed call; a failure never reads as success.
DWORD SystemError() {
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

bool SameIgnoringCase(const BYTE* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(a[i]) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The bytes 00 01 F3 FF give 0x0001F3FF = 127,999. Widening each byte to DWORD first keeps the
// shift by 24 out of signed arithmetic.
DWORD BigEndian32(const BYTE* p) {
  return DWORD{p[0]} << 24 | DWORD{p[1]} << 16 | DWORD{p[2]} << 8 | p[3];
}

CHAR UpperLetter(CHAR c) {
  // Drive number 5 gives 0x40 + 5 = 'E'; a character without a drive number gives 0, which callers
  // take as no letter.
  return DriveNumberOfLetter(c) ? static_cast<CHAR>(0x40 + DriveNumberOfLetter(c)) : 0;
}

// One pass-through command on `device`; 0, 1 for a non-zero SCSI status, or
// the system error. `data` is copied in before (data out) and out after
// (data in).
DWORD SendPassThrough(HANDLE device, const BYTE* cdb, BYTE cdbLength, BYTE dataIn, BYTE* data, DWORD length) {
  // The block is header and data in one allocation, used both as input and output of the call, so
  // the answer and the SCSI status land where the request stood.
  BYTE* block = CSptiDevice::BuildPassThrough(cdbLength, dataIn, length);
  if (!block) return SystemError();
  auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block);
  std::memcpy(spt->Cdb, cdb, cdbLength);
  const DWORD total = CSptiDevice::kPassThroughHeader + length;
  if (dataIn == SCSI_IOCTL_DATA_OUT && length) std::memcpy(block + CSptiDevice::kPassThroughHeader, data, length);
  DWORD returned = 0;
  DWORD status = 0;
  // The call can succeed while the device refuses the command, so ScsiStatus is looked at as well;
  // data is copied out only when both are good.
  if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, block, total, block, total, &returned, nullptr)) {
    status = SystemError();
  } else if (spt->ScsiStatus != 0) {
    status = 1;
  } else if (dataIn == SCSI_IOCTL_DATA_IN && length) {
    std::memcpy(data, block + CSptiDevice::kPassThroughHeader, length);
  }
  LocalFree(block);
  return status;
}

DWORD SixByteCommand(HANDLE device, BYTE op, BYTE byte4) {
  const BYTE cdb[6] = {op, 0, 0, 0, byte4, 0};
  return SendPassThrough(device, cdb, 6, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0);
}

// Bytes 41 and 42 are the last two of the seven that AddDrive keeps, vendorData[5] and
// vendorData[6]; both Inquiry versions swap them, so the records look the same whichever route
// filled them.
void SwapCapacityBytes(BYTE* data) { std::swap(data[41], data[42]); }

// One ASPI execute request with room for the data it reads.
struct AspiRequest {
  SRB_ExecSCSICmd srb;
  BYTE data[96];
};

// Requests whose wait ran out: the library may still write them, so they
// stay allocated until the machine goes.
struct AbandonedAspiRequests {
  explicit AbandonedAspiRequests(machine::Machine&) {}
  std::vector<std::unique_ptr<AspiRequest>> requests;
};

// The out values stay unwritten: IsWritable, for one, leaves its flag as the caller had it.
DWORD NotOn9x(const char* operation) {
  DebugTrace("%s: not carried by ASPI on this system\n", operation);
  return kScsiNotImplemented;
}

// Drive letters of the player's Windows 9x SCSI device, in enumeration order.
std::vector<CHAR> RegistryDriveLetters(const char* deviceName) {
  std::vector<CHAR> letters;
  char path[300];
  std::snprintf(path, sizeof path, "ENUM\\SCSI\\%s", deviceName);
  HKEY device = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &device) != ERROR_SUCCESS) {
    DebugTrace("No key\n");
    return letters;
  }
  // Each subkey is one instance of the device; the order of the letters is the order in which
  // ScanDrives pairs them with adapters.
  for (DWORD index = 0;; ++index) {
    char name[259] = {};
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(device, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DebugTrace("%s\n", name);
    HKEY instance = nullptr;
    if (RegOpenKeyExA(device, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    BYTE value[259] = {};
    DWORD size = sizeof value;
    // Int13 and PModeInt13 only have to be readable; their contents are overwritten by the next
    // query.
    bool ok = RegQueryValueExA(instance, "Int13", nullptr, nullptr, value, &size) == ERROR_SUCCESS;
    // RegQueryValueExA replaces size with the length it found, so it is set anew before each
    // query.
    size = sizeof value;
    ok = ok && RegQueryValueExA(instance, "PModeInt13", nullptr, nullptr, value, &size) == ERROR_SUCCESS;
    // One byte less than the buffer, which is cleared next, so text stays terminated and an empty
    // value reads as 0, no letter.
    size = sizeof value - 1;
    std::memset(value, 0, sizeof value);
    ok = ok && RegQueryValueExA(instance, "CurrentDriveLetterAssignment", nullptr, nullptr, value, &size) ==
                   ERROR_SUCCESS;
    // Only a letter names a drive.
    if (ok && UpperLetter(static_cast<CHAR>(value[0]))) {
      letters.push_back(UpperLetter(static_cast<CHAR>(value[0])));
      DebugTrace("Got Vqmp drive\n");
    }
    RegCloseKey(instance);
  }
  RegCloseKey(device);
  return letters;
}

}  // namespace

// --- shared

CScsiDevice::CScsiDevice(int kind) : kind_(kind) {}

bool CScsiDevice::IsPlayerInquiry(const BYTE* data) {
  return SameIgnoringCase(data + 16, kPlayerProduct, 16) && SameIgnoringCase(data + 8, kPlayerVendor, 8);
}

// Needs at least 36 + 7 = 43 inquiry bytes. A full table refuses the drive and changes nothing.
bool CScsiDevice::AddDrive(CHAR driveLetter, BYTE hostAdapter, const BYTE* inquiry) {
  if (driveCount_ >= kMaxScsiDrives) return false;
  ScsiDriveRecord& r = drives_[driveCount_++];
  r.driveLetter = driveLetter;
  r.hostAdapter = hostAdapter;
  std::memcpy(r.vendorData, inquiry + 36, 7);
  return true;
}

/* CScsiDevice::IsPlayerDrive (scsi_device) */
BOOL CScsiDevice::IsPlayerDrive(LPCSTR drive) {
  if (!drive) return FALSE;
  // The argument is a one-letter drive string.
  if (!drive[0] || drive[1]) return FALSE;
  // Letters compare without case here, while FindDrive wants the exact letter; a record still
  // without a letter holds 0 and matches neither.
  const int wanted = std::toupper(static_cast<unsigned char>(drive[0]));
  for (int i = 0; i < driveCount_; ++i)
    if (std::toupper(static_cast<unsigned char>(drives_[i].driveLetter)) == wanted) return TRUE;
  return FALSE;
}

/* CScsiDevice::FindDrive (scsi_device) */
BOOL CScsiDevice::FindDrive(CHAR driveLetter, ScsiDriveRecord* record) const {
  for (const auto& d : drives_) {
    if (d.driveLetter && d.driveLetter == driveLetter) {
      *record = d;
      return TRUE;
    }
  }
  return FALSE;
}

// --- pass-through

/* CSptiDevice::BuildPassThrough (scsi_device) */
BYTE* CSptiDevice::BuildPassThrough(BYTE cdbLength, BYTE dataIn, DWORD dataLength) {
  const DWORD total = kPassThroughHeader + dataLength;
  // LPTR zeroes the block, so path, target and LUN are 0 and the CDB bytes a caller leaves out are
  // 0 too.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (!block) return nullptr;
  auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block);
  spt->Length = sizeof(SCSI_PASS_THROUGH);
  spt->CdbLength = cdbLength;
  spt->SenseInfoLength = 18;
  spt->DataIn = dataIn;
  spt->DataTransferLength = dataLength;
  spt->TimeOutValue = 20;
  spt->DataBufferOffset = kPassThroughHeader;
  spt->SenseInfoOffset = 48;
  std::memcpy(block + sizeof(SCSI_PASS_THROUGH), &total, sizeof total);
  return block;
}

/* CSptiDevice::ScanDrives (scsi_device) */
void CSptiDevice::ScanDrives() {
  driveCount_ = 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    char name[8];
    std::snprintf(name, sizeof name, "\\\\.\\%c:", letter);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DebugTrace("CreateFile failed with error: %lu\n", static_cast<unsigned long>(GetLastError()));
      continue;
    }
    BYTE data[96] = {};
    if (Inquiry(h, 0, data) == 0 && IsPlayerInquiry(data)) (void)AddDrive(letter, 0, data);
    CloseHandle(h);
  }
}

/* CSptiDevice::Inquiry (scsi_device) */
DWORD CSptiDevice::Inquiry(HANDLE device, BYTE, BYTE* data96) {
  const BYTE cdb[6] = {0x12, 0, 0, 0, 96, 0};
  // Read into a local buffer, so data96 stays untouched on failure.
  BYTE data[96] = {};
  DWORD status = SendPassThrough(device, cdb, 6, SCSI_IOCTL_DATA_IN, data, sizeof data);
  if (status) return status;
  if (data[0] > 31) return 1;  // peripheral qualifier: no device connected here
  SwapCapacityBytes(data);
  std::memcpy(data96, data, sizeof data);
  return 0;
}

/* CSptiDevice::TestUnitReady (scsi_device) */
DWORD CSptiDevice::TestUnitReady(HANDLE device, BYTE) {
  ConsolePrint("Sending Test Unit Ready\n");
  return SixByteCommand(device, 0x00, 0);
}

/* CSptiDevice::StartStopUnit (scsi_device) */
DWORD CSptiDevice::StartStopUnit(HANDLE device, BYTE, BYTE operation) {
  // Bit 0 starts the unit and bit 1 loads or ejects the medium, so 3 is start with load and 2 is
  // eject; operation 1 and unknown values leave 0, stop.
  BYTE bits = 0;
  switch (operation) {
    case 0: bits = 1; break;  // start
    case 2: bits = 3; break;  // start and load
    case 3: bits = 2; break;  // eject
    default: break;           // stop
  }
  return SixByteCommand(device, 0x1B, bits);
}

/* CSptiDevice::PreventAllowRemoval (scsi_device) */
DWORD CSptiDevice::PreventAllowRemoval(HANDLE device, BYTE, BYTE prevent) {
  // Any non-zero argument becomes exactly 1, so no other bit of the byte can be set.
  return SixByteCommand(device, 0x1E, prevent ? 1 : 0);
}

/* CSptiDevice::RezeroUnit (scsi_device) */
DWORD CSptiDevice::RezeroUnit(HANDLE device, BYTE) {
  ConsolePrint("Sending Rezero Unit\n");
  return SixByteCommand(device, 0x01, 0);
}

/* CSptiDevice::ReadCapacity (scsi_device) */
DWORD CSptiDevice::ReadCapacity(HANDLE device, BYTE, DWORD* blocks, DWORD* blockLength) {
  ConsolePrint("Sending Read Capacity\n");
  const BYTE cdb[10] = {0x25};
  BYTE data[8] = {};
  DWORD status = SendPassThrough(device, cdb, 10, SCSI_IOCTL_DATA_IN, data, sizeof data);
  // The device answers the last block's number, so 127,999 becomes a count of 128,000; the outs
  // are written only on success.
  if (status) return status;
  *blocks = BigEndian32(data) + 1;
  *blockLength = BigEndian32(data + 4);
  return 0;
}

namespace {
// Address and count go in high byte first: block 0x00012345 with count 8 puts 00 01 23 45 in bytes
// 2 to 5 and 00 08 in bytes 7 and 8. With 512-byte sectors the buffer must hold 8 x 512 = 4,096
// bytes.
DWORD ReadWrite10(HANDLE device, BYTE op, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) {
  const BYTE cdb[10] = {op,
                        0,
                        static_cast<BYTE>(first >> 24),
                        static_cast<BYTE>(first >> 16),
                        static_cast<BYTE>(first >> 8),
                        static_cast<BYTE>(first),
                        0,
                        static_cast<BYTE>(count >> 8),
                        static_cast<BYTE>(count),
                        0};
  const BYTE direction = op == 0x28 ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  return SendPassThrough(device, cdb, 10, direction, buffer, DWORD{count} * sectorSize);
}
}  // namespace

/* CSptiDevice::ReadSectors (scsi_device) */
DWORD CSptiDevice::ReadSectors(HANDLE device, CHAR, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) {
  return ReadWrite10(device, 0x28, first, count, sectorSize, buffer);
}

/* CSptiDevice::WriteSectors (scsi_device) */
DWORD CSptiDevice::WriteSectors(HANDLE device, CHAR, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) {
  return ReadWrite10(device, 0x2A, first, count, sectorSize, buffer);
}

/* CSptiDevice::IsWritable (scsi_device) */
DWORD CSptiDevice::IsWritable(HANDLE device, BYTE, BOOL* writable) {
  DWORD returned = 0;
  // A write-protected medium also comes back as a failed call, so the result is then its system
  // error, with the flag FALSE.
  if (DeviceIoControl(device, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    *writable = TRUE;
    return 0;
  }
  *writable = FALSE;
  return SystemError();
}

/* CSptiDevice::MediaChangeNotify (scsi_device) */
DWORD CSptiDevice::MediaChangeNotify(HANDLE device, BYTE, BYTE disable) {
  DWORD returned = 0;
  if (DeviceIoControl(device, IOCTL_STORAGE_MCN_CONTROL, &disable, 1, nullptr, 0, &returned, nullptr)) return 0;
  return SystemError();
}

// The caller locks NT volumes with the volume functions.
/* CSptiDevice::LockVolume (scsi_device) */
BOOL CSptiDevice::LockVolume(HANDLE, BYTE, BYTE, WORD) { return FALSE; }

/* CSptiDevice::UnlockVolume (scsi_device) */
BOOL CSptiDevice::UnlockVolume(HANDLE, BYTE) { return FALSE; }

// --- ASPI and VWIN32

CAspiDevice::CAspiDevice() : CScsiDevice(0) {
  // Stays loaded for the life of the process.
  aspi_ = LoadLibraryA("WNASPI32.DLL");
  if (!aspi_) return;
  getSupportInfo_ = reinterpret_cast<GetSupportInfo>(GetProcAddress(aspi_, "GetASPI32SupportInfo"));
  // Looked up only after the other entry point is found, so a set sendCommand_ means both are
  // there.
  if (getSupportInfo_) sendCommand_ = reinterpret_cast<SendCommand>(GetProcAddress(aspi_, "SendASPI32Command"));
}

// Runs one reading command of at most 96 data bytes on an adapter and waits up to kAspiWaitMs. The
// caller's data is written only on success. With checkPeripheral, any of the top three bits in the
// first answer byte counts as no device.
DWORD CAspiDevice::Execute(BYTE adapter, const BYTE* cdb, BYTE cdbLength, BYTE* data, DWORD length,
                           bool checkPeripheral) {
  if (!sendCommand_) return ERROR_CALL_NOT_IMPLEMENTED;
  if (length > sizeof AspiRequest::data) return ERROR_INVALID_PARAMETER;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!event) return SystemError();
  // On the heap, not the stack: on a timeout ownership moves to the abandoned list and the address
  // the library holds stays valid. Value initialization leaves target and LUN at 0.
  auto request = std::make_unique<AspiRequest>();
  SRB_ExecSCSICmd& srb = request->srb;
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = adapter;
  srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
  srb.SRB_BufLen = length;
  srb.SRB_BufPointer = request->data;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = cdbLength;
  srb.SRB_PostProc = event;
  std::memcpy(srb.CDBByte, cdb, cdbLength);
  ResetEvent(event);
  if (sendCommand_(&srb) == SS_PENDING) {
    const DWORD wait = WaitForSingleObject(event, kAspiWaitMs);
    if (wait != WAIT_OBJECT_0) {
      // A timeout gives 1, as a failed command does; a failed wait gives its system error.
      const DWORD error = wait == WAIT_FAILED ? SystemError() : 1;
      DebugTrace("ASPI request did not complete (wait %lu)\n", static_cast<unsigned long>(wait));
      machine::Machine::current().service<AbandonedAspiRequests>().requests.push_back(std::move(request));
      // The event stays open too: the library signals it when it is done.
      return error;
    }
  }
  CloseHandle(event);
  // Pending or answered at once, the request is judged by its own status.
  if (srb.SRB_Status != SS_COMP || (checkPeripheral && (request->data[0] & 0xE0))) return 1;
  std::memcpy(data, request->data, length);
  return 0;
}

/* CAspiDevice::ScanDrives (scsi_device) */
void CAspiDevice::ScanDrives() {
  if (!hasAspi()) return;
  // The low byte of the support info is the number of host adapters; the cast drops the status
  // byte above it.
  const BYTE adapters = static_cast<BYTE>(getSupportInfo_());
  driveCount_ = 0;
  BYTE revision = 0;
  for (BYTE adapter = 0; adapter < adapters; ++adapter) {
    BYTE data[96] = {};
    if (Inquiry(nullptr, adapter, data) == 0 && IsPlayerInquiry(data) && AddDrive(0, adapter, data))
      revision = data[32];
  }
  if (!driveCount_) return;
  char name[260] = {};
  // With revision '1' the name becomes Tamrick_RQM_Player______1 once the spaces are replaced; the
  // revision is that of the last player found.
  std::snprintf(name, sizeof name, "%s%s%c", kPlayerVendor, kPlayerProduct, revision);
  for (char* p = name; *p; ++p)
    if (*p == ' ') *p = '_';
  const auto letters = RegistryDriveLetters(name);
  // The inquiry tells no drive letter, so records and registry letters are paired by position; a
  // record without a letter keeps 0.
  for (std::size_t i = 0; i < letters.size() && i < driveCount_; ++i) drives_[i].driveLetter = letters[i];
}

/* CAspiDevice::Inquiry (scsi_device) */
DWORD CAspiDevice::Inquiry(HANDLE, BYTE adapter, BYTE* data96) {
  const BYTE cdb[6] = {0x12, 0, 0, 0, 96, 0};
  DWORD status = Execute(adapter, cdb, 6, data96, 96, true);
  if (!status) SwapCapacityBytes(data96);
  return status;
}

/* CAspiDevice::ReadCapacity (scsi_device) */
DWORD CAspiDevice::ReadCapacity(HANDLE, BYTE adapter, DWORD* blocks, DWORD* blockLength) {
  const BYTE cdb[10] = {0x25};
  BYTE data[8] = {};
  DWORD status = Execute(adapter, cdb, 10, data, sizeof data, false);
  if (status) return status;
  *blocks = BigEndian32(data) + 1;
  *blockLength = BigEndian32(data + 4);
  return 0;
}

/* CAspiDevice::TestUnitReady (scsi_device) */
DWORD CAspiDevice::TestUnitReady(HANDLE, BYTE) { return NotOn9x("TestUnitReady"); }
/* CAspiDevice::StartStopUnit (scsi_device) */
DWORD CAspiDevice::StartStopUnit(HANDLE, BYTE, BYTE) { return NotOn9x("StartStopUnit"); }
/* CAspiDevice::PreventAllowRemoval (scsi_device) */
DWORD CAspiDevice::PreventAllowRemoval(HANDLE, BYTE, BYTE) { return NotOn9x("PreventAllowRemoval"); }
/* CAspiDevice::RezeroUnit (scsi_device) */
DWORD CAspiDevice::RezeroUnit(HANDLE, BYTE) { return NotOn9x("RezeroUnit"); }
/* CAspiDevice::IsWritable (scsi_device) */
DWORD CAspiDevice::IsWritable(HANDLE, BYTE, BOOL*) { return NotOn9x("IsWritable"); }
/* CAspiDevice::MediaChangeNotify (scsi_device) */
DWORD CAspiDevice::MediaChangeNotify(HANDLE, BYTE, BYTE) { return NotOn9x("MediaChangeNotify"); }

// Absolute sector access through DOS function 7305h: the packet holds first sector, count and
// buffer, and EDX the drive number. Both addresses go as 32-bit values, and the packet must live
// until the call returns.
DWORD CAspiDevice::SectorIo(HANDLE vwin32, CHAR drive, DWORD first, WORD count, BYTE* buffer, bool write) {
  const BYTE number = DriveNumberOfLetter(drive);
  if (!number) return static_cast<DWORD>(-1);
  DISKIO packet{first, count, PtrToUlong(buffer)};
  DIOC_REGISTERS regs{};
  regs.reg_EAX = 0x7305;
  regs.reg_ECX = 0xFFFFFFFF;
  regs.reg_EDX = number;
  regs.reg_EBX = PtrToUlong(&packet);
  regs.reg_ESI = write ? 0x6001 : 0;
  DWORD returned = 0;
  // The call can succeed while DOS refuses the request, which only the carry flag shows; both
  // cases give -1 with no closer reason.
  if (!DeviceIoControl(vwin32, VWIN32_DIOC_DOS_DRIVEINFO, &regs, sizeof regs, &regs, sizeof regs, &returned,
                       nullptr) ||
      (regs.reg_Flags & CARRY_FLAG))
    return static_cast<DWORD>(-1);
  return 0;
}

/* CAspiDevice::ReadSectors (scsi_device) */
DWORD CAspiDevice::ReadSectors(HANDLE vwin32, CHAR drive, DWORD first, WORD count, DWORD, BYTE* buffer) {
  // The sector size argument is ignored: the buffer must hold count sectors of the drive's own
  // size.
  return SectorIo(vwin32, drive, first, count, buffer, false);
}

/* CAspiDevice::WriteSectors (scsi_device) */
DWORD CAspiDevice::WriteSectors(HANDLE vwin32, CHAR drive, DWORD first, WORD count, DWORD, BYTE* buffer) {
  return SectorIo(vwin32, drive, first, count, buffer, true);
}

/* CAspiDevice::LockVolume (scsi_device) */
BOOL CAspiDevice::LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) {
  return LockLogicalVolume9x(vwin32, driveNumber, lockLevel, permissions);
}

/* CAspiDevice::UnlockVolume (scsi_device) */
BOOL CAspiDevice::UnlockVolume(HANDLE vwin32, BYTE driveNumber) { return UnlockLogicalVolume9x(vwin32, driveNumber); }
