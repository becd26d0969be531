// The PnP manager: driver images, the device tree, identity queries,
// start and stop, bus relations, removal in each OS family's order, and
// device properties.
#include <algorithm>

#include "platform/nt/pnp.h"

namespace nt::detail {

using pnp::DeviceIdentity;
using pnp::DeviceNode;
using pnp::NodeState;

PnpManager::PnpManager(machine::Machine&) {}

// Frees the nodes below the root. The root itself is a member and must not reach the delete list,
// so only children are pushed, deepest first. The list is complete before the first delete, so the
// walk never reads a freed node.
PnpManager::~PnpManager() {
  std::vector<DeviceNode*> all;
  std::function<void(DeviceNode*)> collect = [&](DeviceNode* n) {
    for (auto* c : n->children) {
      collect(c);
      all.push_back(c);
    }
  };
  collect(&rootNode);
  for (auto* n : all) delete n;
}

PnpManager& pnpManager() { return theMachine().service<PnpManager>(); }

namespace {

// Makes the key for driver image names, so registration and lookup ignore case. The cast to
// unsigned char matters because toupper is undefined for negative char values.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The table is indexed by the minor code itself, so its order is fixed. The "0x0E" entry fills a
// code without a name and keeps IRP_MN_READ_CONFIG at 0x0F. Codes past the end, 0x19 and up, get
// the fallback text.
const char* minorName(UCHAR minor) {
  static const char* names[] = {"IRP_MN_START_DEVICE",
                                "IRP_MN_QUERY_REMOVE_DEVICE",
                                "IRP_MN_REMOVE_DEVICE",
                                "IRP_MN_CANCEL_REMOVE_DEVICE",
                                "IRP_MN_STOP_DEVICE",
                                "IRP_MN_QUERY_STOP_DEVICE",
                                "IRP_MN_CANCEL_STOP_DEVICE",
                                "IRP_MN_QUERY_DEVICE_RELATIONS",
                                "IRP_MN_QUERY_INTERFACE",
                                "IRP_MN_QUERY_CAPABILITIES",
                                "IRP_MN_QUERY_RESOURCES",
                                "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
                                "IRP_MN_QUERY_DEVICE_TEXT",
                                "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                                "0x0E",
                                "IRP_MN_READ_CONFIG",
                                "IRP_MN_WRITE_CONFIG",
                                "IRP_MN_EJECT",
                                "IRP_MN_SET_LOCK",
                                "IRP_MN_QUERY_ID",
                                "IRP_MN_QUERY_PNP_DEVICE_STATE",
                                "IRP_MN_QUERY_BUS_INFORMATION",
                                "IRP_MN_DEVICE_USAGE_NOTIFICATION",
                                "IRP_MN_SURPRISE_REMOVAL",
                                "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"};
  return minor < std::size(names) ? names[minor] : "IRP_MN_?";
}

bool ntOrder() { return machine::isNtFamily(theMachine().os()); }

// A device whose deletion is pending counts as gone, even though its record can still be found.
bool exists(PDEVICE_OBJECT device) {
  auto* info = deviceInfo(device);
  return info && !info->deletePending;
}

// One PnP request to the top of the node's stack, waited for.
NTSTATUS sendPnp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                 ULONG_PTR* information = nullptr, ULONG_PTR initialInformation = 0) {
  // The top is looked up for each request, because AddDevice or a filter may have attached to the
  // stack since the last one.
  PDEVICE_OBJECT top = IoGetAttachedDevice(node->pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // This preset is what comes back when no driver in the stack handles the request. enumerate()
  // relies on it to tell "nobody answered" from a real answer.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = initialInformation;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = minor;
  // The callback fills in the parameters of this minor code. It may point the stack location at
  // the caller's locals, because the request is waited for before this function returns.
  if (setup) setup(stack);
  // Logged before sending, so requests that a driver causes while handling this one appear after
  // it, and failed requests are logged too.
  logRequest(node, minorName(minor));
  IO_STATUS_BLOCK status{};
  NTSTATUS result = sendAndWait(top, irp, &status);
  // A failed request yields 0, whatever the driver left in Information, so callers never read or
  // free a pointer from a failure.
  if (information) *information = NT_SUCCESS(result) ? status.Information : 0;
  return result;
}

// Takes ownership of a pool string returned in Information: the text is copied first, then the
// buffer is freed. Zero gives an empty string.
std::u16string takeString(ULONG_PTR information) {
  if (!information) return {};
  auto* text = reinterpret_cast<const char16_t*>(information);
  std::u16string s(text);
  ExFreePool(reinterpret_cast<PVOID>(information));
  return s;
}

std::vector<std::u16string> takeMultiString(ULONG_PTR information) {
  std::vector<std::u16string> out;
  if (!information) return out;
  auto* p = reinterpret_cast<const char16_t*>(information);
  // Each string is followed by its terminator and an empty string ends the list. For "A\0BC\0\0"
  // the pointer moves on by 2, then by 3, and stops at the last zero with two strings taken.
  while (*p) {
    std::u16string s(p);
    p += s.size() + 1;
    out.push_back(std::move(s));
  }
  ExFreePool(reinterpret_cast<PVOID>(information));
  return out;
}

// A refused query and an empty answer look the same to the caller: both give an empty string.
std::u16string queryId(DeviceNode* node, BUS_QUERY_ID_TYPE type) {
  ULONG_PTR info = 0;
  if (!NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
                          &info)))
    return {};
  return takeString(info);
}

