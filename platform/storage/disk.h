// Private to the storage stack: one disk of the disk class, the Disk that
// the volume above it and the user-mode storage calls reach.
#pragma once

#include <wdm.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/disk_class.h"
#include "win32/volumes.h"

namespace storage {

// The records a published disk leaves in the registry and the inventory,
// for taking away what lives only while the device is present.
struct PublishedRecords {
  std::vector<std::string> presentDevices;  // instance paths
  std::vector<std::string> volatileKeys;    // under HKEY_LOCAL_MACHINE, removed at unplug
  std::vector<std::pair<std::string, std::string>> presentValues;  // key, value name
};

class Disk : public win32::volumes::Disk {
 public:
  Disk(std::shared_ptr<ScsiTarget> target, InquiryIdentity identity);

  // The scan after INQUIRY: unit attention cleared, capacity, write protect.
  [[nodiscard]] NTSTATUS scan();

  const ScsiTarget* target() const { return target_.get(); }
  const InquiryIdentity& inquiry() const { return inquiry_; }
  char letter() const { return letter_; }
  void setLetter(char letter) { letter_ = letter; }
  PublishedRecords records;
  void gone() { present_ = false; }

  // win32::volumes::Disk
  win32::volumes::DiskIdentity identity() const override;
  win32::volumes::DiskAddress address() const override;
  bool present() const override { return present_; }
  bool mediaPresent() const override { return mediaPresent_; }
  ULONGLONG sectorCount() const override { return sectorCount_; }
  DWORD sectorSize() const override { return sectorSize_; }
  ULONG mediaChangeCount() const override { return mediaChanges_; }
  DWORD passThrough(win32::volumes::DiskCommand& command) override;
  DWORD readSectors(ULONGLONG first, DWORD count, void* buffer) override;
  DWORD writeSectors(ULONGLONG first, DWORD count, const void* buffer) override;
  DWORD checkVerify() override;
  DWORD setRemovalPrevented(bool prevent) override;
  DWORD ejectMedia() override;
  DWORD loadMedia() override;
  DWORD checkWritable() override;

 private:
  // Runs a command and turns the target's answer into a status: a unit
  // attention counts a media change (STATUS_VERIFY_REQUIRED), NOT READY
  // with no medium gives STATUS_NO_MEDIA_IN_DEVICE, and so on.
  [[nodiscard]] NTSTATUS run(ScsiRequest& request);
  // As run, once more after a unit attention, as the class driver retries.
  [[nodiscard]] NTSTATUS runRetried(ScsiRequest& request);
  [[nodiscard]] NTSTATUS readCapacity();
  [[nodiscard]] NTSTATUS transfer(ULONGLONG first, DWORD count, UCHAR* buffer, bool write);
  [[nodiscard]] NTSTATUS startStop(UCHAR byte4);

  std::shared_ptr<ScsiTarget> target_;
  InquiryIdentity inquiry_;
  char letter_ = 0;
  bool present_ = true;
  bool mediaPresent_ = true;
  bool writeProtected_ = false;
  ULONGLONG sectorCount_ = 0;
  DWORD sectorSize_ = 512;
  ULONG mediaChanges_ = 0;
};

// The one conversion of a kernel status for the user-mode side.
DWORD win32Error(NTSTATUS status);

// The OS records of a disk and its volume (disk_records.cpp).
void publishRecords(Disk& disk);
void withdrawRecords(Disk& disk);
// The letter MountedDevices remembers for the disk's volume (NT family).
std::optional<char> rememberedLetter(const Disk& disk);

}  // namespace storage
