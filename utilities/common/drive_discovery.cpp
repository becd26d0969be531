/*
 * Finds the drive letters of connected players in three ways: by asking each volume for its
 * product name, by matching registry device entries against the mounted devices, and by listing
 * disk devices through SetupAPI and reading their letter from the Windows 9x registry layout. Each
 * FindPlayerDrives function first resets the caller's table, then fills it from slot 0 and returns
 * whether it found anything. The name, media and unit arrays run in parallel, so one index
 * describes one drive. Media numbers are not reset and mean something only in filled slots.
 */
#include "utilities/common/drive_discovery.h"
#include "utilities/common/debug_trace.h"

#include <setupapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

namespace {

// {4D36E967-E325-11CE-BFC1-08002BE10318}
constexpr GUID kDiskDriveClass = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

constexpr int kUnits = 10;  // the USB driver's devices 0 to 9
constexpr int kMediaKinds = 2;  // internal flash, memory card


bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Every name must have room for three characters. The finders later write only the first one, so
// the colon and the terminator set here are what make the result a full drive name such as "E:".
void ResetTable(LPSTR* driveNames, BYTE* unitNumbers, int slotCount) {
  for (int i = 0; i < slotCount; ++i) {
    driveNames[i][0] = '?';
    driveNames[i][1] = ':';
    driveNames[i][2] = 0;
    unitNumbers[i] = kNoUnit;
  }
}

// A string value into `buffer`, always terminated inside it.
bool ReadString(HKEY key, const char* name, char* buffer, DWORD size) {
  std::memset(buffer, 0, size);
  DWORD type = 0;
  // One byte less than the buffer holds, so the last zero from the memset survives as terminator
  // even when the stored string has none.
  DWORD bytes = size - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    // The query has already copied the bytes of the wrong type, so they are wiped before the
    // refusal.
    std::memset(buffer, 0, size);
    return false;
  }
  return true;
}

}  // namespace

/* IsPlayerVolume (drive_discovery) */
BOOL IsPlayerVolume(CHAR driveLetter, BYTE* mediaNumber, BYTE* unitNumber) {
  char name[16];
  // The form \\.\E: without a closing backslash opens the volume itself and not its root folder,
  // which is what DeviceIoControl needs.
  std::snprintf(name, sizeof name, "\\\\.\\%c:", driveLetter);
  DebugTrace("%s", name);
  DebugTrace("\n");
  HANDLE volume = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // Also the normal way out for a letter that has no volume, so it is traced and treated as no
  // match.
  if (volume == INVALID_HANDLE_VALUE) {
    DebugTrace("CreateFile failed with error: %lu\n", static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  BYTE answer[512] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer, sizeof answer, &returned,
                       nullptr)) {
    DebugTrace("IOCTL failed with error code%lu.\n\n", static_cast<unsigned long>(GetLastError()));
    CloseHandle(volume);
    return FALSE;
  }
  BOOL found = FALSE;
  // Stays 0, meaning no product name, when the answer is too short to contain the field.
  // ProductIdOffset lies at byte 16 of the descriptor, so at least 20 bytes must have come back.
  ULONG offset = 0;
  if (returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) + sizeof offset)
    std::memcpy(&offset, answer + offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset), sizeof offset);
  // The identification must lie inside what the device returned.
  if (offset != 0 && offset < returned && answer[offset] != 0) {
    // Zero-filled and given at most 259 characters, so it is terminated even when the device's
    // text runs to the end of the answer.
    char product[260] = {};
    for (ULONG i = 0; i < 259 && offset + i < returned && answer[offset + i]; ++i)
      product[i] = static_cast<char>(answer[offset + i]);
    DebugTrace("Product ID: ");
    DebugTrace("%s", product);
    DebugTrace("\n");
    for (int unit = 0; unit < kUnits && !found; ++unit) {
      char candidate[32];
      const int length = std::snprintf(candidate, sizeof candidate, "RQM________U%d_D%d", unit, 0);
      // Only the candidate's own length is compared, so padding or other text after it does not
      // matter. For unit 3 the product must begin with RQM________U3_D0. Only D0 is tried, which
      // is why the media number reported is 0.
      if (std::strncmp(product, candidate, static_cast<std::size_t>(length)) == 0) {
        DebugTrace("Got one!\n");
        *mediaNumber = 0;
        *unitNumber = static_cast<BYTE>(unit);
        found = TRUE;
      }
    }
  }
  if (!CloseHandle(volume)) DebugTrace("Failed to close device.\n");
  return found;
}