std::vector<std::u16string> queryIds(DeviceNode* node, BUS_QUERY_ID_TYPE type) {
  ULONG_PTR info = 0;
  if (!NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
                          &info)))
    return {};
  return takeMultiString(info);
}

// What the platform asks a new device before it looks for its driver.
void queryIdentity(DeviceNode* node) {
  DeviceIdentity& id = node->identity;
  id.deviceId = queryId(node, BusQueryDeviceID);
  id.hardwareIds = queryIds(node, BusQueryHardwareIDs);
  id.compatibleIds = queryIds(node, BusQueryCompatibleIDs);
  id.instanceId = queryId(node, BusQueryInstanceID);

  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  // Both fields start as all ones, so a driver that leaves them alone reports "unknown".
  // IoGetDeviceProperty tests uiNumber for this value.
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_CAPABILITIES,
                         [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }))) {
    id.address = caps.Address;
    id.uiNumber = caps.UINumber;
  }

  ULONG_PTR info = 0;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_DEVICE_TEXT,
                         [](PIO_STACK_LOCATION s) {
                           s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
                           // 0x409 is the locale identifier for US English.
                           s->Parameters.QueryDeviceText.LocaleId = 0x409;
                         },
                         &info)))
    id.description = takeString(info);

  info = 0;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info)) && info) {
    auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
    id.busTypeGuid = bus->BusTypeGuid;
    id.legacyBusType = bus->LegacyBusType;
    id.busNumber = bus->BusNumber;
    ExFreePool(bus);
  }

  info = 0;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_RESOURCES, nullptr, &info)) && info) {
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(info);
    // CM_RESOURCE_LIST already has room for one partial descriptor, so only those after the first
    // add to the size: a Count of 3 adds two, and a Count of 0 or 1 adds none.
    std::size_t size = sizeof(CM_RESOURCE_LIST);
    if (list->Count >= 1 && list->List[0].PartialResourceList.Count > 1)
      size += (list->List[0].PartialResourceList.Count - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // The bytes are kept as a flat copy in the node, so the driver's buffer can be freed here and
    // startNode() can hand out fresh copies at each start.
    node->bootResources.assign(reinterpret_cast<UCHAR*>(list), reinterpret_cast<UCHAR*>(list) + size);
    ExFreePool(list);
  }

  info = 0;
  if (NT_SUCCESS(sendPnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr, &info)) && info)
    ExFreePool(reinterpret_cast<PVOID>(info));  // the arbiter grants the boot configuration
}

