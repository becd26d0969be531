// The removal routines that both clean-ups use: devices through SetupAPI by
// enumerator and hardware-id prefix, and registry trees depth first.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "setup/regkit/regkit_internal.h"
#include "utilities/common/platform_tests.h"

namespace {

// RemoveDevicesByEnumerator starts with this size and enlarges the buffer when the system asks for
// more.
constexpr DWORD kFirstIdBuffer = 512;

// The texts of a REG_MULTI_SZ, read only within the bytes the system gave.
std::vector<std::string> IdList(const std::vector<BYTE>& buffer, DWORD size) {
  // Each zero byte closes one text and an empty text closes the list: the bytes A, 0, B, 0, 0 give
  // "A" and "B".
  std::vector<std::string> ids;
  std::string id;
  for (DWORD i = 0; i < size && i < buffer.size(); ++i) {
    if (buffer[i]) {
      id += static_cast<char>(buffer[i]);
      continue;
    }
    if (id.empty()) break;
    ids.push_back(id);
    id.clear();
  }
  // Data that stops without its closing zero still yields the last text.
  if (!id.empty()) ids.push_back(id);
  return ids;
}

std::optional<std::string> DeviceText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, DWORD size) {
  std::vector<BYTE> buffer(size, 0);
  // One byte less than the buffer is offered, so the last byte stays zero and the string built
  // below ends inside the buffer even when the data has no terminator.
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, buffer.data(), size - 1, nullptr))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Deletes every subkey of `key` with its own subkeys first; stops at the
// first that cannot go.
void DestroySubkeys(HKEY key) {
  // A registry key name has at most 255 characters, so any name fits with its terminator.
  char name[256];
  for (;;) {
    DWORD length = sizeof name;
    // Index 0 is asked for every time, because each deletion moves the next subkey to the front. A
    // rising index would skip subkeys.
    if (RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
    DebugTrace("Deleting %s\n", name);
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS) {
      DestroySubkeys(sub);
      RegCloseKey(sub);
    }
    const LONG status = RegDeleteKeyA(key, name);
    if (status != ERROR_SUCCESS) {
      DebugTrace("status: %lx\n", static_cast<unsigned long>(status));
      // Going on would meet the same subkey at index 0 again and never end.
      return;
    }
  }
}

}  // namespace

void PadWithUnderscores(char* destination, const char* text) {
  // Longer texts are cut after 11 characters, so the destination needs 12 bytes whatever the text.
  std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < 11; ++i) destination[i] = i < length ? text[i] : '_';
  destination[11] = '\0';
}

char* MakeEnumName(char* destination, const char* text) {
  std::size_t i = 0;
  // The length does not change, so the destination needs the text's length plus one: "Rqm 2b"
  // becomes "RQM_2B".
  for (; text[i]; ++i)
    destination[i] = text[i] == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  destination[i] = '\0';
  return destination;
}