/* FindPlayerDrivesByQuery (drive_discovery) */
BOOL FindPlayerDrivesByQuery(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount) {
  ResetTable(driveNames, unitNumbers, slotCount);
  int found = 0;
  // A and B are floppy letters and never opened.
  for (char letter = 'C'; letter <= 'Z' && found < slotCount; ++letter) {
    // The outputs are written only on a match, so the same slot is offered to letter after letter
    // until one fits.
    if (IsPlayerVolume(letter, &mediaNumbers[found], &unitNumbers[found])) {
      driveNames[found][0] = letter;
      ++found;
    }
  }
  return found > 0;
}

/* DriveLetterFromMountedDevices (drive_discovery) */
BOOL DriveLetterFromMountedDevices(LPSTR driveName, BYTE mediaNumber, BYTE unitNumber) {
  // Works in two stages: the device's Enum key gives the ParentIdPrefix of a running instance,
  // then the MountedDevices value whose data contains that prefix gives the letter. Only
  // driveName[0] is changed, and only on success, so the caller must have put the colon and
  // terminator there already.
  char instanceKey[300];
  std::snprintf(instanceKey, sizeof instanceKey,
                "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_TAMRRQM__&Prod_RQM________U%d_D%d&Rev_", unitNumber,
                mediaNumber);
  HKEY disk = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, instanceKey, 0, KEY_READ, &disk) != ERROR_SUCCESS) {
    DebugTrace("No key\n");
    return FALSE;
  }
  char prefix[260] = {};
  bool havePrefix = false;
  // The loop does not stop at the first hit: if several instances are running, the prefix of the
  // last one enumerated is used.
  for (DWORD index = 0;; ++index) {
    char instance[259] = {};
    // Set again on each pass because the call replaces it with the length of the name it returned.
    DWORD size = sizeof instance;
    if (RegEnumKeyExA(disk, index, instance, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    char path[600];
    std::snprintf(path, sizeof path, "%s\\%s", instanceKey, instance);
    DebugTrace("%s\n", path);
    HKEY device = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
    char controlPath[620];
    std::snprintf(controlPath, sizeof controlPath, "%s\\%s\\Control", instanceKey, instance);
    HKEY control = nullptr;
    // Only an instance present in the running system has its Control subkey.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, controlPath, 0, KEY_READ, &control) == ERROR_SUCCESS) {
      DebugTrace("Key opened\n");
      char value[259];
      // An empty prefix would match every volume.
      if (ReadString(device, "ParentIdPrefix", value, sizeof value) && value[0]) {
        std::memcpy(prefix, value, sizeof value);
        DebugTrace("%s\n", prefix);
        havePrefix = true;
      }
      RegCloseKey(control);
    }
    RegCloseKey(device);
  }
  RegCloseKey(disk);
  if (!havePrefix) {
    DebugTrace("No device\n");
    return FALSE;
  }

  HKEY mounted = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &mounted) != ERROR_SUCCESS) {
    DebugTrace("No key\n");
    return FALSE;
  }
  BOOL found = FALSE;
  for (DWORD index = 0; !found; ++index) {
    char name[259] = {};
    BYTE data[259] = {};
    DWORD nameSize = sizeof name;
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    LONG r = RegEnumValueA(mounted, index, name, &nameSize, nullptr, &type, data, &dataSize);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) break;
    name[sizeof name - 1] = 0;
    // Drive letters are stored under names such as \DosDevices\E:, and the 11 characters compared
    // are the part before the second backslash. Volume names without a letter are skipped here.
    if (type != REG_BINARY || std::strncmp(name, "\\DosDevices", 11) != 0) continue;
    // A value longer than the buffer is examined with the part that it holds.
    if (dataSize > sizeof data) dataSize = sizeof data;
    char text[sizeof data / 2 + 1] = {};
    // The data is UTF-16 text, and keeping the low byte of each pair makes it comparable with the
    // prefix: the bytes 37 00 26 00 become "7&". At most 129 characters come from the 259 bytes,
    // which leaves room for the terminator.
    for (DWORD i = 0; i < dataSize / 2; ++i) text[i] = static_cast<char>(data[2 * i]);
    DebugTrace("%s\n", text);
    const std::size_t length = std::strlen(name);
    // The letter is the last character but one: \DosDevices\E: has 14 characters and name[12] is
    // E. The length test keeps the index from going below zero.
    if (std::strstr(text, prefix) && length >= 2 && IsLetter(name[length - 2])) {
      driveName[0] = Upper(name[length - 2]);
      DebugTrace("%s Got one\n", driveName);
      found = TRUE;
    }
  }
  RegCloseKey(mounted);
  return found;
}

