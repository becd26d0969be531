// Private to platform/nt: the PnP manager's tree, shared with the power
// manager.
#pragma once

#include "nt/pnp_manager.h"
#include "platform/nt/kernel.h"

namespace nt::pnp {

struct DeviceNode {
  PDEVICE_OBJECT pdo = nullptr;
  DeviceNode* parent = nullptr;
  std::vector<DeviceNode*> children;
  DeviceIdentity identity;
  NodeState state = NodeState::Initialized;
  NTSTATUS last = STATUS_SUCCESS;
  std::string driver;
  std::vector<UCHAR> bootResources;
  bool missing = false;  // no longer reported by its bus
};

}  // namespace nt::pnp

namespace nt::detail {

struct PnpManager {
  explicit PnpManager(machine::Machine&);
  ~PnpManager();

  struct Image {
    PDRIVER_INITIALIZE entry = nullptr;
    PDRIVER_OBJECT loaded = nullptr;
    bool failed = false;
  };
  std::map<std::string, Image> images;      // by upper-cased service name
  std::map<std::u16string, std::string> bindings;  // upper-cased id -> service name
  pnp::DeviceNode rootNode;
  std::map<PDEVICE_OBJECT, pnp::DeviceNode*> byPdo;
  std::vector<pnp::DeviceNode*> removePending;
  std::vector<std::string> log;
  std::vector<pnp::NodeWatcher> watchers;
};
PnpManager& pnpManager();

std::string nodeName(const pnp::DeviceNode* node);
void logRequest(const pnp::DeviceNode* node, const std::string& what);
// Started nodes, children before parents.
void postOrder(pnp::DeviceNode* node, std::vector<pnp::DeviceNode*>& out);

}  // namespace nt::detail
