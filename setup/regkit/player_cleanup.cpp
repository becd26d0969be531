// The clean-up of this player: its devices, their enumeration and class
// keys, its volumes, and the shell extension's and programs' registry entries.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "setup/regkit/regkit.h"
#include "setup/regkit/regkit_internal.h"
#include "utilities/common/platform_tests.h"

namespace {

constexpr GUID kUsbClassGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kScsiAdapterClassGuid = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kDiskDriveClassGuid = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kVolumeClassGuid = {0x71A27CDD, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

constexpr const char* kPlayerShellExtClsid = "{561c0287-15b7-4bd6-8f97-7b1d1f6a34a4}";
constexpr const char* kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths";
constexpr const char* kEnumNameText = "RQM";
constexpr const char* kDiskIdPrefix = "TAMRRQM_";
// Both product numbers are the player's; the clean-up runs over each of them for devices and again
// for keys.
constexpr const char* kUsbIds[] = {"VID_0C5D&PID_E701", "VID_0C5D&PID_E700"};
constexpr DWORD kFirstIdBuffer = 1024;

// Indexed by the device type's number, so the order must follow the DEVICETYPE values, with
// DEVICETYPE_MP3_USB as the last.
const char* const kDeviceTypeNames[] = {"DEVICETYPE_USB",    "DEVICETYPE_SCSI",   "DEVICETYPE_DISK",
                                        "DEVICETYPE_USBSTOR", "DEVICETYPE_USBMSC", "DEVICETYPE_VOLUME",
                                        "DEVICETYPE_MP3_USB"};

// Joins vendor and padded model into the start of the disk's SCSI name, "TAMRRQM_RQM" followed by
// the padding.
std::string DiskIdPrefix() {
  char padded[12];
  PadWithUnderscores(padded, kEnumNameText);
  return std::string(kDiskIdPrefix) + padded;
}

// The NT family keeps the device tree below the current control set, the others directly below
// HKEY_LOCAL_MACHINE.
std::string EnumRoot() { return IsWindowsNT() ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum"; }

// The device set of a type; INVALID_HANDLE_VALUE when the type has none here.
HDEVINFO DeviceSetOf(LONG type) {
  const bool nt = IsWindowsNT();
  const bool me = IsWindowsMe();
  switch (type) {
    case DEVICETYPE_USB:
      // The player is looked for in the general USB class on the NT family and Windows Me, and in
      // its own class on Windows 95 and 98.
      return SetupDiGetClassDevsA(nt || me ? &kUsbClassGuid : &kPlayerClassGuid, "USB", nullptr, 0);
    case DEVICETYPE_SCSI: return SetupDiGetClassDevsA(&kScsiAdapterClassGuid, nullptr, nullptr, 0);
    case DEVICETYPE_DISK: return SetupDiGetClassDevsA(&kDiskDriveClassGuid, "SCSI", nullptr, 0);
    case DEVICETYPE_USBSTOR:
      if (nt) return SetupDiGetClassDevsA(&kDiskDriveClassGuid, "USBSTOR", nullptr, 0);
      if (me) {
        DebugTrace("Windows Me\n");
        // No class is given here, so the flag for all classes is required and the enumerator name
        // alone limits the set.
        return SetupDiGetClassDevsA(nullptr, "USBSTOR", nullptr, DIGCF_ALLCLASSES);
      }
      return INVALID_HANDLE_VALUE;
    case DEVICETYPE_USBMSC: return SetupDiGetClassDevsA(&kUsbMscClassGuid, "USB", nullptr, 0);
    case DEVICETYPE_VOLUME: return SetupDiGetClassDevsA(&kVolumeClassGuid, "STORAGE", nullptr, 0);
    case DEVICETYPE_MP3_USB: return SetupDiGetClassDevsA(&kPlayerClassGuid, "USB", nullptr, 0);
    default: return INVALID_HANDLE_VALUE;
  }
}

std::optional<std::string> DeviceText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, DWORD size) {
  std::vector<BYTE> buffer(size, 0);
  // One byte less than the buffer is offered, so the last byte stays zero and the text ends even
  // if the stored value lacks its terminator.
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, buffer.data(), size - 1, nullptr))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Removes the device and its class instance key.
void RemoveFoundDevice(HDEVINFO set, SP_DEVINFO_DATA& device) {
  // Both texts must be read before the removal, because they are properties of the device that
  // goes. The driver value is needed afterwards to find the class instance key.
  const auto driver = DeviceText(set, device, SPDRP_DRIVER, 64);
  const auto location = DeviceText(set, device, SPDRP_LOCATION_INFORMATION, 256);
  DebugTrace("Location Info:%s\n", location.value_or("").c_str());
  DebugTrace(SetupDiCallClassInstaller(DIF_REMOVE, set, &device) ? "Removed\n"
                                                                  : "SetupDiCallClassInstaller(DIF_REMOVE) failed\n");
  // Only a class instance may be deleted here, never the class itself.
  if (!driver || !IsClassInstanceName(*driver)) return;
  // The driver value has the form of a class and an instance below it, such as "{...}\0003", so it
  // can be appended to the class root directly.
  const std::string classKey = std::string(IsWindowsNT() ? "System\\CurrentControlSet\\Control\\Class\\"
                                                         : "System\\CurrentControlSet\\Services\\Class\\") +
                               *driver;
  DebugTrace("Deleting:%s\n", classKey.c_str());
  DebugTrace(RegDeleteKeyA(HKEY_LOCAL_MACHINE, classKey.c_str()) == ERROR_SUCCESS ? "Deleted\n" : "Delete failed\n");
}

}  // namespace