PDRIVER_OBJECT driverFor(DeviceNode* node) {
  auto& pm = pnpManager();
  // Hardware IDs go ahead of compatible IDs, so a specific match wins over a generic one. Within
  // each list the bus's own order decides.
  std::vector<std::u16string> ids = node->identity.hardwareIds;
  ids.insert(ids.end(), node->identity.compatibleIds.begin(), node->identity.compatibleIds.end());
  for (auto& id : ids) {
    auto it = pm.bindings.find(upper(id));
    if (it == pm.bindings.end()) continue;
    // The first bound ID settles the choice. The name is recorded even if the image then fails to
    // load, and later IDs are not tried, so null can mean either no binding or a failed load.
    node->driver = it->second;
    return nt::loadDriver(it->second);
  }
  return nullptr;
}

// Takes the node out of its parent, the PDO map and the pending list before deleting it, since
// each of these holds a raw pointer to it. The caller's pointer is dead afterwards.
void forget(DeviceNode* node) {
  auto& pm = pnpManager();
  if (node->parent) {
    auto& siblings = node->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  }
  pm.byPdo.erase(node->pdo);
  pm.removePending.erase(std::remove(pm.removePending.begin(), pm.removePending.end(), node), pm.removePending.end());
  // The reference is dropped only while the device still has a record; a PDO that is already gone
  // must not be touched.
  if (deviceInfo(node->pdo)) ObDereferenceObject(node->pdo);  // the node's reference
  delete node;
}

// Lists a subtree with children before their parent and the given node last. The removal code
// depends on this order: a bus must still be there while its children are being removed.
void collect(DeviceNode* node, std::vector<DeviceNode*>& out) {
  for (auto* c : node->children) collect(c, out);
  out.push_back(node);
}

// IRP_MN_REMOVE_DEVICE for each node, children first; a PDO that outlives
// its remove while it is missing gets a second one (NT family).
void removeAll(std::vector<DeviceNode*>& nodes) {
  // Requests go out in a first pass and nodes are freed in a second, so the whole subtree stays
  // linked while drivers handle their removes.
  for (DeviceNode* n : nodes) {
    if (n->state == NodeState::Removed) continue;
    sendPnp(n, IRP_MN_REMOVE_DEVICE, nullptr);
    if (ntOrder() && exists(n->pdo) && n->missing) sendPnp(n, IRP_MN_REMOVE_DEVICE, nullptr);
    n->state = NodeState::Removed;
  }
  // Children are forgotten before their parent, so each one can still unlink itself from a live
  // parent. Every pointer in the list is invalid after this loop.
  for (DeviceNode* n : nodes) forget(n);
}

// Walks each stack of the subtree from the PDO up through the attached devices. A single open file
// on any of them holds back the removal of the whole subtree.
bool filesOpen(DeviceNode* root) {
  std::vector<DeviceNode*> nodes;
  collect(root, nodes);
  for (DeviceNode* n : nodes)
    for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice)
      if (auto* info = deviceInfo(d); info && info->openFiles > 0) return true;
  return false;
}

