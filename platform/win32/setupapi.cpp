// SetupAPI's device information sets over the device inventory.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "nt/pnp_manager.h"
#include "win32/device_inventory.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace win32::setupapi {

namespace {

// Lists devices, reads their properties and removes them, through sets filled from the device
// inventory. SetupDiGetClassDevsA copies the matching devices into a set whose address is the
// handle. Enumeration writes a position into the caller's SP_DEVINFO_DATA, and later calls use
// that position to find the device in the same set again. The live sets and the device numbers are
// kept per machine, and a handle is accepted only while its set is registered there. Removal works
// in turn on the live device tree, the inventory and the registry, while the set keeps its own
// copy.
constexpr DWORD kMagic = 0x53444931;  // "SDI1"

struct DeviceInfoSet {
  DWORD magic = kMagic;
  std::vector<devices::Device> devices;
};

// The numbers given out as DevInst belong to instance paths, not to sets, so a device has the same
// number in another set and after its set is destroyed.
struct Sets {
  explicit Sets(machine::Machine&) {}
  std::set<DeviceInfoSet*> live;
  std::map<std::string, DWORD> devInst;  // by upper-cased instance path
  ~Sets() {
    for (auto* s : live) delete s;
  }
};

Sets& sets() { return machine::Machine::current().service<Sets>(); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void trace(const std::string& text) { machine::Machine::current().trace().write("SetupAPI: " + text + "\n"); }

DeviceInfoSet* setOf(HDEVINFO h) {
  auto* s = static_cast<DeviceInfoSet*>(h);
  // The handle is looked up before the magic is read, since a destroyed set's handle points to
  // freed memory.
  if (!h || h == INVALID_HANDLE_VALUE || !sets().live.count(s) || s->magic != kMagic) return nullptr;
  return s;
}

std::string guidText(const GUID& g) {
  // The text is 38 characters long, so 40 bytes hold it with its terminator.
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

GUID guidOf(const std::string& text) {
  GUID g{};
  unsigned d1, d2, d3, b[8];
  // All 11 fields must be read, or the GUID stays zero. They pass through unsigned variables
  // because %x stores a whole unsigned int, which the smaller fields could not hold.
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) == 11) {
    g.Data1 = d1;
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UCHAR>(b[i]);
  }
  return g;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::vector<BYTE> sz(const std::string& s) {
  std::vector<BYTE> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

std::vector<BYTE> multiSz(const std::vector<std::string>& list) {
  std::vector<BYTE> out;
  for (auto& s : list) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // The names A1 and B give A, 1, 0, B, 0, 0. An empty list would still give one zero byte, so
  // callers test for it first to report the property as lacking.
  out.push_back(0);
  return out;
}

const devices::Device* deviceOf(DeviceInfoSet& set, PSP_DEVINFO_DATA data) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  // Reserved holds the position plus one, so a zeroed structure that was never filled by
  // enumeration is rejected.
  auto index = data->Reserved;
  if (index == 0 || index > set.devices.size()) return nullptr;
  return &set.devices[index - 1];
}

// The live device node of an instance path, if any.
nt::pnp::DeviceNode* liveNode(const nt::pnp::DeviceNode* under, const std::string& path) {
  for (auto* child : nt::pnp::childrenOf(under)) {
    const auto& id = nt::pnp::identityOf(child);
    std::string device = !id.deviceId.empty() ? std::string(id.deviceId.begin(), id.deviceId.end())
                         : !id.hardwareIds.empty()
                             ? std::string(id.hardwareIds.front().begin(), id.hardwareIds.front().end())
                             : std::string();
    std::string instance = id.instanceId.empty() ? "0" : std::string(id.instanceId.begin(), id.instanceId.end());
    if (!device.empty() && upper(device + "\\" + instance) == upper(path)) return child;
    if (auto* found = liveNode(child, path)) return found;
  }
  return nullptr;
}

}  // namespace

}  // namespace win32::setupapi

using namespace win32::setupapi;

