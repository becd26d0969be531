// The SCSI target interface between the disk class and what carries its
// commands: the USB mass-storage transport, or a SCSI port driver with its
// miniport. A port finds its targets, hands each to the disk class
// (DiskClass::attach) and withdraws it when the device goes (detach).
//
// A SCSI port (ScsiPortInitialize and the miniport entry points) plugs in
// so: when its adapter starts on its PnP device, it takes a port number
// from DiskClass::allocatePortNumber and, for each target id the miniport
// reports, makes a ScsiTarget whose execute() turns the request into a
// SCSI request block, hands it to the miniport's StartIo and waits until the
// miniport's RequestComplete notification; it offers each target to
// DiskClass::attach, which keeps only the units whose INQUIRY answers a
// connected direct-access device (qualifier 0), and detaches them when the
// adapter's device is removed. Its disks are named by the "SCSI" enumerator.
#pragma once

#include <wdm.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace storage {

enum class DataDirection : std::uint8_t { None, In, Out };

// One command as a port driver's request block carries it.
struct ScsiRequest {
  std::array<UCHAR, 16> cdb{};
  UCHAR cdbLength = 6;
  DataDirection direction = DataDirection::None;
  std::span<UCHAR> data;     // the data phase's buffer (empty: none)
  ULONG timeoutSeconds = 20;
  // Answered by the target:
  UCHAR scsiStatus = 0;      // 0 good, 2 check condition
  std::array<UCHAR, 18> sense{};
  UCHAR senseLength = 0;     // valid sense bytes (autosense after a check condition)
  ULONG transferred = 0;     // bytes of the data phase that moved
};

inline constexpr UCHAR kScsiStatusGood = 0x00;
inline constexpr UCHAR kScsiStatusCheckCondition = 0x02;

// The operation codes and sense keys the disk class and its targets use.
namespace scsi {
inline constexpr UCHAR kTestUnitReady = 0x00;
inline constexpr UCHAR kRequestSense = 0x03;
inline constexpr UCHAR kInquiry = 0x12;
inline constexpr UCHAR kModeSense6 = 0x1A;
inline constexpr UCHAR kStartStopUnit = 0x1B;
inline constexpr UCHAR kPreventAllow = 0x1E;
inline constexpr UCHAR kReadCapacity = 0x25;
inline constexpr UCHAR kRead10 = 0x28;
inline constexpr UCHAR kWrite10 = 0x2A;
inline constexpr UCHAR kVerify10 = 0x2F;

inline constexpr UCHAR kSenseNotReady = 0x02;
inline constexpr UCHAR kSenseMediumError = 0x03;
inline constexpr UCHAR kSenseHardwareError = 0x04;
inline constexpr UCHAR kSenseIllegalRequest = 0x05;
inline constexpr UCHAR kSenseUnitAttention = 0x06;
inline constexpr UCHAR kSenseDataProtect = 0x07;
}  // namespace scsi

// A target's answers: data for the data phase (cut to the buffer), or a
// check condition with fixed-format sense data.
inline NTSTATUS answerData(ScsiRequest& r, const UCHAR* data, std::size_t n) {
  n = std::min(n, r.data.size());
  std::memcpy(r.data.data(), data, n);
  r.transferred = static_cast<ULONG>(n);
  return STATUS_SUCCESS;
}
inline NTSTATUS answerCheckCondition(ScsiRequest& r, UCHAR key, UCHAR asc) {
  r.scsiStatus = kScsiStatusCheckCondition;
  r.sense.fill(0);
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 10;
  r.sense[12] = asc;
  r.senseLength = 18;
  return STATUS_SUCCESS;
}

// Where a target sits: the port (host adapter), bus, target id and unit.
struct ScsiAddress {
  UCHAR portNumber = 0;
  UCHAR pathId = 0;
  UCHAR targetId = 0;
  UCHAR lun = 0;
};

// How the operating system names the devices of a port.
enum class BusKind : std::uint8_t {
  Usb,   // the USB mass-storage class driver: "USBSTOR" on the NT family
  Scsi,  // a SCSI port with a miniport: "SCSI"
};

class ScsiTarget {
 public:
  virtual ~ScsiTarget() = default;
  // Runs one command to its end on the calling machine thread (PASSIVE_LEVEL).
  // STATUS_SUCCESS when the target answered, whatever it answered (status and
  // sense in the request); a transport failure otherwise
  // (STATUS_DEVICE_NOT_CONNECTED once the device is gone, STATUS_IO_TIMEOUT).
  [[nodiscard]] virtual NTSTATUS execute(ScsiRequest& request) = 0;
  virtual ScsiAddress address() const = 0;
  virtual BusKind bus() const = 0;
  // The PnP device instance the port runs on ("USB\VID_0C5D&PID_E701\5&...",
  // "RQM\VEN_0C5D&DEV_E701\0000"); the disk's instance names derive from it.
  virtual std::string portInstance() const = 0;
};

}  // namespace storage