void finishPendingRemovals() {
  auto& pm = pnpManager();
  // The index moves on only past an entry that is kept; after an erase the next entry has already
  // slid into the same place.
  for (std::size_t i = 0; i < pm.removePending.size();) {
    DeviceNode* root = pm.removePending[i];
    if (filesOpen(root)) {
      ++i;
      continue;
    }
    // The entry leaves the list before any remove is sent, so a nested call made while drivers
    // handle those requests does not start on the same subtree again.
    pm.removePending.erase(pm.removePending.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<DeviceNode*> nodes;
    collect(root, nodes);
    removeAll(nodes);
  }
}

void markMissing(DeviceNode* node) {
  node->missing = true;
  for (auto* c : node->children) markMissing(c);
}

void tellWatchers(DeviceNode* node, pnp::NodeEvent event) {
  auto watchers = pnpManager().watchers;  // a watcher may add another
  for (auto& w : watchers) w(node, event);
}

// Removes a node and all below it. Outside the NT family each started node is stopped, then all
// are removed, surprise or not. In the NT family a surprise sends IRP_MN_SURPRISE_REMOVAL first
// and holds the removes back until no file is open, while an orderly removal sends them at once.
// Callers must treat the node as freed, except that an NT surprise removal can leave it pending.
void removeSubtree(DeviceNode* node, bool surprise) {
  std::vector<DeviceNode*> nodes;
  collect(node, nodes);
  // Watchers hear of the departure before any request is sent, while the stacks still stand. A
  // node that fails in arrive() is never announced there, so failed nodes are left out here as
  // well.
  for (DeviceNode* n : nodes)
    if (n->state != NodeState::Removed && n->state != NodeState::Failed) tellWatchers(n, pnp::NodeEvent::Leaving);
  // Children go with their parent: their bus will not report them again.
  for (auto* c : node->children) markMissing(c);
  // In an orderly removal the node itself is not marked missing, so removeAll() sends it one
  // IRP_MN_REMOVE_DEVICE even if its PDO lives on.
  if (surprise) node->missing = true;
  if (!ntOrder()) {
    for (DeviceNode* n : nodes)
      if (n->state == NodeState::Started) {
        sendPnp(n, IRP_MN_STOP_DEVICE, nullptr);
        n->state = NodeState::Stopped;
      }
    removeAll(nodes);
    return;
  }
  if (surprise) {
    for (DeviceNode* n : nodes)
      if (n->state == NodeState::Started || n->state == NodeState::Stopped) {
        sendPnp(n, IRP_MN_SURPRISE_REMOVAL, nullptr);
        n->state = NodeState::SurpriseRemoved;
      }
    // This also covers nodes that were never started or that failed. They get no surprise request
    // but still receive their remove later.
    for (DeviceNode* n : nodes) n->state = n->state == NodeState::Removed ? n->state : NodeState::RemovePending;
    // Only the top of the subtree is queued; finishPendingRemovals() collects the nodes below it
    // again when it runs.
    pnpManager().removePending.push_back(node);
    // With no file open the removal completes right here. Otherwise lastFileClosed() tries again
    // later.
    finishPendingRemovals();
    return;
  }
  removeAll(nodes);
}

NTSTATUS startNode(DeviceNode* node) {
  PCM_RESOURCE_LIST resources = nullptr, translated = nullptr;
  if (!node->bootResources.empty()) {
    // The raw and translated lists are separate buffers with the same content, so a driver that
    // changes one does not alter the other. If an allocation fails, the driver gets a null list
    // for it.
    resources = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(PagedPool, node->bootResources.size(), nt::poolTag("PnpR")));
    translated = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(PagedPool, node->bootResources.size(), nt::poolTag("PnpR")));
    if (resources) std::memcpy(resources, node->bootResources.data(), node->bootResources.size());
    if (translated) std::memcpy(translated, node->bootResources.data(), node->bootResources.size());
  }
  NTSTATUS status = sendPnp(node, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.StartDevice.AllocatedResources = resources;
    s->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
  });
  // Both lists live only as long as the start request, so a driver has to copy what it wants to
  // keep.
  if (resources) ExFreePool(resources);
  if (translated) ExFreePool(translated);
  node->last = status;
  if (!NT_SUCCESS(status)) {
    node->state = NodeState::Failed;
    return status;
  }
  node->state = NodeState::Started;
  // The stack's capabilities after the start, as the platform reads them.
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  // The result is ignored: the query is sent so that drivers see the same sequence of requests,
  // and the node's identity keeps its earlier values.
  sendPnp(node, IRP_MN_QUERY_CAPABILITIES,
          [&caps](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  return status;
}

// Brings one PDO from arrival to a running device: link it into the tree, identify it, find and
// load its driver, call AddDevice, start it, enumerate its children. The caller hands over one
// reference on the PDO, which forget() releases. The node is returned even on failure; its state
// and last status tell how far it got.
DeviceNode* arrive(PDEVICE_OBJECT pdo, DeviceNode* parent, const DeviceIdentity* identity) {
  auto& pm = pnpManager();
  auto* node = new DeviceNode;
  node->pdo = pdo;
  node->parent = parent;
  parent->children.push_back(node);
  pm.byPdo[pdo] = node;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
  // A caller that supplies an identity spares the device the identity queries, and then
  // bootResources stays empty too.
  if (identity) node->identity = *identity;
  else queryIdentity(node);

  PDRIVER_OBJECT driver = driverFor(node);
  // A device without a driver stays in the tree and is still announced, so a watcher can learn of
  // it.
  if (!driver) {
    trace("PnP: no driver for " + nodeName(node) + "\n");
    node->last = STATUS_NO_SUCH_DEVICE;
    tellWatchers(node, pnp::NodeEvent::Arrived);
    return node;
  }
  node->state = NodeState::DriverLoaded;
  PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
  // A driver without an AddDevice routine is not an error: the start request then goes to the
  // stack as it is.
  NTSTATUS status = addDevice ? addDevice(driver, pdo) : STATUS_SUCCESS;
  node->last = status;
  if (!NT_SUCCESS(status)) {
    node->state = NodeState::Failed;
    return node;
  }
  if (!NT_SUCCESS(startNode(node))) {
    // The stack is torn down again, as after any failed start.
    sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr);
    // The failed node stays linked and in the PDO map. A later bus query that reports the same PDO
    // therefore finds it and does not try the device again.
    node->state = NodeState::Failed;
    return node;
  }
  // Enumeration calls arrive() for each new child, so children are announced before their parent.
  nt::pnp::enumerate(node);
  tellWatchers(node, pnp::NodeEvent::Arrived);
  return node;
}

}  // namespace

