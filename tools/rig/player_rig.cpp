/*
 * Gives the machine a player disk whenever a player-mode device arrives, and takes it away when
 * that device leaves. PlugPlayer records the player under its port and plugs it into the bus. The
 * node watcher set up by InstallPlayerSystem then finds the port again from the arriving node,
 * works out the driver's unit number and attaches a target to the disk class. The port and disk
 * maps are shared by both paths, so the system has to be installed before a player is plugged for
 * its arrival to be seen.
 */
#include "tools/rig/player_rig.h"

#include <wdm.h>

#include <map>
#include <string>

#include "drivers/install.h"
#include "nt/pnp_manager.h"
#include "platform/nt/kernel.h"
#include "storage/disk_class.h"
#include "storage/install.h"
#include "tools/rig/player_disk_target.h"
#include "usb/bus.h"

namespace rig {

namespace {

constexpr char16_t kChildAdapterId[] = u"RQM\\VEN_0C5D&DEV_E701";

std::string narrow(const std::u16string& s) { return nt::detail::toUtf8(s); }

// The players of the machine by port, and the disks standing in for the
// miniport's.
class PlayerRig {
 public:
  explicit PlayerRig(machine::Machine& machine) : machine_(machine) {}

  void install() {
    // A second watcher would attach a second disk for the same arrival, so repeated installs stop
    // here.
    if (installed_) return;
    installed_ = true;
    nt::pnp::watchNodes([this](nt::pnp::DeviceNode* node, nt::pnp::NodeEvent event) {
      if (event == nt::pnp::NodeEvent::Arrived) arrived(node);
      else leaving(node);
    });
  }

  struct Port {
    std::shared_ptr<sim::Player> player;
    std::optional<char> letter;
  };
  std::map<int, Port> ports;
  struct AttachedDisk {
    std::shared_ptr<PlayerDiskTarget> target;
    int port;
    char letter;
  };
  std::map<const nt::pnp::DeviceNode*, AttachedDisk> disks;

 private:
  bool nineX() const {
    return machine_.os() == machine::OsVersion::Win95 || machine_.os() == machine::OsVersion::Win98;
  }

  // The bus port whose device is `node`, or -1.
  int portOf(const nt::pnp::DeviceNode* node) const {
    for (auto& [port, p] : ports)
      if (usb::Bus::of(machine_).node(port) == node) return port;
    return -1;
  }

  // The number the player's driver gave the device on `port`, by its name.
  std::optional<ULONG> unitOf(int port) const {
    // Looks up ten names, ending in 0 to 9, and walks up the device stack from the bus's device
    // object. If the object named with a trailing 2 is attached in that stack, the unit is 2; no
    // match gives no unit, and arrived() then attaches no disk.
    const std::u16string prefix = nineX() ? u"\\Device\\TAMRRQMu" : u"\\Device\\TAMRRQMr";
    PDEVICE_OBJECT pdo = usb::Bus::of(machine_).pdo(port);
    for (ULONG unit = 0; unit < 10; ++unit) {
      PDEVICE_OBJECT named = nt::detail::lookupDevice(prefix + nt::detail::toU16(std::to_string(unit)), nullptr);
      for (PDEVICE_OBJECT d = pdo; named && d; d = d->AttachedDevice)
        if (d == named) return unit;
    }
    return std::nullopt;
  }

  void arrived(nt::pnp::DeviceNode* node) {
    const auto& identity = nt::pnp::identityOf(node);
    int port = -1;
    if (nineX()) {
      // The miniport loads on the USB driver's child host adapter.
      if (identity.deviceId != kChildAdapterId) return;
      for (auto& [p, entry] : ports)
        for (auto* child : nt::pnp::childrenOf(usb::Bus::of(machine_).node(p)))
          if (child == node) port = p;
    } else {
      port = portOf(node);
    }
    if (port < 0 || ports[port].player->mode() != sim::PlayerMode::Player) return;
    auto unit = unitOf(port);
    if (!unit) return;
    auto& diskClass = storage::DiskClass::of(machine_);
    storage::ScsiAddress address{diskClass.allocatePortNumber(), 0, 0, 0};
    auto target = std::make_shared<PlayerDiskTarget>(ports[port].player, address, *unit,
                                                     narrow(identity.deviceId) + "\\" + narrow(identity.instanceId));
    // The letter is a one-time request made just before the attach. It is cleared again
    // afterwards, so a failed attach cannot pass it on to the next disk.
    diskClass.setNextDriveLetter(ports[port].letter);
    if (auto* disk = diskClass.attach(target)) disks[node] = {target, port, diskClass.letterOf(disk)};
    diskClass.setNextDriveLetter(std::nullopt);
  }

  void leaving(nt::pnp::DeviceNode* node) {
    auto it = disks.find(node);
    if (it == disks.end()) return;
    // The map's entry holds the target, so detach comes before erase.
    storage::DiskClass::of(machine_).detach(it->second.target.get());
    disks.erase(it);
  }

  machine::Machine& machine_;
  bool installed_ = false;
};

}  // namespace

void InstallPlayerSystem(machine::Machine& machine) {
  storage::InstallStorageDrivers(machine);
  drivers::InstallPlayerDrivers(machine);
  machine.service<PlayerRig>().install();
}

std::shared_ptr<sim::Player> PlugPlayer(machine::Machine& machine, sim::PlayerConfig config, int port,
                                        std::optional<char> driveLetter) {
  auto player = std::make_shared<sim::Player>(std::move(config));
  auto& rig = machine.service<PlayerRig>();
  // The entry must exist before the plug, because arrived() searches this map for the port; a
  // refused plug takes it out again.
  rig.ports[port] = {player, driveLetter};
  if (!usb::Bus::of(machine).plug(port, player)) {
    rig.ports.erase(port);
    return nullptr;
  }
  return player;
}

char PlayerDriveLetter(machine::Machine& machine, int port) {
  for (auto& [node, disk] : machine.service<PlayerRig>().disks)
    if (disk.port == port) return disk.letter;
  return 0;
}

}  // namespace rig
