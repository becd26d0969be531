// The player's logical disk as a SCSI target: the commands the disk class
// sends, answered from the player's flash through the player's own mapping
// of logical blocks. The mapping is rebuilt when the flash changed behind
// the disk's back (a format over the command channel), and the next
// command then reports the media change.
#pragma once

#include <wdm.h>

#include <memory>
#include <string>

#include "sim/inspect.h"
#include "sim/player.h"
#include "storage/scsi_target.h"

namespace rig {

class PlayerDiskTarget final : public storage::ScsiTarget {
 public:
  PlayerDiskTarget(std::shared_ptr<sim::Player> player, storage::ScsiAddress address, ULONG unit,
                   std::string portInstance);

  NTSTATUS execute(storage::ScsiRequest& request) override;
  storage::ScsiAddress address() const override { return address_; }
  storage::BusKind bus() const override { return storage::BusKind::Scsi; }
  std::string portInstance() const override { return portInstance_; }

 private:
  // True when the flash was written since the map was built.
  bool flashChanged() const;
  void remap();
  NTSTATUS inquiry(storage::ScsiRequest& r);
  NTSTATUS transfer(storage::ScsiRequest& r, bool write);

  std::shared_ptr<sim::Player> player_;
  storage::ScsiAddress address_;
  ULONG unit_;
  std::string portInstance_;
  sim::LogicalMap map_;
  std::uint64_t seenPrograms_ = 0;
  std::uint64_t seenErases_ = 0;
  bool attention_ = true;  // a new unit reports its power-on
};

}  // namespace rig