// The name falls back from device ID to first hardware ID to a fixed text. A new device's first
// IRP_MN_QUERY_ID is thus logged as "(device)", because its device ID is not known until that
// request returns.
std::string nodeName(const DeviceNode* node) {
  if (!node->identity.deviceId.empty()) return toUtf8(node->identity.deviceId);
  if (!node->identity.hardwareIds.empty()) return toUtf8(node->identity.hardwareIds.front());
  return "(device)";
}

void logRequest(const DeviceNode* node, const std::string& what) {
  pnpManager().log.push_back(nodeName(node) + " " + what);
}

// Unlike collect(), this lists only started nodes that have a PDO. Children are visited even when
// their parent is left out.
void postOrder(DeviceNode* node, std::vector<DeviceNode*>& out) {
  for (auto* c : node->children) postOrder(c, out);
  if (node->pdo && node->state == NodeState::Started) out.push_back(node);
}

void lastFileClosed(PDEVICE_OBJECT) {
  if (pnpManager().removePending.empty()) return;
  // Removal sends requests and waits for them, which needs PASSIVE_LEVEL. At a higher level the
  // work is queued.
  if (currentIrql() == PASSIVE_LEVEL) finishPendingRemovals();
  else queueWork([] { finishPendingRemovals(); });
}

}  // namespace nt::detail

using namespace nt::detail;

