/*
 * Turns a target that a port reports into a mounted and recorded disk, and undoes that when the
 * target goes. Attaching runs in a fixed order: INQUIRY, device type, scan, drive letter,
 * mounting, records, and last the list of disks. Nothing is mounted or recorded before the scan
 * succeeds, so the early failures need no undoing. The list shares ownership of the disks, while
 * callers get plain pointers.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/storage/disk.h"

namespace storage {

namespace {

void trace(const std::string& text) { machine::Machine::current().trace().write("disk class: " + text + "\n"); }

// The first letter from E that the drive map does not use.
std::optional<char> freeLetter() {
  for (char c = 'E'; c <= 'Z'; ++c)
    if (!win32::files::driveMap().drive(c)) return c;
  return std::nullopt;
}

std::optional<InquiryIdentity> inquire(ScsiTarget& target, NTSTATUS* status) {
  UCHAR data[36] = {};
  ScsiRequest r;
  r.cdb[0] = 0x12;
  r.cdb[4] = sizeof data;
  r.cdbLength = 6;
  r.direction = DataDirection::In;
  r.data = data;
  *status = target.execute(r);
  if (!NT_SUCCESS(*status)) return std::nullopt;
  // The identity fields reach up to byte 35, so a shorter answer would leave some of them as
  // zeros.
  if (r.scsiStatus != kScsiStatusGood || r.transferred < 36) {
    *status = STATUS_IO_DEVICE_ERROR;
    return std::nullopt;
  }
  InquiryIdentity id;
  id.peripheral = data[0];
  id.removable = (data[1] & 0x80) != 0;
  // The fields have fixed widths and no terminator, so the length is given and trailing blanks
  // stay.
  id.vendor.assign(reinterpret_cast<char*>(data + 8), 8);
  id.product.assign(reinterpret_cast<char*>(data + 16), 16);
  id.revision.assign(reinterpret_cast<char*>(data + 32), 4);
  return id;
}

}  // namespace

DiskClass::DiskClass(machine::Machine& machine) : machine_(machine) {}

DiskClass::~DiskClass() = default;

Disk* DiskClass::attach(std::shared_ptr<ScsiTarget> target, NTSTATUS* status) {
  NTSTATUS ignored;
  if (!status) status = &ignored;
  auto id = inquire(*target, status);
  if (!id) {
    trace("INQUIRY failed");
    return nullptr;
  }
  // Only a connected direct-access device is a disk.
  if (id->peripheral != 0x00) {
    *status = STATUS_NO_SUCH_DEVICE;
    return nullptr;
  }
  auto disk = std::make_shared<Disk>(target, *id);
  *status = disk->scan();
  if (!NT_SUCCESS(*status)) {
    trace("the scan of " + id->product + " failed");
    return nullptr;
  }
  // The requested letter serves one disk and is used up here even if it turns out to be taken. A
  // target that failed earlier leaves it for the next one.
  std::optional<char> letter = nextLetter_;
  nextLetter_.reset();
  if (letter && win32::files::driveMap().drive(*letter)) letter.reset();
  // With F requested but in use and G remembered and free, the disk gets G. A remembered letter is
  // tested against the drive map as well.
  if (!letter) letter = rememberedLetter(*disk);
  if (letter && win32::files::driveMap().drive(*letter)) letter.reset();
  if (!letter) letter = freeLetter();
  if (letter) {
    // diskOn compares with an upper-case letter, so the stored one must be upper case.
    disk->setLetter(static_cast<char>(std::toupper(static_cast<unsigned char>(*letter))));
    win32::volumes::mountDisk(disk, disk->letter());
  } else {
    trace("no drive letter is free");
  }
  // Must follow setLetter, because the records include the letter.
  publishRecords(*disk);
  disks_.push_back(disk);
  *status = STATUS_SUCCESS;
  return disk.get();
}

void DiskClass::detach(const ScsiTarget* target) {
  auto it = std::find_if(disks_.begin(), disks_.end(), [target](auto& d) { return d->target() == target; });
  if (it == disks_.end()) return;
  // This copy keeps the disk alive through the steps below, after the list has let go of it.
  auto disk = *it;
  disks_.erase(it);
  // Commands from anyone who still holds the disk fail from here on.
  disk->gone();
  if (disk->letter()) win32::volumes::unmountDisk(disk->letter());
  if (!machine_.tearingDown()) withdrawRecords(*disk);
}

std::vector<Disk*> DiskClass::disks() const {
  std::vector<Disk*> out;
  for (auto& d : disks_) out.push_back(d.get());
  return out;
}

Disk* DiskClass::diskOn(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (auto& d : disks_)
    if (d->letter() == letter) return d.get();
  return nullptr;
}

char DiskClass::letterOf(const Disk* disk) { return disk ? disk->letter() : 0; }

}  // namespace storage