void RemoveDevicesByEnumerator(const char* enumerator, const char* prefix, const char* classText) {
  DebugTrace("\nSearching for: %s \\ %s\n", enumerator, prefix);
  // Without DIGCF_PRESENT the set also holds devices that are registered but not connected now, so
  // those are removed as well.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) {
    DebugTrace("\nGetClassDevs failed\n");
    return;
  }
  // Only the start is compared, so "USBSTOR" counts as USB too and gets the class check below.
  const bool usb = StartsWithNoCase(enumerator, "USB");
  const bool scsi9x = StartsWithNoCase(enumerator, "SCSI") && !IsWindowsNT();
  std::vector<BYTE> buffer(kFirstIdBuffer, 0);
  SP_DEVINFO_DATA device{};
  // SetupDiEnumDeviceInfo fails unless the size is filled in beforehand.
  device.cbSize = sizeof device;
  bool walking = true;
  for (DWORD index = 0; walking && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    DebugTrace("Getting h/w IDs\n");
    DebugTrace("buffersize = %u\n", static_cast<unsigned>(buffer.size()));
    DWORD required = 0;
    bool haveIds = false;
    // Asks again after each enlargement. The larger buffer is kept for the devices that follow,
    // while clearing "walking" gives up the whole search and not just this device.
    while (walking && !haveIds) {
      if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &required)) {
        haveIds = true;
      } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        DebugTrace("SetupDiGetDeviceRegistryProperty failed - allocating %u bytes\n", static_cast<unsigned>(required));
        const DWORD grown = required + kIdBufferSlack;
        // If 600 bytes are required, the buffer grows to 664. A requirement of 5056 gives 5120,
        // which reaches the limit and ends the walk. A size that does not grow ends it too, since
        // the same call would fail again without end.
        if (grown >= kIdBufferLimit || grown <= buffer.size()) walking = false;
        else buffer.assign(grown, 0);
      } else if (GetLastError() == ERROR_INVALID_DATA) {
        DebugTrace("SetupDiGetDeviceRegistryProperty failed with invalid data\n");
        // Leaves only the inner loop: this device is passed over without ids and the walk goes on.
        break;
      } else {
        DebugTrace("GetDeviceRegistryProperty failed\n");
        walking = false;
      }
    }
    if (haveIds) {
      for (const std::string& id : IdList(buffer, required)) {
        DebugTrace("\nComparing ID: %s", id.c_str());
        if (!StartsWithNoCase(id, prefix)) continue;
        if (usb && classText) {
          auto classGuid = DeviceText(set, device, SPDRP_CLASSGUID, 64);
          if (!classGuid || !EqualNoCase(*classGuid, classText)) {
            DebugTrace("Mismatched\n");
            // The class belongs to the device, not to one id, so its other ids would fail the same
            // check.
            break;
          }
          DebugTrace("Matched\n");
        }
        DebugTrace("\nRemoving: %s", id.c_str());
        if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) {
          DebugTrace("CallClassInstaller failed\n");
          // The next matching id of this device, if there is one, tries the removal again.
          continue;
        }
        DebugTrace("Removed\n");
        if (scsi9x) {
          // Enumerator "SCSI" and id "RQM_1" give "Enum\SCSI\RQM_1". RegDeleteKeyA takes the whole
          // tree below it, as this branch runs only outside the NT family.
          const std::string key = std::string("Enum\\") + enumerator + "\\" + id;
          if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str()) == ERROR_SUCCESS) DebugTrace("DeleteKey OK\n");
          else DebugTrace("delete key failed %s\n", key.c_str());
        }
      }
    }
    DebugTrace("On to the next\n");
  }
  DebugTrace("\nDone\n");
  SetupDiDestroyDeviceInfoList(set);
}

// Deletes one key with its tree. Given a class text, it does so only if a direct subkey has that
// ClassGUID, and one match is enough for the entire key. A missing key, a mismatch and a failed
// deletion all return 0, so a failure shows only in the trace.
LONG EnumAndDestroyKeys(HKEY root, const char* parent, const char* keyName, const char* classText) {
  DebugTrace("EnumAndDestroyKeys\n");
  const std::string path = std::string(parent) + "\\" + keyName;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  DebugTrace("Found: %s\n", path.c_str());
  if (classText) {
    bool matched = false;
    char name[256];
    DWORD length = sizeof name;
    // RegEnumKeyExA overwrites the length with that of the name it found. It is set back for each
    // round, or a longer name after a short one would not fit and would end the search.
    for (DWORD i = 0; !matched && RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                                     ERROR_SUCCESS;
         ++i, length = sizeof name) {
      HKEY instance = nullptr;
      if (RegOpenKeyExA(key, name, 0, KEY_QUERY_VALUE, &instance) != ERROR_SUCCESS) continue;
      // A GUID in braces has 38 characters, so 80 bytes leave ample room.
      auto classGuid = ReadRegText(instance, "ClassGUID", 80);
      matched = classGuid && EqualNoCase(*classGuid, classText);
      RegCloseKey(instance);
    }
    if (!matched) {
      RegCloseKey(key);
      return 0;
    }
  }
  DestroySubkeys(key);
  RegCloseKey(key);
  DebugTrace("Deleting: %s\n", path.c_str());
  // DestroySubkeys empties the key but leaves the key itself, which has to be deleted through its
  // parent.
  const LONG status = DeleteRegKey(root, parent, keyName);
  if (status != ERROR_SUCCESS) DebugTrace("\nError deleting key: %lx\n", static_cast<unsigned long>(status));
  return 0;
}