/* RemoveDeviceForDeviceType (Regkit): 1 when the walk ran through the whole device set */
LONG WINAPI RemoveDeviceForDeviceType(LPCSTR hardwareIdPrefix, LONG deviceType) {
  if (!hardwareIdPrefix) return 0;
  DebugTrace("Trying to remove: %s\n", hardwareIdPrefix);
  if (deviceType >= 0 && deviceType <= DEVICETYPE_MP3_USB) DebugTrace("DeviceType: %s\n", kDeviceTypeNames[deviceType]);
  // Windows 95 and 98 have nothing to remove for this type, which counts as a completed walk.
  if (deviceType == DEVICETYPE_USBMSC && !IsWindowsNT() && !IsWindowsMe()) return 1;
  HDEVINFO set = DeviceSetOf(deviceType);
  if (set == INVALID_HANDLE_VALUE) {
    DebugTrace("GetClassDevs failed\n");
    return 0;
  }
  std::vector<BYTE> buffer(kFirstIdBuffer, 0);
  SP_DEVINFO_DATA device{};
  // SetupDiEnumDeviceInfo checks this size and fails if it is not set.
  device.cbSize = sizeof device;
  DWORD index = 0;
  bool walking = true;
  // The walking flag is tested first, so after an error no further device is asked for.
  for (; walking && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    DWORD required = 0;
    bool haveIds = false;
    // Repeats the query for the same device until the ids fit. Each retry needs a strictly larger
    // buffer below kIdBufferLimit, so the loop cannot run forever.
    while (walking && !haveIds) {
      if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &required)) {
        haveIds = true;
      } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        if (required <= buffer.size()) DebugTrace("This thing is hosed\n");
        const DWORD grown = required + kIdBufferSlack;
        // The second test stops the walk when the system asks for no more room than there already
        // was, since another try would fail in the same way.
        if (grown >= kIdBufferLimit || grown <= buffer.size()) {
          walking = false;
        } else {
          DebugTrace("SetupDiGetDeviceRegistryProperty failed - allocating %u bytes\n", static_cast<unsigned>(grown));
          buffer.assign(grown, 0);
        }
      } else if (GetLastError() == ERROR_INVALID_DATA) {
        // This error means that the device has no hardware ids. It is passed over and the walk
        // goes on, unlike the other errors, which end it.
        break;
      } else {
        DebugTrace("GetDeviceRegistryProperty failed\n");
        walking = false;
      }
    }
    if (!haveIds) continue;
    // The ids, only within what the system gave.
    std::string id;
    // The buffer holds several ids, each closed by a zero, with an empty one at the end. The bytes
    // "A", 0, "B", 0, 0 compare "A" and then "B", and stop at the last zero. Reading one step past
    // the data as zero closes an id that came without its terminator.
    for (DWORD i = 0; i <= required && i < buffer.size(); ++i) {
      const char c = i < required ? static_cast<char>(buffer[i]) : '\0';
      if (c) {
        id += c;
        continue;
      }
      if (id.empty()) break;
      DebugTrace("Compare device ID: %s\n", id.c_str());
      if (StartsWithNoCase(id, hardwareIdPrefix)) {
        DebugTrace("Found\n");
        RemoveFoundDevice(set, device);
        // One match is enough; comparing the device's other ids could remove it a second time.
        break;
      }
      id.clear();
    }
  }
  // The last error must be read before any other call, as it tells whether the enumeration reached
  // its end or failed. A walk that was broken off gives false without looking at it.
  const bool ranOut = walking && GetLastError() == ERROR_NO_MORE_ITEMS;
  if (walking && !ranOut) DebugTrace("EnumDeviceInfo failed");
  SetupDiDestroyDeviceInfoList(set);
  return ranOut ? 1 : 0;
}

