/*
 * Answers SCSI commands as the player's removable disk, with sectors served through a logical map
 * over its flash. The flash can also change behind the map, so execute compares the program and
 * erase counters with the last ones seen before it runs a medium command. A difference rebuilds
 * the map and is reported once as a unit attention. Reads and writes sleep for their flash time in
 * machine time.
 */
#include "tools/rig/player_disk_target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/machine/machine.h"

namespace rig {

namespace {

using namespace storage::scsi;

// SCSI fields are big-endian, whatever the host's byte order.
void putBe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

NTSTATUS give(storage::ScsiRequest& r, const UCHAR* data, std::size_t n) { return storage::answerData(r, data, n); }

NTSTATUS check(storage::ScsiRequest& r, UCHAR key, UCHAR asc) { return storage::answerCheckCondition(r, key, asc); }

// Flash time spent by the player's mapping, in machine time.
void spend(sim::SimTime time) {
  if (time) machine::Machine::current().sleep(static_cast<machine::Time>(time));
}

}  // namespace

PlayerDiskTarget::PlayerDiskTarget(std::shared_ptr<sim::Player> player, storage::ScsiAddress address, ULONG unit,
                                   std::string portInstance)
    : player_(std::move(player)),
      address_(address),
      unit_(unit),
      portInstance_(std::move(portInstance)),
      map_(player_->flash()) {
  // Taken once the map is built, so flash work before this point does not count as a media change.
  seenPrograms_ = player_->flash().counters().programs;
  seenErases_ = player_->flash().counters().erases;
}

bool PlayerDiskTarget::flashChanged() const {
  const auto& c = player_->flash().counters();
  return c.programs != seenPrograms_ || c.erases != seenErases_;
}

void PlayerDiskTarget::remap() {
  // The counters are read after the rebuild, so that programs or erases during it would not
  // trigger another one.
  map_.rebuild();
  seenPrograms_ = player_->flash().counters().programs;
  seenErases_ = player_->flash().counters().erases;
}

NTSTATUS PlayerDiskTarget::execute(storage::ScsiRequest& r) {
  if (!player_->isPlugged()) return STATUS_DEVICE_NOT_CONNECTED;
  r.scsiStatus = storage::kScsiStatusGood;
  r.senseLength = 0;
  r.transferred = 0;
  const UCHAR op = r.cdb[0];
  // Inquiry and request sense are answered before the change check, so neither uses up a pending
  // attention.
  if (op == kInquiry) return inquiry(r);
  if (op == kRequestSense) {
    UCHAR data[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
    return give(r, data, sizeof data);
  }
  // The command that finds the change is not carried out: it fails with the attention, and a
  // repeat runs on the new map.
  if (flashChanged()) {
    remap();
    attention_ = true;
  }
  if (attention_) {
    attention_ = false;
    return check(r, 0x06, 0x28);  // not ready to ready change, medium may have changed
  }
  switch (op) {
    case kTestUnitReady:
    case kPreventAllow:
    case kStartStopUnit:
    case kVerify10: return STATUS_SUCCESS;
    case kModeSense6: {
      UCHAR data[4] = {3, 0, 0, 0};
      return give(r, data, sizeof data);
    }
    case kReadCapacity: {
      // Tested first because the answer is the last sector's address, not the count: 1000 sectors
      // give 999, and 0 would wrap to 0xFFFFFFFF.
      if (map_.capacitySectors() == 0) return check(r, 0x02, 0x3A);
      UCHAR data[8] = {};
      putBe32(data, map_.capacitySectors() - 1);
      putBe32(data + 4, 512);
      return give(r, data, sizeof data);
    }
    case kRead10: return transfer(r, false);
    case kWrite10: return transfer(r, true);
    default: return check(r, 0x05, 0x20);  // invalid command operation code
  }
}

NTSTATUS PlayerDiskTarget::inquiry(storage::ScsiRequest& r) {
  if (r.data.size() < 36) return check(r, 0x05, 0x24);
  UCHAR data[36] = {};
  data[1] = 0x80;  // removable
  data[2] = 2;
  data[3] = 2;
  // Additional length: the bytes that follow byte 4, 36 - 5 = 31.
  data[4] = 31;
  data[7] = 0x20;
  // Units are 0 to 9: one digit, 16 characters.
  char product[32];
  std::snprintf(product, sizeof product, "RQM________U%lu_D0", static_cast<unsigned long>(unit_ % 10));
  std::memcpy(data + 8, "TAMRRQM_", 8);
  // Copies the 16 characters without the terminating zero, as inquiry fields have fixed widths.
  std::memcpy(data + 16, product, 16);
  // The revision (32-35) is not written: it stays as the buffer came.
  return give(r, data, sizeof data);
}

NTSTATUS PlayerDiskTarget::transfer(storage::ScsiRequest& r, bool write) {
  const ULONG lba = ULONG{r.cdb[2]} << 24 | ULONG{r.cdb[3]} << 16 | ULONG{r.cdb[4]} << 8 | r.cdb[5];
  const ULONG count = ULONG{r.cdb[7]} << 8 | r.cdb[8];
  // Added in 64 bits, since address 0xFFFFFFFF with count 1 would wrap to 0 in 32 bits and pass.
  if (std::uint64_t{lba} + count > map_.capacitySectors()) return check(r, 0x05, 0x21);
  if (r.data.size() < std::size_t{count} * 512) return check(r, 0x05, 0x24);
  sim::SimTime time = 0;
  if (write) {
    auto result = map_.writeSectors(lba, std::span<const std::uint8_t>(r.data.data(), std::size_t{count} * 512), time);
    // Our own writes are no media change.
    seenPrograms_ = player_->flash().counters().programs;
    // Updated before the result is looked at, so a failed write that still programmed pages is not
    // taken for a media change either.
    seenErases_ = player_->flash().counters().erases;
    spend(time);
    if (result != sim::LogicalMap::Result::Ok && result != sim::LogicalMap::Result::Corrected)
      return check(r, 0x03, 0x0C);  // write error
  } else {
    for (ULONG i = 0; i < count; ++i) {
      auto out = std::span<std::uint8_t, 512>(r.data.data() + std::size_t{i} * 512, 512);
      auto result = map_.readSector(lba + i, out, time);
      // A corrected sector counts as read; only these two results end the transfer.
      if (result == sim::LogicalMap::Result::Uncorrectable || result == sim::LogicalMap::Result::OutOfRange) {
        spend(time);
        // Only the sectors before the failing one count: a failure at i = 2 gives 1024 bytes.
        r.transferred = i * 512;
        return check(r, 0x03, 0x11);  // unrecovered read error
      }
    }
    spend(time);
  }
  r.transferred = count * 512;
  return STATUS_SUCCESS;
}

}  // namespace rig