void EnumAndDestroySCSIKeys(const char* prefix) {
  DebugTrace("EnumAndDestroySCSIKeys: %s\n", prefix);
  // Where this family keeps its Enum tree (NT 4.0 included).
  const char* scsiKey = IsWindowsNT() ? "SYSTEM\\CurrentControlSet\\Enum\\SCSI" : "Enum\\SCSI";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, scsiKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // Names first, so that no deletion shifts one past the walk.
  std::vector<std::string> matching;
  char name[128];
  DWORD length = sizeof name;
  for (DWORD i = 0; RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
       ++i, length = sizeof name)
    if (StartsWithNoCase(name, prefix)) matching.push_back(name);
  RegCloseKey(key);
  for (const std::string& match : matching) {
    DebugTrace("\nEnumAndDestory SCSI key: %s", match.c_str());
    // The null class text skips the ClassGUID check, so the name prefix alone decides what goes.
    EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, scsiKey, match.c_str(), nullptr);
  }
}

void RemoveShellExtRegistration(const char* clsidText, const char* classesCopyParent) {
  const std::string hkcrKey = std::string("CLSID\\") + clsidText;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, hkcrKey.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    // The subkey goes first, because the NT family refuses to delete a class key that still has
    // one.
    RegDeleteKeyA(key, "InProcServer32");
    RegCloseKey(key);
    DeleteRegKey(HKEY_CLASSES_ROOT, "CLSID", clsidText);
  }
  const std::string hklmKey = std::string(classesCopyParent) + "\\" + clsidText;
  // If both paths lead to the same key, the first half has already removed it and this open just
  // fails.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, hklmKey.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteKeyA(key, "InProcServer32");
    RegCloseKey(key);
    DeleteRegKey(HKEY_LOCAL_MACHINE, classesCopyParent, clsidText);
  }
}

void RemoveMenuOrderEntries(const std::string& name) {
  static const char* const kMenuOrderKeys[] = {
      "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\&Programs",
      "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu2\\Programs",
      "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs",
  };
  for (const char* path : kMenuOrderKeys) {
    // The NT family refuses a path that begins with a backslash.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, WithoutLeadingBackslash(path).c_str(), 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS)
      continue;
    // The entry may hold its own order keys.
    HKEY entry = nullptr;
    // The name must not be empty: RegOpenKeyExA would then open the order key itself, and
    // DestroySubkeys would clear the entries of other programs too.
    if (RegOpenKeyExA(key, name.c_str(), 0, KEY_ALL_ACCESS, &entry) == ERROR_SUCCESS) {
      DestroySubkeys(entry);
      RegCloseKey(entry);
      RegDeleteKeyA(key, name.c_str());
    }
    RegCloseKey(key);
  }
}

// The handler entry is cleared only while it names this class: another
// player's handler under the same entry stays.
void ClearMenuHandler(const char* clsidText) {
  HKEY handler = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\Menu", 0, KEY_ALL_ACCESS, &handler) != ERROR_SUCCESS) return;
  // A value that is missing or does not fit in 64 bytes counts as another handler's and is left
  // alone.
  auto current = ReadRegText(handler, "", 64);
  if (current && EqualNoCase(*current, clsidText))
    RegSetValueExA(handler, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
  RegCloseKey(handler);
}

