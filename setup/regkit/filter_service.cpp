// CheckServiceName, InstallFilter and RemoveFilter: the filter driver's
// service and the service names of earlier installations.
#include <cstring>
#include <string>

#include "setup/regkit/regkit.h"
#include "setup/regkit/regkit_internal.h"
#include "utilities/common/platform_tests.h"

namespace {

// The sizes count the terminating zero: a service name of 23 characters fits and one of 24 is
// refused, and a driver path may have at most 259.
constexpr std::size_t kServiceNameSize = 24;
constexpr std::size_t kDriverPathSize = 260;
constexpr DWORD kMessageSize = 260;
constexpr LONG kErrorFilenameExcedRange = 206;
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kClassKey9x = "System\\CurrentControlSet\\Services\\Class";

// Null is ruled out before the first character is read. Null, empty and overlong names all give
// false.
bool FitsServiceName(LPCSTR name) { return name && *name && std::strlen(name) < kServiceNameSize; }

void TraceSystemText(DWORD error) {
  char text[kMessageSize] = {};
  // No arguments are passed for insert marks such as %1, so the flag must tell the system to leave
  // them as they are. A code without a system text prints nothing.
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, kMessageSize, nullptr))
    DebugTrace("%s", text);
}

// Gives 1 when a service of this name was found but could not be opened or deleted. The result is
// 0 when the lookup finds none, when the delete worked, and also when the service manager could
// not be opened.
LONG CheckServiceNameNt(LPCSTR name) {
  DebugTrace("\nOpening Service Manager");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  if (!manager) {
    DebugTrace("\nFailed to open Service Manager\n");
    return 0;
  }
  DebugTrace("\nChecking for existing service");
  char displayName[128] = {};
  DWORD size = sizeof displayName;
  if (!GetServiceDisplayNameA(manager, name, displayName, &size)) {
    DebugTrace("\nService not found\n");
    CloseServiceHandle(manager);
    return 0;
  }
  DebugTrace("\nExisting service name found\n");
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (!service) {
    DebugTrace("\nFailed to open a handle to the service");
    CloseServiceHandle(manager);
    return 1;
  }
  DebugTrace("\nOpened service handle OK; stopping service");
  SERVICE_STATUS status{};
  // A failed stop does not end the work, since the service may simply not be running; only the
  // delete decides the result.
  DebugTrace(ControlService(service, SERVICE_CONTROL_STOP, &status) ? "\nService stopped" : "\nFailed to stop service");
  const bool deleted = DeleteService(service);
  DebugTrace(deleted ? "\nService deleted\n" : "\nFailed to delete service\n");
  // DeleteService only marks the service. The system drops it once it has stopped and its last
  // handle is closed, so this close is part of the removal.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted ? 0 : 1;
}

// Windows 95, 98 and Me keep the USBMSC class, not a service.
LONG CheckServiceName9x() {
  DebugTrace("\nChecking for service\n");
  const std::string classKey = std::string(kClassKey9x) + "\\" + kUsbMscClassGuidText;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  DebugTrace("Service class found\n");
  // Read before the delete below, because the name is stored in the very key that goes and is
  // needed to find the second key.
  const auto className = ReadRegText(key, "Class", 128);
  RegCloseKey(key);
  if (DeleteRegKey(HKEY_LOCAL_MACHINE, kClassKey9x, kUsbMscClassGuidText) == ERROR_SUCCESS)
    DebugTrace("Service class deleted\n");
  // An empty or compound name would name the class tree itself or a key
  // elsewhere in it.
  if (className && IsSingleKeyName(*className) &&
      DeleteRegKey(HKEY_LOCAL_MACHINE, kClassKey9x, *className) == ERROR_SUCCESS)
    DebugTrace("Service deleted\n");
  // Says that the class key was found, whether or not the deletes worked; 0 stands for a key that
  // could not be opened.
  return 1;
}

}  // namespace