/* SetupDiGetClassDevsA (setupapi) */
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
  if (Flags & DIGCF_DEVICEINTERFACE) {
    trace("SetupDiGetClassDevsA: device interfaces are not kept");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  if (!ClassGuid && !(Flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DeviceInfoSet>();
  std::string wanted = ClassGuid ? guidText(*ClassGuid) : std::string();
  std::string enumerator = Enumerator ? upper(Enumerator) : std::string();
  for (auto& d : win32::devices::inventory()) {
    if ((Flags & DIGCF_PRESENT) && !d.present) continue;
    // guidText writes upper-case digits, so the inventory's text is raised to match. With
    // DIGCF_ALLCLASSES a given class is ignored.
    if (!(Flags & DIGCF_ALLCLASSES) && upper(d.classGuid) != wanted) continue;
    // The enumerator is the first name of the instance path, such as USB in USB\A\1.
    if (!enumerator.empty() && upper(d.instancePath.substr(0, d.instancePath.find('\\'))) != enumerator) continue;
    set->devices.push_back(d);
  }
  // From here the table owns the set until SetupDiDestroyDeviceInfoList. A set without devices is
  // still a valid handle, and its first enumeration ends with ERROR_NO_MORE_ITEMS.
  DeviceInfoSet* raw = set.release();
  sets().live.insert(raw);
  SetLastError(ERROR_SUCCESS);
  return raw;
}

/* SetupDiEnumDeviceInfo (setupapi) */
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  auto* set = setOf(DeviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
  if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  const auto& d = set->devices[MemberIndex];
  auto& numbers = sets().devInst;
  // A known path keeps its number, because emplace leaves an existing entry alone. A new path gets
  // the map's size plus one, so the third path gets 3; this stays unique as long as entries are
  // not erased.
  auto [it, added] = numbers.emplace(upper(d.instancePath), static_cast<DWORD>(numbers.size() + 1));
  (void)added;
  DeviceInfoData->ClassGuid = guidOf(d.classGuid);
  DeviceInfoData->DevInst = it->second;
  DeviceInfoData->Reserved = MemberIndex + 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* SetupDiGetDeviceRegistryPropertyA (setupapi): a property the device lacks is ERROR_INVALID_DATA */
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
  auto* set = setOf(DeviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  const auto* d = deviceOf(*set, DeviceInfoData);
  if (!d) return fail(ERROR_INVALID_PARAMETER);
  if (Property >= SPDRP_MAXIMUM_PROPERTY) return fail(ERROR_INVALID_REG_PROPERTY);
  if (!PropertyBuffer && PropertyBufferSize) return fail(ERROR_INVALID_USER_BUFFER);
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
  auto text = [&](const std::string& s) {
    // An empty string leaves the data empty, which further down means that the device lacks the
    // property.
    if (!s.empty()) data = sz(s);
  };
  switch (Property) {
    case SPDRP_DEVICEDESC: text(d->description); break;
    case SPDRP_HARDWAREID:
      type = REG_MULTI_SZ;
      if (!d->hardwareIds.empty()) data = multiSz(d->hardwareIds);
      break;
    case SPDRP_COMPATIBLEIDS:
      type = REG_MULTI_SZ;
      if (!d->compatibleIds.empty()) data = multiSz(d->compatibleIds);
      break;
    case SPDRP_SERVICE: text(d->service); break;
    case SPDRP_CLASS: text(d->className); break;
    case SPDRP_CLASSGUID: text(d->classGuid); break;
    case SPDRP_DRIVER: text(d->driver); break;
    case SPDRP_MFG: text(d->manufacturer); break;
    case SPDRP_FRIENDLYNAME: text(d->friendlyName); break;
    case SPDRP_LOCATION_INFORMATION: text(d->location); break;
    case SPDRP_ENUMERATOR_NAME: text(d->instancePath.substr(0, d->instancePath.find('\\'))); break;
    default: trace("SetupDiGetDeviceRegistryPropertyA: property " + std::to_string(Property) + " is not kept");
  }
  if (data.empty()) return fail(ERROR_INVALID_DATA);
  if (PropertyRegDataType) *PropertyRegDataType = type;
  // Type and size are given before the room is tested, so a caller can pass a null buffer of size
  // 0, learn the size and call again. The data is not empty here, so such a call fails the next
  // test and does not reach the copy.
  if (RequiredSize) *RequiredSize = static_cast<DWORD>(data.size());
  if (PropertyBufferSize < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(PropertyBuffer, data.data(), data.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* SetupDiDestroyDeviceInfoList (setupapi) */
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  auto* set = setOf(DeviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  sets().live.erase(set);
  delete set;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* SetupDiCallClassInstaller (setupapi) */
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  auto* set = setOf(DeviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (InstallFunction != DIF_REMOVE) {
    trace("SetupDiCallClassInstaller: only DIF_REMOVE is kept, not " + std::to_string(InstallFunction));
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto* d = deviceOf(*set, DeviceInfoData);
  if (!d) return fail(ERROR_INVALID_PARAMETER);
  if (auto* node = liveNode(nt::pnp::root(), d->instancePath)) {
    // A refused removal ends here, before the inventory and the registry are touched, so both
    // still show the device.
    if (!NT_SUCCESS(nt::pnp::removeDevice(node))) return fail(ERROR_BUSY);
  }
  win32::devices::setPresent(d->instancePath, false);
  auto& tree = win32::registry::tree();
  auto enumKey = tree.find(tree.root(win32::registry::Root::LocalMachine), win32::devices::enumKeyPath());
  if (enumKey) {
    if (auto instance = tree.find(enumKey, d->instancePath)) {
      // The parent is read before the removal, because Tree::remove clears that pointer.
      auto* device = instance->parent();
      (void)tree.remove(*instance, true);
      // For ROOT\A\0000 the key A goes too once its last instance is gone. For a two-part path the
      // parent is the enumerator's key right below the enum key, and it stays.
      if (device && device->subkeys().empty() && device->parent() != enumKey.get()) {
        if (auto deviceKey = tree.find(enumKey, d->instancePath.substr(0, d->instancePath.rfind('\\'))))
          (void)tree.remove(*deviceKey, false);
      }
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
