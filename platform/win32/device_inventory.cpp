// The device inventory: the Enum tree of the registry, the PnP manager's
// device nodes and the class drivers' present devices.
#include "win32/device_inventory.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "nt/pnp_manager.h"
#include "platform/machine/machine.h"
#include "win32/registry.h"

namespace win32::devices {

namespace {

// Paths marked present by setPresent. inventory() adds the live device nodes to a copy of them.
struct Presence {
  explicit Presence(machine::Machine&) {}
  std::set<std::string> paths;  // upper case
};

Presence& presence() { return machine::Machine::current().service<Presence>(); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the low byte of each UTF-16 unit, which leaves ASCII identifiers unchanged.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::string text(const registry::Key& key, const char* name) {
  const registry::Value* v = key.value(name);
  if (!v) return {};
  // Registry strings are stored with their terminator, so trailing NULs are stripped below. A
  // missing value reads as an empty string.
  std::string s(v->data.begin(), v->data.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// REG_MULTI_SZ on the NT family; a comma-separated REG_SZ on Windows 9x.
std::vector<std::string> list(const registry::Key& key, const char* name) {
  std::vector<std::string> out;
  const registry::Value* v = key.value(name);
  if (!v) return out;
  char separator = v->type == REG_MULTI_SZ ? '\0' : ',';
  std::string item;
  for (BYTE b : v->data) {
    char c = static_cast<char>(b);
    // NUL ends an item in both forms, so the terminator of "A,B" does not become part of B. Empty
    // items are dropped, which also absorbs the double NUL that closes a REG_MULTI_SZ.
    if (c == separator || (c == '\0')) {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // Data that lacks a final terminator still yields its last item.
  if (!item.empty()) out.push_back(item);
  return out;
}

// Walks the tree depth first, each parent before its children. The starting node itself is not
// listed, and a child without any identifier is left out while its own children are still visited.
void livePaths(const nt::pnp::DeviceNode* node, std::vector<std::pair<std::string, const nt::pnp::DeviceNode*>>& out) {
  for (auto* child : nt::pnp::childrenOf(node)) {
    const auto& id = nt::pnp::identityOf(child);
    std::string device = !id.deviceId.empty() ? narrow(id.deviceId)
                         : !id.hardwareIds.empty() ? narrow(id.hardwareIds.front())
                                                   : std::string();
    // A node without an instance ID gets "0", so its path has a last part just as a registry path
    // does.
    if (!device.empty()) out.push_back({device + "\\" + (id.instanceId.empty() ? "0" : narrow(id.instanceId)), child});
    livePaths(child, out);
  }
}

}  // namespace

std::string enumKeyPath() {
  return machine::isNtFamily(machine::Machine::current().os()) ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
}

// This only affects the flag on a device. A path that is neither recorded nor live adds no entry
// to inventory(), and withdrawing the path of a live node does not make it absent.
void setPresent(const std::string& instancePath, bool present) {
  if (present) presence().paths.insert(upper(instancePath));
  else presence().paths.erase(upper(instancePath));
}

std::vector<Device> inventory() {
  std::vector<std::pair<std::string, const nt::pnp::DeviceNode*>> live;
  livePaths(nt::pnp::root(), live);
  // A copy, so that nodes live during this call are not remembered as present after they are gone.
  std::set<std::string> present = presence().paths;
  for (auto& [path, node] : live) present.insert(upper(path));

  std::vector<Device> out;
  std::set<std::string> recorded;
  auto& tree = registry::tree();
  // If the Enum key does not exist, the result consists of the live nodes alone.
  if (auto root = tree.find(tree.root(registry::Root::LocalMachine), enumKeyPath())) {
    for (auto& enumerator : root->subkeys())
      for (auto& device : enumerator->subkeys())
        for (auto& instance : device->subkeys()) {
          Device d;
          d.instancePath = enumerator->name() + "\\" + device->name() + "\\" + instance->name();
          // Recorded devices that are not present stay in the list with the flag off. Paths are
          // compared in upper case, so differences in case do not matter.
          d.present = present.count(upper(d.instancePath)) > 0;
          d.hardwareIds = list(*instance, "HardwareID");
          d.compatibleIds = list(*instance, "CompatibleIDs");
          d.description = text(*instance, "DeviceDesc");
          d.classGuid = text(*instance, "ClassGUID");
          d.className = text(*instance, "Class");
          d.driver = text(*instance, "Driver");
          d.manufacturer = text(*instance, "Mfg");
          d.friendlyName = text(*instance, "FriendlyName");
          d.service = text(*instance, "Service");
          d.location = text(*instance, "LocationInformation");
          // Must come before the move below, which takes the path out of d.
          recorded.insert(upper(d.instancePath));
          out.push_back(std::move(d));
        }
  }
  // Device nodes the registry has no record of yet.
  for (auto& [path, node] : live) {
    // Since each added path is recorded as well, this also drops a second live node with the same
    // path.
    if (recorded.count(upper(path))) continue;
    const auto& id = nt::pnp::identityOf(node);
    Device d;
    d.instancePath = path;
    d.present = true;
    for (auto& h : id.hardwareIds) d.hardwareIds.push_back(narrow(h));
    for (auto& c : id.compatibleIds) d.compatibleIds.push_back(narrow(c));
    // Class, class GUID, driver key, manufacturer and friendly name are not filled in for a device
    // known only from its node.
    d.description = narrow(id.description);
    d.service = nt::pnp::driverOf(node);
    d.location = narrow(id.location);
    recorded.insert(upper(path));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace win32::devices