/* CheckServiceName (Regkit) */
LONG WINAPI CheckServiceName(LPCSTR serviceName) {
  if (!IsWindowsNT()) return CheckServiceName9x();
  // A name that does not fit is not checked, and not reported as gone.
  if (!FitsServiceName(serviceName)) return 1;
  return CheckServiceNameNt(serviceName);
}

/* InstallFilter (Regkit): a failure once the service exists removes it and reports the error */
LONG WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath) {
  DebugTrace("\nVqfilter.sys Simple Installation Aid\n");
  if (!FitsServiceName(serviceName)) return ERROR_INVALID_NAME;
  if (!driverPath || std::strlen(driverPath) >= kDriverPathSize) return kErrorFilenameExcedRange;

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    // Saved at once, because the trace call that follows may change the thread's last error.
    const DWORD error = GetLastError();
    DebugTrace("The Service Control Manager could not be opened.\n");
    TraceSystemText(error);
    return static_cast<LONG>(error);
  }
  // The service name serves as the display name too. Boot start places the driver among those
  // loaded at the start of the system, in the load order group "filter".
  SC_HANDLE service = CreateServiceA(manager, serviceName, serviceName, SERVICE_ALL_ACCESS,
                                     SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                     driverPath, "filter", nullptr, nullptr, nullptr, nullptr);
  // A service that exists already is opened and goes through the remaining steps like a new one.
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS)
    service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
  if (!service) {
    const DWORD error = GetLastError();
    DebugTrace("Vqfilter could not be installed.\n");
    TraceSystemText(error);
    CloseServiceHandle(manager);
    return static_cast<LONG>(error);
  }

  // Shared by the failure branches below: it deletes the service, closes both handles and passes
  // the error through, so a branch is one return. It must not be called after the handles are
  // closed at the end.
  auto undo = [&](DWORD error) {
    (void)DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return static_cast<LONG>(error);
  };
  // Without "ImagePath" the system loads the driver from its default place.
  HKEY key = nullptr;
  // The service manager keeps each service under a key of its own name, so this key exists only
  // after the service was created or found above.
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kServicesKey) + serviceName).c_str(), 0,
                              KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) {
    DebugTrace("Key could not be opened for driver.\n");
    return undo(static_cast<DWORD>(status));
  }
  status = RegDeleteValueA(key, "ImagePath");
  RegCloseKey(key);
  // Already without one is what this step wants.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    DebugTrace("Could not delete ImagePath key\n");
    return undo(static_cast<DWORD>(status));
  }
  // A filter that runs already is installed.
  if (!StartServiceA(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    // Passed to undo by value, since the calls made there may set another last error.
    const DWORD error = GetLastError();
    DebugTrace("Vqfilter could not be started.\n");
    TraceSystemText(error);
    return undo(error);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  DebugTrace("Driver successfully installed.\n\n");
  DebugTrace("For the driver to take effect, the system must now be restarted.\n");
  DebugTrace("Please restart the system after closing all applications and saving all data\n");
  return 0;
}

/* RemoveFilter (Regkit) */
LONG WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR) {
  DebugTrace("\nVqfilter.sys Simple Installation Aid\n");
  if (!FitsServiceName(serviceName)) return ERROR_INVALID_NAME;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    const DWORD error = GetLastError();
    DebugTrace("The Service Control Manager could not be opened.\n");
    TraceSystemText(error);
    return static_cast<LONG>(error);
  }
  SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
  // This has a meaning only when the open failed. With a service in hand the value is left over
  // from earlier calls, and the result of the delete replaces it.
  DWORD error = GetLastError();
  if (service) {
    // A failed delete is reported, not taken for a removal.
    error = DeleteService(service) ? ERROR_SUCCESS : GetLastError();
    CloseServiceHandle(service);
  }
  if (error != ERROR_SUCCESS) TraceSystemText(error);
  CloseServiceHandle(manager);
  return static_cast<LONG>(error);
}
