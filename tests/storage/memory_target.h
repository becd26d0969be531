// A SCSI target in memory, as a port driver with its miniport would hand one
// to the disk class: a removable disk whose media a test can change, take
// out or make busy, and which records the commands it was sent.
#pragma once

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/scsi_target.h"

namespace storage_test {

class MemoryTarget : public storage::ScsiTarget {
 public:
  explicit MemoryTarget(std::uint32_t sectors = 4096, storage::ScsiAddress address = {9, 0, 0, 0})
      : sectors_(std::size_t{sectors} * 512, 0), address_(address) {}

  // INQUIRY byte 0: 0x00 a connected disk, 0x7F no unit here.
  UCHAR peripheral = 0x00;
  std::string vendor = "TAMRRQM_";
  std::string product = "RQM________U3_D0";
  std::string revision = "    ";
  bool mediaIn = true;
  int unitAttentions = 0;  // the next commands answer UNIT ATTENTION
  bool writeProtected = false;
  std::vector<std::vector<UCHAR>> commands;  // every CDB, in order

  std::vector<UCHAR>& media() { return sectors_; }

  NTSTATUS execute(storage::ScsiRequest& r) override {
    commands.emplace_back(r.cdb.begin(), r.cdb.begin() + r.cdbLength);
    r.scsiStatus = 0;
    r.senseLength = 0;
    r.transferred = 0;
    const UCHAR op = r.cdb[0];
    if (op == 0x12) return inquiry(r);
    if (unitAttentions > 0) {
      --unitAttentions;
      return check(r, 0x06, 0x28);  // not ready to ready change, medium may have changed
    }
    if (!mediaIn && op != 0x1B && op != 0x1E) return check(r, 0x02, 0x3A);  // medium not present
    switch (op) {
      case 0x00:
      case 0x1E: return STATUS_SUCCESS;
      case 0x1B:
        if (r.cdb[4] & 0x02) mediaIn = (r.cdb[4] & 0x01) != 0;
        return STATUS_SUCCESS;
      case 0x1A: {
        UCHAR data[4] = {3, 0, static_cast<UCHAR>(writeProtected ? 0x80 : 0), 0};
        return give(r, data, sizeof data);
      }
      case 0x25: {
        UCHAR data[8] = {};
        put32(data, static_cast<ULONG>(sectors_.size() / 512 - 1));
        put32(data + 4, 512);
        return give(r, data, sizeof data);
      }
      case 0x28:
      case 0x2A: {
        ULONG lba = ULONG{r.cdb[2]} << 24 | ULONG{r.cdb[3]} << 16 | ULONG{r.cdb[4]} << 8 | r.cdb[5];
        ULONG count = ULONG{r.cdb[7]} << 8 | r.cdb[8];
        if ((std::size_t{lba} + count) * 512 > sectors_.size()) return check(r, 0x05, 0x21);
        if (op == 0x2A && writeProtected) return check(r, 0x07, 0x27);
        std::size_t n = std::min<std::size_t>(r.data.size(), std::size_t{count} * 512);
        if (op == 0x28) std::memcpy(r.data.data(), sectors_.data() + std::size_t{lba} * 512, n);
        else std::memcpy(sectors_.data() + std::size_t{lba} * 512, r.data.data(), n);
        r.transferred = static_cast<ULONG>(n);
        return STATUS_SUCCESS;
      }
      default: return check(r, 0x05, 0x20);
    }
  }
  storage::ScsiAddress address() const override { return address_; }
  storage::BusKind bus() const override { return storage::BusKind::Scsi; }
  std::string portInstance() const override { return "RQM\\VEN_0C5D&DEV_E701\\0000"; }

  // The commands with operation code `op`.
  std::vector<std::vector<UCHAR>> sent(UCHAR op) const {
    std::vector<std::vector<UCHAR>> out;
    for (auto& c : commands)
      if (!c.empty() && c[0] == op) out.push_back(c);
    return out;
  }

 private:
  static void put32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
  }
  NTSTATUS inquiry(storage::ScsiRequest& r) {
    UCHAR data[36] = {};
    data[0] = peripheral;
    data[1] = 0x80;
    data[4] = 31;
    std::memcpy(data + 8, vendor.data(), 8);
    std::memcpy(data + 16, product.data(), 16);
    std::memcpy(data + 32, revision.data(), 4);
    return give(r, data, sizeof data);
  }
  NTSTATUS give(storage::ScsiRequest& r, const UCHAR* data, std::size_t n) { return storage::answerData(r, data, n); }
  NTSTATUS check(storage::ScsiRequest& r, UCHAR key, UCHAR asc) { return storage::answerCheckCondition(r, key, asc); }

  std::vector<UCHAR> sectors_;
  storage::ScsiAddress address_;
};

}  // namespace storage_test
