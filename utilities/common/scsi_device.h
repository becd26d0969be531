// SCSI access to the player in mass-storage mode: which drive letters are the
// player's, its INQUIRY and capacity, and sector I/O below the file system.
// CSptiDevice carries the commands by SCSI pass-through on the NT family;
// CAspiDevice by ASPI for Win32 and VWIN32 on Windows 95, 98 and Me.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr int kMaxScsiDrives = 10;
// What CAspiDevice answers for the operations Windows 9x cannot carry.
inline constexpr DWORD kScsiNotImplemented = 0xC0000002;

struct ScsiDriveRecord {
  CHAR driveLetter;     // upper case; 0 when the record is not in use
  BYTE hostAdapter;     // ASPI host adapter; 0 for pass-through
  BYTE vendorData[20];  // INQUIRY bytes 36-42 (41 and 42 in host order)
};
static_assert(sizeof(ScsiDriveRecord) == 22);

class CScsiDevice {
 public:
  virtual ~CScsiDevice() = default;

  // Statuses: 0 success; 1 the target refused, the request did not complete
  // or no device is there; else the system error of the failed call.
  [[nodiscard]] virtual BOOL IsPlayerDrive(LPCSTR drive);
  virtual void ScanDrives() = 0;
  [[nodiscard]] virtual DWORD Inquiry(HANDLE device, BYTE adapter, BYTE* data96) = 0;
  [[nodiscard]] virtual DWORD TestUnitReady(HANDLE device, BYTE adapter) = 0;
  // 0 start, 2 load, 3 eject, anything else stop.
  [[nodiscard]] virtual DWORD StartStopUnit(HANDLE device, BYTE adapter, BYTE operation) = 0;
  [[nodiscard]] virtual DWORD PreventAllowRemoval(HANDLE device, BYTE adapter, BYTE prevent) = 0;
  [[nodiscard]] virtual DWORD RezeroUnit(HANDLE device, BYTE adapter) = 0;
  [[nodiscard]] virtual DWORD ReadCapacity(HANDLE device, BYTE adapter, DWORD* blocks, DWORD* blockLength) = 0;
  [[nodiscard]] virtual DWORD ReadSectors(HANDLE device, CHAR drive, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) = 0;
  [[nodiscard]] virtual DWORD WriteSectors(HANDLE device, CHAR drive, DWORD first, WORD count, DWORD sectorSize,
                             BYTE* buffer) = 0;
  [[nodiscard]] virtual DWORD IsWritable(HANDLE device, BYTE adapter, BOOL* writable) = 0;
  // A non-zero flag disables media-change notification.
  [[nodiscard]] virtual DWORD MediaChangeNotify(HANDLE device, BYTE adapter, BYTE disable) = 0;
  [[nodiscard]] virtual BOOL LockVolume(HANDLE device, BYTE driveNumber, BYTE lockLevel, WORD permissions) = 0;
  [[nodiscard]] virtual BOOL UnlockVolume(HANDLE device, BYTE driveNumber) = 0;

  // Searches all ten records, counted or not; `record` is written only on a find.
  [[nodiscard]] BOOL FindDrive(CHAR driveLetter, ScsiDriveRecord* record) const;

  int kind() const { return kind_; }
  BYTE driveCount() const { return driveCount_; }
  const ScsiDriveRecord& drive(int i) const { return drives_[i]; }

 protected:
  explicit CScsiDevice(int kind);
  // Whether 96 bytes of INQUIRY data name the player ("Tamrick ", "RQM Player      ").
  static bool IsPlayerInquiry(const BYTE* data);
  // Fills the next record; false when all ten are taken.
  bool AddDrive(CHAR driveLetter, BYTE hostAdapter, const BYTE* inquiry);

  int kind_;
  BYTE driveCount_ = 0;
  ScsiDriveRecord drives_[kMaxScsiDrives] = {};  // vendor bytes zeroed too, so a copy is defined
};

class CSptiDevice : public CScsiDevice {
 public:
  CSptiDevice() : CScsiDevice(1) {}