/* RemoveDeviceRegEntries (Regkit): Windows 95, 98 and NT 4.0 only */
LONG WINAPI RemoveDeviceRegEntries() {
  if (!IsOsVersion4x()) return 0;
  RemoveDevicesByEnumerator("SCSI", DiskIdPrefix().c_str(), nullptr);

  char enumName[8];
  MakeEnumName(enumName, kEnumNameText);
  char adapterId[64];
  // Gives "RQM\VEN_0C5D&DEV_E701", the identifier of the player's adapter under its own
  // enumerator.
  std::snprintf(adapterId, sizeof adapterId, "%s\\VEN_%s&DEV_%s", kEnumNameText, "0C5D", "E701");
  RemoveDevicesByEnumerator(enumName, adapterId, nullptr);

  // The devices are removed through the system first; the keys that are left in the USB branch are
  // cleared in the loop after it.
  for (const char* usbId : kUsbIds)
    RemoveDevicesByEnumerator("USB", (std::string("USB\\") + usbId).c_str(), kPlayerClassGuidText);
  const std::string usbKey = EnumRoot() + "\\USB";
  for (const char* usbId : kUsbIds) EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, usbKey.c_str(), usbId, kPlayerClassGuidText);

  const std::string modelKey = EnumRoot() + "\\" + kEnumNameText;
  DebugTrace("Deleting model: %s\n", modelKey.c_str());
  // On the NT family this fails while the key still has subkeys, so it can work only after the
  // devices below it are gone. A failure is traced and does not change the result.
  const LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, modelKey.c_str());
  if (status != ERROR_SUCCESS) DebugTrace("error deleting key - %lx\n", static_cast<unsigned long>(status));
  return 0;
}

/* RemoveVolumeRegEntries (Regkit): the instances of the first matching mass-storage device */
LONG WINAPI RemoveVolumeRegEntries() {
  char pattern[64];
  // Gives "Disk&Ven_TAMRRQM_&Prod_RQM&Rev". The revision is left open, so each firmware revision
  // matches.
  std::snprintf(pattern, sizeof pattern, "Disk&Ven_%s&Prod_%s&Rev", kDiskIdPrefix, kEnumNameText);
  DebugTrace("\nDeleting Volume registry entries\n%s\n", pattern);
  HKEY usbstor = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR", 0, KEY_ALL_ACCESS, &usbstor) !=
      ERROR_SUCCESS)
    return 0;
  char name[256];
  DWORD length = sizeof name;
  HKEY device = nullptr;
  // The length is both input and output: the call overwrites it with the length of the name found,
  // so it is reset to the full size for each round. The loop ends once a matching key is open.
  for (DWORD i = 0; !device && RegEnumKeyExA(usbstor, i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                                   ERROR_SUCCESS;
       ++i, length = sizeof name)
    if (StartsWithNoCase(name, pattern) && RegOpenKeyExA(usbstor, name, 0, KEY_ALL_ACCESS, &device) != ERROR_SUCCESS)
      device = nullptr;
  if (device) {
    const std::string media = "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\RemovableMedia";
    length = sizeof name;
    // The deletes in this loop touch other branches of the registry, not the key being enumerated,
    // so the index stays valid.
    for (DWORD i = 0; RegEnumKeyExA(device, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, length = sizeof name) {
      DebugTrace("Querying device instance\n");
      HKEY instance = nullptr;
      if (RegOpenKeyExA(device, name, 0, KEY_QUERY_VALUE, &instance) != ERROR_SUCCESS) continue;
      const auto parentIdPrefix = ReadRegText(instance, "ParentIdPrefix", 32);
      RegCloseKey(instance);
      if (!parentIdPrefix || !IsSingleKeyName(*parentIdPrefix)) continue;
      DebugTrace("ParentIdPrefix: %s\n", parentIdPrefix->c_str());
      // The volume's key is named after the prefix stored with the disk: a prefix "7&1a2b3c&0"
      // leads to "7&1a2b3c&0&RM".
      const std::string mediaName = *parentIdPrefix + "&RM";
      const std::string mediaKey = media + "\\" + mediaName;
      HKEY mediaHandle = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, mediaKey.c_str(), 0, KEY_ALL_ACCESS, &mediaHandle) != ERROR_SUCCESS)
        continue;
      DebugTrace("Querying driver class instance\n");
      const auto driver = ReadRegText(mediaHandle, "Driver", 64);
      DebugTrace("Driver instance:%s\n", driver.value_or("").c_str());
      // The value must name an instance below a class. Anything else could make the delete reach a
      // whole class, so the volume is left as it is.
      if (!driver || !IsClassInstanceName(*driver)) {
        RegCloseKey(mediaHandle);
        continue;
      }
      DebugTrace("Deleting:%s\n", driver->c_str());
      DeleteRegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", *driver);
      DebugTrace("Deleting:%s\n", mediaKey.c_str());
      // These two subkeys go first, and the handle is closed before the volume's own key is
      // deleted through its parent.
      RegDeleteKeyA(mediaHandle, "Control");
      RegDeleteKeyA(mediaHandle, "LogConf");
      RegCloseKey(mediaHandle);
      DeleteRegKey(HKEY_LOCAL_MACHINE, media, mediaName);
    }
    RegCloseKey(device);
  }
  RegCloseKey(usbstor);
  DebugTrace("Key closed.  Returning\n");
  return 0;
}

