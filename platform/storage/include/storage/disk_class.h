// The disk class: what the platform builds above each SCSI target that a
// port reports. It scans the target (INQUIRY, TEST UNIT READY, READ
// CAPACITY, MODE SENSE), keeps the disk's media state (unit attention,
// media change, eject), does its sector I/O, and publishes the disk: a
// volume with a drive letter in the drive map, the records that the
// operating system keeps of a disk and its volume (the Enum instance keys of
// the machine's OS family, the class keys, MountedDevices on the NT family),
// and the disk and volume devices of the device inventory. When the port
// withdraws the target the disk goes, and so do its letter and the records
// that only live while the device is present.
#pragma once

#include <wdm.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "storage/scsi_target.h"

namespace storage {

// The parts of the standard INQUIRY data the disk class keeps.
struct InquiryIdentity {
  UCHAR peripheral = 0;  // qualifier (bits 5-7) and device type (bits 0-4)
  bool removable = false;
  std::string vendor;    // 8 characters, as the target sent them
  std::string product;   // 16
  std::string revision;  // 4
};

class Disk;

class DiskClass {
 public:
  explicit DiskClass(machine::Machine& machine);
  ~DiskClass();
  DiskClass(const DiskClass&) = delete;
  DiskClass& operator=(const DiskClass&) = delete;

  static DiskClass& of(machine::Machine& machine) { return machine.service<DiskClass>(); }

  // A number for a new port (host adapter), in the order ports appear.
  UCHAR allocatePortNumber() { return nextPort_++; }

  // The drive letter the next disk gets; none: the first free letter from E.
  // On the NT family a letter that MountedDevices remembers for the same
  // volume comes first.
  void setNextDriveLetter(std::optional<char> letter) { nextLetter_ = letter; }

  // A port found a target: the disk class scans it and, when it is a direct
  // access device, publishes its disk. Call from a machine thread at
  // PASSIVE_LEVEL. Answers the disk, or null when the target is no disk or
  // does not answer (the status says why).
  Disk* attach(std::shared_ptr<ScsiTarget> target, NTSTATUS* status = nullptr);
  // The port's target is gone (unplugged or removed): its disk goes.
  void detach(const ScsiTarget* target);

  std::vector<Disk*> disks() const;
  Disk* diskOn(char letter) const;
  // The disk's drive letter; 0 when it got none.
  static char letterOf(const Disk* disk);

 private:
  machine::Machine& machine_;
  UCHAR nextPort_ = 0;
  std::optional<char> nextLetter_;
  std::vector<std::shared_ptr<Disk>> disks_;
};

}  // namespace storage
