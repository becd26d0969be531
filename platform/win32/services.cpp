// The Service Control Manager over the registry's Services keys.
#include "win32/services.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/machine/machine.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace win32::services {

namespace {

// Answers the service calls from the registry and from a per-machine table. A service's
// configuration lives in values of its key under Services, while its running flag, open-handle
// count and pending deletion live in the table under its upper-case name. A caller opens a manager
// handle first and gets service handles through it; later calls look a handle up in the table
// before they use it. Deletion only sets a mark, and the key goes when the last handle of a
// stopped service is closed. Failures are reported through the last error, which success resets.
constexpr DWORD kManagerMagic = 0x53434D31;  // "SCM1"
constexpr DWORD kServiceMagic = 0x53525631;  // "SRV1"
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// What an SC_HANDLE points to. The magic tells manager handles from service handles, and access
// keeps the rights asked for at open, which later calls test bit by bit.
struct ScObject {
  DWORD magic;
  DWORD access;
  std::string name;  // upper case; empty for the manager
};

// Shared by all handles to one service, so a start through one handle is seen through another. The
// count covers service handles, not manager handles.
struct ServiceState {
  bool running = false;
  bool markedForDelete = false;
  unsigned handles = 0;
};

struct Table {
  explicit Table(machine::Machine&) {}
  // Frees the objects of handles that are still open when the table goes away.
  ~Table() {
    for (auto* o : live) delete o;
  }
  std::set<ScObject*> live;
  // An entry outlives its handles unless the service was marked for deletion, so a started driver
  // still counts as running after its handle is closed.
  std::map<std::string, ServiceState> states;  // by upper-case name
};

Table& table() { return machine::Machine::current().service<Table>(); }

void trace(const std::string& text) { machine::Machine::current().trace().write("services: " + text + "\n"); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Membership in the live set is tested before the magic is read, since a closed or made-up handle
// may point to freed memory. The magic then keeps a service handle from passing as a manager
// handle, and the reverse.
ScObject* objectOf(SC_HANDLE h, DWORD magic) {
  auto* o = reinterpret_cast<ScObject*>(h);
  if (!h || !table().live.count(o) || o->magic != magic) return nullptr;
  return o;
}

// The name is appended to a registry path, where a backslash would split it into further keys.
// Names of 1 to 256 characters pass.
bool validName(LPCSTR name) {
  if (!name || !*name || std::strlen(name) > 256) return false;
  return !std::strchr(name, '\\') && !std::strchr(name, '/');
}

// A key without a Type value does not count as a service. The tree ignores case, so the upper-case
// names kept in handles find keys of any spelling.
std::shared_ptr<registry::Key> serviceKey(const std::string& name) {
  auto& tree = registry::tree();
  auto key = tree.find(tree.root(registry::Root::LocalMachine), std::string(kServicesKey) + "\\" + name);
  if (!key || !key->value("Type")) return nullptr;
  return key;
}

DWORD dword(const registry::Key& key, const char* name, DWORD otherwise) {
  const registry::Value* v = key.value(name);
  // Data that is not exactly 4 bytes long gives the default; the registry type of the value is not
  // looked at.
  if (!v || v->data.size() != 4) return otherwise;
  DWORD d;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

std::string text(const registry::Key& key, const char* name) {
  const registry::Value* v = key.value(name);
  if (!v) return {};
  std::string s(v->data.begin(), v->data.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

void setDword(registry::Key& key, const char* name, DWORD d) {
  key.setValue(name, REG_DWORD, std::span<const BYTE>(reinterpret_cast<const BYTE*>(&d), 4));
}

void setText(registry::Key& key, const char* name, DWORD type, const std::string& s) {
  std::vector<BYTE> data(s.begin(), s.end());
  // The terminator is part of the stored data: LocalSystem takes 12 bytes, and text() strips the
  // zero again on reading.
  data.push_back(0);
  key.setValue(name, type, data);
}

// Puts the object into the live set, without which objectOf would reject it, and counts service
// handles so that reapIfDone can tell when the last one is gone. Each handle needs one
// CloseServiceHandle to balance the count.
SC_HANDLE newHandle(DWORD magic, DWORD access, const std::string& name) {
  auto* o = new ScObject{magic, access, upper(name)};
  table().live.insert(o);
  if (magic == kServiceMagic) ++table().states[o->name].handles;
  return reinterpret_cast<SC_HANDLE>(o);
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE failHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A service marked for deletion goes once nothing holds it and it is stopped.
void reapIfDone(const std::string& name) {
  auto it = table().states.find(name);
  if (it == table().states.end()) return;
  ServiceState& s = it->second;
  // A marked driver that still runs when its last handle closes keeps its key and its mark. It can
  // be opened again, stopped and closed, and goes then.
  if (!s.markedForDelete || s.handles || s.running) return;
  if (auto key = serviceKey(name)) (void)registry::tree().remove(*key, true);
  // Erasing the entry drops the mark as well, so the name can be created anew.
  table().states.erase(it);
}

// With C:\WINDOWS as the Windows directory, \SystemRoot\System32\drivers\a.sys and
// System32\drivers\a.sys both give C:\WINDOWS\System32\drivers\a.sys, while D:\a.sys stays as it
// is. Without an ImagePath, the service name plus .sys is taken from the drivers directory.
std::string imagePathOf(const registry::Key& key, const std::string& name) {
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  std::string image = text(key, "ImagePath");
  if (image.empty()) return std::string(windows) + "\\System32\\drivers\\" + name + ".sys";
  const std::string systemRoot = "\\SystemRoot\\";
  if (upper(image.substr(0, systemRoot.size())) == upper(systemRoot))
    return std::string(windows) + "\\" + image.substr(systemRoot.size());
  if (image.size() > 1 && image[1] == ':') return image;
  return std::string(windows) + "\\" + image;
}

}  // namespace

}  // namespace win32::services

using namespace win32::services;

/* OpenSCManagerA (advapi32) */
SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (!machine::isNtFamily(machine::Machine::current().os())) {
    trace("OpenSCManagerA: Windows 95, 98 and Me have no service manager");
    return failHandle(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (lpMachineName && *lpMachineName) {
    trace("OpenSCManagerA: other machines are not reachable");
    return failHandle(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (lpDatabaseName && *lpDatabaseName && std::strcmp(lpDatabaseName, "ServicesActive") != 0)
    return failHandle(ERROR_INVALID_NAME);
  DWORD access = dwDesiredAccess;
  // Generic rights are expanded because later checks test specific bits: CreateServiceA looks for
  // SC_MANAGER_CREATE_SERVICE, which GENERIC_WRITE alone does not contain.
  if (access & GENERIC_READ) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE;
  SetLastError(ERROR_SUCCESS);
  return newHandle(kManagerMagic, access | SC_MANAGER_CONNECT, "");
}

/* OpenServiceA (advapi32) */
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!objectOf(hSCManager, kManagerMagic)) return failHandle(ERROR_INVALID_HANDLE);
  if (!validName(lpServiceName)) return failHandle(ERROR_INVALID_NAME);
  if (!serviceKey(lpServiceName)) return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  SetLastError(ERROR_SUCCESS);
  return newHandle(kServiceMagic, dwDesiredAccess, lpServiceName);
}

/* CreateServiceA (advapi32) */
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR) {
  ScObject* manager = objectOf(hSCManager, kManagerMagic);
  if (!manager) return failHandle(ERROR_INVALID_HANDLE);
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return failHandle(ERROR_ACCESS_DENIED);
  if (!validName(lpServiceName)) return failHandle(ERROR_INVALID_NAME);
  // No load-order tag is assigned here, so a caller that asks for one gets an error instead of an
  // unset number.
  if (!lpBinaryPathName || !*lpBinaryPathName || dwStartType > SERVICE_DISABLED || lpdwTagId)
    return failHandle(ERROR_INVALID_PARAMETER);
  const bool driver = dwServiceType == SERVICE_KERNEL_DRIVER || dwServiceType == SERVICE_FILE_SYSTEM_DRIVER;
  if (!dwServiceType) return failHandle(ERROR_INVALID_PARAMETER);
  const std::string name = upper(lpServiceName);
  // This comes before the key lookup, because a marked service still has its key and would
  // otherwise be reported as ERROR_SERVICE_EXISTS.
  if (auto it = table().states.find(name); it != table().states.end() && it->second.markedForDelete)
    return failHandle(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (serviceKey(lpServiceName)) return failHandle(ERROR_SERVICE_EXISTS);

  auto& tree = win32::registry::tree();
  // A new key takes the caller's spelling of the name, while the state table uses the upper-case
  // form.
  auto key = tree.create(tree.root(win32::registry::Root::LocalMachine),
                         std::string(kServicesKey) + "\\" + lpServiceName);
  if (!key) return failHandle(ERROR_REGISTRY_CORRUPT);
  setDword(*key, "Type", dwServiceType);
  setDword(*key, "Start", dwStartType);
  setDword(*key, "ErrorControl", dwErrorControl);
  setText(*key, "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
  setText(*key, "DisplayName", REG_SZ, lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName);
  if (lpLoadOrderGroup && *lpLoadOrderGroup) setText(*key, "Group", REG_SZ, lpLoadOrderGroup);
  if (lpDependencies && *lpDependencies) {
    std::vector<BYTE> list;
    // The input is a run of zero-terminated names closed by an empty one. For A, 0, B, 0, 0 the
    // loop copies two bytes per name, and the closing zero is added after it.
    for (LPCSTR p = lpDependencies; *p; p += std::strlen(p) + 1) list.insert(list.end(), p, p + std::strlen(p) + 1);
    list.push_back(0);
    key->setValue("DependOnService", REG_MULTI_SZ, list);
  }
  // Only a service that is not a driver gets an account name, LocalSystem if the caller gives
  // none.
  if (!driver) setText(*key, "ObjectName", REG_SZ, lpServiceStartName ? lpServiceStartName : "LocalSystem");
  SetLastError(ERROR_SUCCESS);
  return newHandle(kServiceMagic, dwDesiredAccess, lpServiceName);
}

/* DeleteService (advapi32) */
BOOL WINAPI DeleteService(SC_HANDLE hService) {
  ScObject* service = objectOf(hService, kServiceMagic);
  if (!service) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  ServiceState& state = table().states[service->name];
  if (state.markedForDelete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  auto key = serviceKey(service->name);
  if (!key) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  // The key stays for now. Until reapIfDone removes it, starting the service or creating it again
  // fails with ERROR_SERVICE_MARKED_FOR_DELETE.
  state.markedForDelete = true;
  setDword(*key, "DeleteFlag", 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* StartServiceA (advapi32) */
BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD, LPCSTR*) {
  ScObject* service = objectOf(hService, kServiceMagic);
  if (!service) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  ServiceState& state = table().states[service->name];
  if (state.markedForDelete) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  auto key = serviceKey(service->name);
  if (!key) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (state.running) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  // A missing or malformed Start value counts as demand start, so only a stored SERVICE_DISABLED
  // blocks the start here.
  if (dword(*key, "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
  const DWORD type = dword(*key, "Type", 0);
  if (type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER) {
    trace("StartServiceA: only drivers start here, not service type " + std::to_string(type));
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (GetFileAttributesA(imagePathOf(*key, key->name()).c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(ERROR_FILE_NOT_FOUND);
  state.running = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* ControlService (advapi32): a driver accepts only the stop control */
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  ScObject* service = objectOf(hService, kServiceMagic);
  if (!service) return fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  auto key = serviceKey(service->name);
  if (!key) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (dwControl == SERVICE_CONTROL_STOP && !(service->access & SERVICE_STOP)) return fail(ERROR_ACCESS_DENIED);
  if (dwControl == SERVICE_CONTROL_INTERROGATE && !(service->access & SERVICE_INTERROGATE))
    return fail(ERROR_ACCESS_DENIED);
  if (dwControl != SERVICE_CONTROL_STOP && dwControl != SERVICE_CONTROL_INTERROGATE)
    return fail(ERROR_INVALID_SERVICE_CONTROL);
  ServiceState& state = table().states[service->name];
  std::memset(lpServiceStatus, 0, sizeof *lpServiceStatus);
  lpServiceStatus->dwServiceType = dword(*key, "Type", 0);
  // The status is already filled in at this point, so the caller of a failed control still reads
  // the service type and SERVICE_STOPPED.
  if (!state.running) {
    lpServiceStatus->dwCurrentState = SERVICE_STOPPED;
    return fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  // Stopping does not remove a marked service, since this handle still counts; CloseServiceHandle
  // does that. An interrogate leaves the flag alone.
  if (dwControl == SERVICE_CONTROL_STOP) state.running = false;
  lpServiceStatus->dwCurrentState = state.running ? SERVICE_RUNNING : SERVICE_STOPPED;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* QueryServiceStatus (advapi32) */
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  ScObject* service = objectOf(hService, kServiceMagic);
  if (!service) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  auto key = serviceKey(service->name);
  if (!key) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  std::memset(lpServiceStatus, 0, sizeof *lpServiceStatus);
  lpServiceStatus->dwServiceType = dword(*key, "Type", 0);
  // A stopped service is a normal answer here, whereas ControlService fails for it with
  // ERROR_SERVICE_NOT_ACTIVE.
  lpServiceStatus->dwCurrentState = table().states[service->name].running ? SERVICE_RUNNING : SERVICE_STOPPED;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* GetServiceDisplayNameA (advapi32) */
BOOL WINAPI GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName,
                                   LPDWORD lpcchBuffer) {
  if (!objectOf(hSCManager, kManagerMagic)) return fail(ERROR_INVALID_HANDLE);
  if (!lpcchBuffer) return fail(ERROR_INVALID_PARAMETER);
  if (!validName(lpServiceName)) return fail(ERROR_INVALID_NAME);
  auto key = serviceKey(lpServiceName);
  if (!key) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  std::string name = text(*key, "DisplayName");
  if (name.empty()) name = key->name();
  // The caller's size must be read before it is overwritten with the length. That length leaves
  // out the terminator: a name of 5 characters reports 5 but needs room for 6, so a room of 5
  // fails.
  const DWORD room = *lpcchBuffer;
  *lpcchBuffer = static_cast<DWORD>(name.size());
  if (!lpDisplayName || room <= name.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(lpDisplayName, name.c_str(), name.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* CloseServiceHandle (advapi32) */
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  auto* o = reinterpret_cast<ScObject*>(hSCObject);
  if (!hSCObject || !table().live.count(o)) return fail(ERROR_INVALID_HANDLE);
  table().live.erase(o);
  // The name is copied before the object is freed, because the count and reapIfDone need it
  // afterwards.
  const std::string name = o->name;
  const bool service = o->magic == kServiceMagic;
  delete o;
  if (service) {
    // The count drops first, as reapIfDone does nothing while a handle is left.
    --table().states[name].handles;
    reapIfDone(name);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