namespace nt {

void registerDriver(std::string_view name, PDRIVER_INITIALIZE entry) {
  // Registering a name again replaces only the entry point; an image that was already loaded or
  // has failed keeps that outcome.
  pnpManager().images[upperAscii(name)].entry = entry;
}

// IDs are stored in upper case to match driverFor(). Binding an ID twice keeps the later driver,
// and the driver name is not checked until a device needs it.
void bindDeviceId(std::string_view id, std::string_view driverName) {
  pnpManager().bindings[upper(toU16(id))] = std::string(driverName);
}

// Never loads anything: null means the image is unknown, not yet loaded, or failed.
PDRIVER_OBJECT loadedDriver(std::string_view name) {
  auto& images = pnpManager().images;
  auto it = images.find(upperAscii(name));
  return it == images.end() ? nullptr : it->second.loaded;
}

PDRIVER_OBJECT loadDriver(std::string_view name) {
  auto& images = pnpManager().images;
  auto it = images.find(upperAscii(name));
  if (it == images.end()) {
    trace("PnP: no driver image " + std::string(name) + "\n");
    return nullptr;
  }
  PnpManager::Image& image = it->second;
  // The outcome of the first load is kept. After a failure loaded is still null, so later calls
  // return null without running DriverEntry again.
  if (image.loaded || image.failed) return image.loaded;
  PDRIVER_OBJECT driver = createDriverObject(name);
  auto& info = objects().drivers[driver];
  driver->DriverInit = image.entry;
  UNICODE_STRING path;
  // The path borrows the service key's storage instead of copying it. Its length is in bytes
  // without a terminator, so a key of 10 characters gives 20.
  path.Buffer = reinterpret_cast<PWSTR>(info.serviceKey.data());
  path.Length = path.MaximumLength = static_cast<USHORT>(info.serviceKey.size() * sizeof(WCHAR));
  NTSTATUS status = image.entry(driver, &path);
  if (!NT_SUCCESS(status)) {
    trace("PnP: DriverEntry of " + std::string(name) + " failed\n");
    image.failed = true;
    return nullptr;
  }
  // Devices made in DriverEntry are ready once it returns.
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
  image.loaded = driver;
  return driver;
}

namespace pnp {

DeviceNode* root() { return &pnpManager().rootNode; }

DeviceNode* deviceArrived(PDEVICE_OBJECT pdo, DeviceNode* parent, const DeviceIdentity* identity) {
  if (irqlAbove("deviceArrived", PASSIVE_LEVEL)) return nullptr;
  // The node gets a reference of its own, so the caller's stays with the caller. In enumerate() no
  // extra one is taken, because the bus's relation already carries it.
  ObReferenceObject(pdo);
  return arrive(pdo, parent ? parent : root(), identity);
}

void watchNodes(NodeWatcher watcher) { pnpManager().watchers.push_back(std::move(watcher)); }

void surpriseRemove(DeviceNode* node) { removeSubtree(node, true); }

// Asks first and removes only when every started or stopped node in the subtree agrees. Nodes in
// other states are not asked. After success the node pointer is no longer valid.
NTSTATUS removeDevice(DeviceNode* node) {
  std::vector<DeviceNode*> nodes;
  collect(node, nodes);
  std::vector<DeviceNode*> asked;
  for (DeviceNode* n : nodes) {
    if (n->state != NodeState::Started && n->state != NodeState::Stopped) continue;
    NTSTATUS status = sendPnp(n, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
    if (!NT_SUCCESS(status)) {
      // A refusal undoes the whole round, the latest to agree first and the refusing node last. If
      // A agrees and B refuses, A gets its cancel and then B; the tree and the node states stay as
      // they were.
      for (auto it = asked.rbegin(); it != asked.rend(); ++it) sendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
      sendPnp(n, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
      return status;
    }
    asked.push_back(n);
  }
  removeSubtree(node, false);
  return STATUS_SUCCESS;
}

NTSTATUS stopDevice(DeviceNode* node) {
  NTSTATUS status = sendPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr);
  if (!NT_SUCCESS(status)) {
    sendPnp(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr);
    return status;
  }
  status = sendPnp(node, IRP_MN_STOP_DEVICE, nullptr);
  node->state = NodeState::Stopped;
  return status;
}

// Starts from the boot resources kept in the node. AddDevice is not called again and the bus is
// not enumerated.
NTSTATUS startDevice(DeviceNode* node) { return startNode(node); }

// Brings the node's children into line with what its bus reports now. With children A and B and a
// report of B and C, A is removed as a surprise, B stays and C arrives.
void enumerate(DeviceNode* node) {
  if (node->state != NodeState::Started) return;
  ULONG_PTR info = 0;
  NTSTATUS status = sendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS,
                            [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; },
                            &info);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return;
  std::vector<PDEVICE_OBJECT> reported;
  // A success without a list is a real answer: the bus has no children, so every existing child is
  // treated as gone.
  if (info) {
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
    for (ULONG i = 0; i < relations->Count; ++i) reported.push_back(relations->Objects[i]);
    ExFreePool(relations);
  } else if (status == STATUS_NOT_SUPPORTED) {
    return;  // nobody answered: the children stay as they are
  }
  auto& pm = pnpManager();
  // The missing children are gathered first, because removeSubtree() can take them out of
  // node->children, which would upset a loop over it.
  std::vector<DeviceNode*> gone;
  for (auto* c : node->children)
    if (std::find(reported.begin(), reported.end(), c->pdo) == reported.end()) gone.push_back(c);
  for (auto* c : gone) removeSubtree(c, true);
  for (PDEVICE_OBJECT pdo : reported) {
    auto it = pm.byPdo.find(pdo);
    if (it != pm.byPdo.end()) {
      ObDereferenceObject(pdo);  // the node holds one reference already
      continue;
    }
    arrive(pdo, node, nullptr);  // the relation's reference becomes the node's
  }
}

NodeState state(const DeviceNode* node) { return node->state; }
NTSTATUS lastStatus(const DeviceNode* node) { return node->last; }
PDEVICE_OBJECT pdoOf(const DeviceNode* node) { return node->pdo; }
PDEVICE_OBJECT topOf(const DeviceNode* node) { return IoGetAttachedDevice(node->pdo); }
std::string driverOf(const DeviceNode* node) { return node->driver; }
const DeviceIdentity& identityOf(const DeviceNode* node) { return node->identity; }
std::vector<DeviceNode*> childrenOf(const DeviceNode* node) { return node->children; }
// Only PDOs are in the map, so a function or filter device higher in the stack gives null.
DeviceNode* nodeOf(PDEVICE_OBJECT pdo) {
  auto& m = pnpManager().byPdo;
  auto it = m.find(pdo);
  return it == m.end() ? nullptr : it->second;
}
// The pointer leads into the node's own storage and is good only while the node exists.
const CM_RESOURCE_LIST* resourcesOf(const DeviceNode* node) {
  return node->bootResources.empty() ? nullptr : reinterpret_cast<const CM_RESOURCE_LIST*>(node->bootResources.data());
}
// Returns the live log, not a copy: it grows with each request and is emptied by
// clearRequestLog().
const std::vector<std::string>& requestLog() { return pnpManager().log; }
void clearRequestLog() { pnpManager().log.clear(); }

}  // namespace pnp
}  // namespace nt

