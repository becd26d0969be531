// The machine's device inventory, as SetupAPI reads it: the device
// instances the registry records under the OS family's Enum key, and the
// devices present now (the PnP manager's device nodes, and the devices the
// platform's class drivers keep outside the PnP tree, disks and volumes,
// which say so here). Internal to the stand-ins.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32::devices {

// "SYSTEM\CurrentControlSet\Enum" on the NT family, "Enum" on Windows 95,
// 98 and Me (under HKEY_LOCAL_MACHINE).
std::string enumKeyPath();

// A class driver's device ("USBSTOR\DISK&VEN_...\7&1A2B3C4D&0&0") is present
// from setPresent(path, true) to setPresent(path, false).
void setPresent(const std::string& instancePath, bool present);

struct Device {
  std::string instancePath;  // "<enumerator>\<device>\<instance>"
  bool present = false;
  // The properties as the registry records them (REG_SZ data without the
  // terminator; id lists one entry each).
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
  std::string description;
  std::string classGuid;  // "{4D36E967-E325-11CE-BFC1-08002BE10318}", "" when unknown
  std::string className;
  std::string driver;
  std::string manufacturer;
  std::string friendlyName;
  std::string service;
  std::string location;
};

// Every device the machine knows, present or not, in the order of the
// registry's Enum tree, then present devices that have no record there.
std::vector<Device> inventory();

}  // namespace win32::devices