/* FindPlayerDrivesByMountedDevices (drive_discovery) */
BOOL FindPlayerDrivesByMountedDevices(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount) {
  ResetTable(driveNames, unitNumbers, slotCount);
  int found = 0;
  for (int unit = 0; unit < kUnits && found < slotCount; ++unit) {
    // Units are tried in rising order, so the filled slots are sorted by unit. A unit without a
    // letter leaves its slot for the next one.
    if (DriveLetterFromMountedDevices(driveNames[found], 0, static_cast<BYTE>(unit))) {
      mediaNumbers[found] = 0;
      unitNumbers[found] = static_cast<BYTE>(unit);
      ++found;
    }
  }
  return found > 0;
}

/* DriveLetterFromScsiEnum (drive_discovery) */
BOOL DriveLetterFromScsiEnum(LPSTR driveName, LPCSTR hardwareId) {
  char path[300];
  std::snprintf(path, sizeof path, "ENUM\\SCSI\\%s", hardwareId);
  HKEY device = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &device) != ERROR_SUCCESS) {
    DebugTrace("No key\n");
    return FALSE;
  }
  BOOL found = FALSE;
  // The same device can have several instance keys here, and the letter is taken by highest class
  // number: if 0001 says D and 0003 says E, the result is E whichever is listed first.
  WORD greatest = 0;
  for (DWORD index = 0;; ++index) {
    char name[259] = {};
    DWORD size = sizeof name;
    if (RegEnumKeyExA(device, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DebugTrace("%s\n", name);
    HKEY instance = nullptr;
    if (RegOpenKeyExA(device, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    char driver[259];
    // The instance number is the class key's last four digits ("DiskDrive\0003").
    const bool haveDriver = ReadString(instance, "Driver", driver, sizeof driver);
    if (haveDriver) DebugTrace("%s\n", driver);
    const std::size_t length = haveDriver ? std::strlen(driver) : 0;
    // A value that is missing, shorter than four characters or does not end in four digits gives
    // no number, and the instance is passed over. Four digits reach at most 9999, which fits a
    // WORD.
    bool numbered = length >= 4;
    WORD number = 0;
    for (std::size_t i = length >= 4 ? length - 4 : 0; numbered && i < length; ++i) {
      if (driver[i] < '0' || driver[i] > '9') numbered = false;
      else number = static_cast<WORD>(number * 10 + (driver[i] - '0'));
    }
    if (numbered && number > greatest) {
      greatest = number;
      char letter[259];
      if (ReadString(instance, "CurrentDriveLetterAssignment", letter, sizeof letter) && IsLetter(letter[0])) {
        driveName[0] = Upper(letter[0]);
        found = TRUE;
        DebugTrace("Got Vqmp drive\n");
      }
    }
    RegCloseKey(instance);
  }
  RegCloseKey(device);
  return found;
}

/* EnumPlayerDisks9x (drive_discovery) */
int EnumPlayerDisks9x(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount) {
  // DIGCF_PRESENT limits the list to disks connected now, so players seen in the past do not
  // appear. The list must be released with SetupDiDestroyDeviceInfoList, which is why the loop
  // below leaves by break and not by return.
  HDEVINFO devices = SetupDiGetClassDevsA(&kDiskDriveClass, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE || devices == nullptr) {
    DebugTrace("GetClassDevs failed\n");
    return 0;
  }
  DWORD bufferSize = 256;
  auto* hardwareId = static_cast<char*>(LocalAlloc(LPTR, bufferSize + 2));
  if (!hardwareId) DebugTrace("Allocation failed\n");
  int filled = 0;
  bool enumerationFailed = false;
  for (DWORD index = 0; hardwareId && filled < slotCount; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(devices, index, &info)) {
      // Running out of devices is the expected end; any other error is only traced, and drives
      // already found are still returned.
      enumerationFailed = GetLastError() != ERROR_NO_MORE_ITEMS;
      break;
    }
    bool read = false, stop = false;
    // Repeats only after the buffer has grown to the size asked for. Demanding that required
    // exceed bufferSize means each retry has more room, so the loop cannot spin on the same size.
    while (!read && !stop) {
      std::memset(hardwareId, 0, bufferSize + 2);
      DWORD required = 0;
      if (SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(hardwareId), bufferSize, &required)) {
        read = true;
      } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && required > bufferSize) {
        LocalFree(hardwareId);
        bufferSize = required;
        // Two spare zero bytes keep the id list terminated whatever was stored.
        hardwareId = static_cast<char*>(LocalAlloc(LPTR, bufferSize + 2));
        if (!hardwareId) {
          DebugTrace("Allocation failed\n");
          stop = true;
        }
      } else if (GetLastError() == ERROR_INVALID_DATA) {
        break;  // no hardware id: not ours
      } else {
        DebugTrace("GetDeviceRegistryProperty failed\n");
        stop = true;
      }
    }
    // stop gives up the whole enumeration, while a device that merely has no hardware id leaves
    // both flags false and is skipped by the next line.
    if (stop) break;
    if (!read) continue;
    DebugTrace("Hardware ID: %s\n", hardwareId);
    // The property is a list of strings, and reading it as one C string sees just the first id.
    // That id is tested here and later names the registry key in DriveLetterFromScsiEnum.
    if (strncasecmp(hardwareId, "TAMRRQM_", 8) != 0) continue;
    char description[64] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_DEVICEDESC, nullptr,
                                           reinterpret_cast<BYTE*>(description), sizeof description - 1, nullptr))
      continue;
    DebugTrace("DeviceDesc: %s\n", description);
    char format[64];
    // The %d marks are inside an argument, so snprintf copies them unchanged and format becomes a
    // pattern for sscanf. A description ending in U2_D1 then gives unit 2 and media 1.
    std::snprintf(format, sizeof format, "%s %s", "TAMRRQM_", "RQM________U%d_D%d");
    int unit = 5, media = 5;
    // Both numbers must have been read and name a unit and a media kind.
    if (std::sscanf(description, format, &unit, &media) != 2 || unit < 0 || unit >= kUnits || media < 0 ||
        media >= kMediaKinds)
      continue;
    DebugTrace("Got one:");
    // A slot is used up only when a letter was found, so a player without one leaves no gap in the
    // table.
    if (DriveLetterFromScsiEnum(driveNames[filled], hardwareId)) {
      DebugTrace("%s", driveNames[filled]);
      mediaNumbers[filled] = static_cast<BYTE>(media);
      unitNumbers[filled] = static_cast<BYTE>(unit);
      ++filled;
    }
    DebugTrace("\n");
  }
  if (enumerationFailed) DebugTrace("EnumDeviceInfo failed");
  SetupDiDestroyDeviceInfoList(devices);
  // Null if growing the buffer failed, since the old block was freed before the new one was
  // requested.
  if (hardwareId) LocalFree(hardwareId);
  return filled;
}

/* FindPlayerDrives9x (drive_discovery) */
BOOL FindPlayerDrives9x(LPSTR* driveNames, BYTE* mediaNumbers, BYTE* unitNumbers, int slotCount) {
  ResetTable(driveNames, unitNumbers, slotCount);
  return EnumPlayerDisks9x(driveNames, mediaNumbers, unitNumbers, slotCount) > 0;
}