/* IoInvalidateDeviceRelations (nt): the PnP manager asks again from its own thread */
VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  if (Type != BusRelations) return;
  // The node is looked up when the work runs, not when it is queued, as the device may have been
  // removed in between.
  queueWork([DeviceObject] {
    if (auto* node = nt::pnp::nodeOf(DeviceObject)) nt::pnp::enumerate(node);
  });
}

/* IoInvalidateDeviceState (nt): not modelled; the state query is never sent */
VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT) { trace("IoInvalidateDeviceState: not implemented\n"); }

/* IoRegisterDeviceInterface (nt): device interfaces are not modelled */
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT, const GUID*, PUNICODE_STRING, PUNICODE_STRING) {
  trace("IoRegisterDeviceInterface: not implemented\n");
  return STATUS_NOT_IMPLEMENTED;
}

/* IoSetDeviceInterfaceState (nt) */
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING, BOOLEAN) {
  trace("IoSetDeviceInterfaceState: not implemented\n");
  return STATUS_NOT_IMPLEMENTED;
}

/* IoGetDeviceProperty (nt) */
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
  if (irqlAbove("IoGetDeviceProperty", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  auto* node = nt::pnp::nodeOf(DeviceObject);
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;  // only physical device objects have properties
  const auto& id = node->identity;
  // Each case builds its value here, and the length report and copy at the end are shared. An
  // early return leaves ResultLength untouched.
  std::vector<UCHAR> value;
  auto putString = [&](const std::u16string& s) {
    // The terminator is counted: a string of 3 characters takes 8 bytes.
    value.resize((s.size() + 1) * sizeof(WCHAR));
    std::memcpy(value.data(), s.c_str(), value.size());
  };
  auto putMulti = [&](const std::vector<std::u16string>& list) {
    std::u16string all;
    // Every string keeps its own terminator and one more closes the list: "A" and "BC" become 6
    // characters, or 12 bytes.
    for (auto& s : list) all += s + u'\0';
    all += u'\0';
    value.resize(all.size() * sizeof(WCHAR));
    std::memcpy(value.data(), all.data(), value.size());
  };
  auto putUlong = [&](ULONG v) {
    value.resize(4);
    std::memcpy(value.data(), &v, 4);
  };
  switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
      if (id.description.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      putString(id.description);
      break;
    case DevicePropertyHardwareID:
      if (id.hardwareIds.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      putMulti(id.hardwareIds);
      break;
    case DevicePropertyCompatibleIDs:
      if (id.compatibleIds.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      putMulti(id.compatibleIds);
      break;
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
      if (node->bootResources.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      value = node->bootResources;
      break;
    case DevicePropertyLocationInformation:
      if (id.location.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      putString(id.location);
      break;
    case DevicePropertyPhysicalDeviceObjectName: {
      auto* info = deviceInfo(DeviceObject);
      if (!info || info->name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      putString(info->name);
      break;
    }
    case DevicePropertyBusTypeGuid:
      if (!id.busTypeGuid) return STATUS_OBJECT_NAME_NOT_FOUND;
      value.resize(sizeof(GUID));
      std::memcpy(value.data(), &*id.busTypeGuid, sizeof(GUID));
      break;
    case DevicePropertyLegacyBusType: putUlong(static_cast<ULONG>(id.legacyBusType)); break;
    case DevicePropertyBusNumber: putUlong(id.busNumber); break;
    case DevicePropertyAddress: putUlong(id.address); break;
    case DevicePropertyUINumber:
      // All ones is the preset from queryIdentity(), meaning that the bus gave no number.
      if (id.uiNumber == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
      putUlong(id.uiNumber);
      break;
    case DevicePropertyEnumeratorName: {
      // The enumerator is the part of the ID before the first backslash, so "PCI\VEN_1234" gives
      // "PCI". Without a backslash find() returns npos and the whole ID is used. The first
      // hardware ID stands in when there is no device ID.
      std::u16string d = id.deviceId.empty() && !id.hardwareIds.empty() ? id.hardwareIds.front() : id.deviceId;
      putString(d.substr(0, d.find(u'\\')));
      break;
    }
    default:
      trace("IoGetDeviceProperty: property " + std::to_string(DeviceProperty) + " is not kept\n");
      return STATUS_INVALID_PARAMETER_2;
  }
  *ResultLength = static_cast<ULONG>(value.size());
  // The needed length has already been stored, so a caller can ask with a length of 0, allocate
  // that many bytes and ask again.
  if (BufferLength < value.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, value.data(), value.size());
  return STATUS_SUCCESS;
}