/* RemovePlayerRemnants (Regkit) */
LONG WINAPI RemovePlayerRemnants() {
  DebugTrace("Searching for player remnants\n");
  // The shell extension is taken out in three places: the approved list, its class registration
  // and the menu handler.
  DeleteRegValue(HKEY_LOCAL_MACHINE, kApprovedKey, kPlayerShellExtClsid);
  // The class's own key under HKEY_LOCAL_MACHINE is the one below "CLSID".
  RemoveShellExtRegistration(kPlayerShellExtClsid, "SOFTWARE\\Classes\\CLSID");
  ClearMenuHandler(kPlayerShellExtClsid);
  RemoveMenuOrderEntries("Tamrick RQM Player");
  for (const char* program : {"Vqmp3Format.exe", "Vqmp3Update.exe", "VqUsbMscFormat.exe", "VqUsbMscUpdate.exe"})
    DeleteRegKey(HKEY_LOCAL_MACHINE, kAppPathsKey, program);
  DeleteRegKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", kUsbMscClassGuidText);

  if (IsOsVersion4x()) {
    const std::string classRoot = "SYSTEM\\CurrentControlSet\\Services\\Class";
    const std::string adapters = classRoot + "\\SCSIAdapter";
    HKEY adapterKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, adapters.c_str(), 0, KEY_ALL_ACCESS, &adapterKey) == ERROR_SUCCESS) {
      // The names are collected first and deleted afterwards, because deleting during the
      // enumeration would shift the indexes and skip entries.
      std::vector<std::string> ours;
      char name[256];
      DWORD length = sizeof name;
      for (DWORD i = 0; RegEnumKeyExA(adapterKey, i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                        ERROR_SUCCESS;
           ++i, length = sizeof name) {
        const auto portDriver = ReadRegText(HKEY_LOCAL_MACHINE, adapters + "\\" + name, "PortDriver", 16);
        // The comparison covers only the start of the driver's name, so its ending does not
        // matter. Instances without a port driver value are not touched.
        if (portDriver && StartsWithNoCase(*portDriver, "TAMRRQMs")) ours.push_back(name);
      }
      for (const std::string& instance : ours) RegDeleteKeyA(adapterKey, instance.c_str());
      RegCloseKey(adapterKey);
    }
    // Read while the class key still exists, since the key is deleted below and its name value
    // leads to the second key.
    const auto className = ReadRegText(HKEY_LOCAL_MACHINE, classRoot + "\\" + kPlayerClassGuidText, "Class", 32);
    // The opening only tests that the class key exists; the handle is closed at once so that it is
    // not held during the delete.
    if (HKEY probe = nullptr;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (classRoot + "\\" + kPlayerClassGuidText).c_str(), 0, KEY_READ, &probe) ==
        ERROR_SUCCESS) {
      RegCloseKey(probe);
      // An empty or compound class name would name the class tree itself.
      const bool named = className && IsSingleKeyName(*className);
      if (named) {
        const std::string nameKey = classRoot + "\\" + *className;
        if (auto infPath = ReadRegText(HKEY_LOCAL_MACHINE, nameKey, "InfPath", 32)) {
          DebugTrace("\t\tTunedrv OEM Name: %s\n", infPath->c_str());
        } else {
          // Tries the fixed instance names "0000" to "0029". Names that do not exist change
          // nothing, as the results are not looked at.
          for (int i = 0; i < 30; ++i) {
            char instance[8];
            std::snprintf(instance, sizeof instance, "%04d", i);
            DeleteRegKey(HKEY_LOCAL_MACHINE, nameKey, instance);
          }
        }
      }
      DeleteRegKey(HKEY_LOCAL_MACHINE, classRoot, kPlayerClassGuidText);
      // The class has two keys on these systems, one under its identifier and one under its name,
      // and both go. The instances were handled first because they lie under the named key.
      if (named) DeleteRegKey(HKEY_LOCAL_MACHINE, classRoot, *className);
    }
  }
  // Has the changes written to disk now instead of at some later time.
  RegFlushKey(HKEY_LOCAL_MACHINE);
  DebugTrace("Completed remnant search\n");
  // Says only that the search ran to its end; the results of the single deletes are not part of
  // it.
  return 1;
}