  void ScanDrives() override;
  [[nodiscard]] DWORD Inquiry(HANDLE device, BYTE adapter, BYTE* data96) override;
  [[nodiscard]] DWORD TestUnitReady(HANDLE device, BYTE adapter) override;
  [[nodiscard]] DWORD StartStopUnit(HANDLE device, BYTE adapter, BYTE operation) override;
  [[nodiscard]] DWORD PreventAllowRemoval(HANDLE device, BYTE adapter, BYTE prevent) override;
  [[nodiscard]] DWORD RezeroUnit(HANDLE device, BYTE adapter) override;
  [[nodiscard]] DWORD ReadCapacity(HANDLE device, BYTE adapter, DWORD* blocks, DWORD* blockLength) override;
  [[nodiscard]] DWORD ReadSectors(HANDLE device, CHAR drive, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) override;
  [[nodiscard]] DWORD WriteSectors(HANDLE device, CHAR drive, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) override;
  [[nodiscard]] DWORD IsWritable(HANDLE device, BYTE adapter, BOOL* writable) override;
  [[nodiscard]] DWORD MediaChangeNotify(HANDLE device, BYTE adapter, BYTE disable) override;
  [[nodiscard]] BOOL LockVolume(HANDLE device, BYTE driveNumber, BYTE lockLevel, WORD permissions) override;
  [[nodiscard]] BOOL UnlockVolume(HANDLE device, BYTE driveNumber) override;

  // The pass-through request of one command: a zero-filled LocalAlloc block
  // of 66 + dataLength bytes (record, total size, sense, data); null when
  // the allocation fails. The caller frees it with LocalFree.
  static BYTE* BuildPassThrough(BYTE cdbLength, BYTE dataIn, DWORD dataLength);
  static constexpr DWORD kPassThroughHeader = 66;
};

class CAspiDevice : public CScsiDevice {
 public:
  CAspiDevice();

  void ScanDrives() override;
  [[nodiscard]] DWORD Inquiry(HANDLE device, BYTE adapter, BYTE* data96) override;
  [[nodiscard]] DWORD TestUnitReady(HANDLE device, BYTE adapter) override;
  [[nodiscard]] DWORD StartStopUnit(HANDLE device, BYTE adapter, BYTE operation) override;
  [[nodiscard]] DWORD PreventAllowRemoval(HANDLE device, BYTE adapter, BYTE prevent) override;
  [[nodiscard]] DWORD RezeroUnit(HANDLE device, BYTE adapter) override;
  [[nodiscard]] DWORD ReadCapacity(HANDLE device, BYTE adapter, DWORD* blocks, DWORD* blockLength) override;
  [[nodiscard]] DWORD ReadSectors(HANDLE vwin32, CHAR drive, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) override;
  [[nodiscard]] DWORD WriteSectors(HANDLE vwin32, CHAR drive, DWORD first, WORD count, DWORD sectorSize, BYTE* buffer) override;
  [[nodiscard]] DWORD IsWritable(HANDLE device, BYTE adapter, BOOL* writable) override;
  [[nodiscard]] DWORD MediaChangeNotify(HANDLE device, BYTE adapter, BYTE disable) override;
  [[nodiscard]] BOOL LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) override;
  [[nodiscard]] BOOL UnlockVolume(HANDLE vwin32, BYTE driveNumber) override;

  bool hasAspi() const { return getSupportInfo_ && sendCommand_; }

  // How long a request may stay pending before it counts as failed.
  static constexpr DWORD kAspiWaitMs = 60000;

 private:
  using GetSupportInfo = DWORD(WINAPI*)();
  using SendCommand = DWORD(WINAPI*)(void*);
  // One execute request with data in: 0, 1 or the system error.
  DWORD Execute(BYTE adapter, const BYTE* cdb, BYTE cdbLength, BYTE* data, DWORD length, bool checkPeripheral);
  DWORD SectorIo(HANDLE vwin32, CHAR drive, DWORD first, WORD count, BYTE* buffer, bool write);

  HMODULE aspi_ = nullptr;
  GetSupportInfo getSupportInfo_ = nullptr;
  SendCommand sendCommand_ = nullptr;
};
