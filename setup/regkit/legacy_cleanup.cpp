// The clean-up of earlier players: their uninstall entry, product keys and
// folders, Start-menu entries, shell extension, drivers, classes and devices.
#include <cstdio>
#include <cstring>
#include <string>

#include "setup/regkit/legacy_table.h"
#include "setup/regkit/regkit.h"
#include "setup/regkit/regkit_internal.h"
#include "utilities/common/platform_tests.h"

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths";
constexpr const char* kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr const char* kLegacyShellExtClsid = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
// The size includes the terminating zero and is also what FindLegacyPlayers expects of its
// caller's buffer.
constexpr std::size_t kProductNameSize = 128;

// Reads a fixed-size table field. A field filled to its last byte has no terminating zero, so the
// search for the end stops at the given size.
std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

const LegacyPlayerRow* RowOf(DWORD row) {
  // Only the low 16 bits count, matching the USHORT that FindLegacyPlayers hands out: 0x00010002
  // means row 2. Numbers from 38 up give null.
  row &= 0xFFFF;
  return row < kLegacyPlayerRows ? &LegacyPlayerTable[row] : nullptr;
}

// A name from the registry that goes into a key or folder path: one plain
// name, which cannot reach above or beside the place it is used.
bool IsPlainName(const std::string& name) {
  // The extra characters are ones that file names do not allow or that act as wildcards and
  // separators, since the same name is used for registry keys and for folders.
  return IsSingleKeyName(name) && name.find_first_of("/:*?\"<>|") == std::string::npos && name != "." &&
         name != "..";
}

std::string WindowsFolder(UINT size) {
  std::string folder(size, '\0');
  UINT length = GetWindowsDirectoryA(folder.data(), size);
  // On success the call returns the length without the terminating zero. A buffer that is too
  // small gives the needed size instead, and a failure gives 0; both end as an empty string, which
  // callers treat as unknown.
  folder.resize(length < size ? length : 0);
  return folder;
}

// An installation folder of an earlier player: a full path below a drive's
// root that is neither the Windows folder nor inside it.
bool IsRemovableFolder(const std::string& folder) {
  // Four characters are the shortest path below a root: "C:\" has three and is refused, "C:\X"
  // passes. Paths with ".." or forward slashes are refused because the text comparisons below
  // would not see where they lead.
  if (folder.size() < 4 || folder[1] != ':' || folder[2] != '\\' || folder.find("..") != std::string::npos ||
      folder.find('/') != std::string::npos)
    return false;
  // The drive is cut off first, so the shared program folder is refused on each drive.
  if (EqualNoCase(folder.substr(2), "\\Program Files")) return false;
  const std::string windows = WindowsFolder(MAX_PATH);
  // Refused are the Windows folder, a folder inside it and a folder that contains it. The added
  // backslash keeps the match on whole names: "C:\WindowsOld" does not count as lying inside
  // "C:\Windows".
  return windows.empty() || !(EqualNoCase(folder, windows) || StartsWithNoCase(folder, windows + "\\") ||
                              StartsWithNoCase(windows, folder + "\\"));
}

// Deletes the files directly in the folder and then the folder itself. The result is 0 only when
// the folder went; failures on single files are not reported.
LONG DeleteFolderFiles(const std::string& folder) {
  DebugTrace("\tDeleting %s\n", folder.c_str());
  const std::string pattern = folder + "\\*.*";
  if (pattern.size() >= MAX_PATH) return -1;
  WIN32_FIND_DATAA entry{};
  HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // In a do-while loop continue goes on to the condition, so FindNextFileA still runs and the
      // walk moves on.
      if (!std::strcmp(entry.cFileName, ".") || !std::strcmp(entry.cFileName, "..")) continue;
      const std::string path = folder + "\\" + entry.cFileName;
      DebugTrace("\t%s\n", path.c_str());
      // Subfolders are not entered and stay.
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA(path.c_str());
    } while (FindNextFileA(find, &entry));
    // The search handle keeps the folder in use, so it has to be closed before the folder can be
    // removed.
    FindClose(find);
  }
  // This succeeds only on an empty folder, so one that still holds a subfolder or an undeleted
  // file stays and gives -1.
  return RemoveDirectoryA(folder.c_str()) ? 0 : -1;
}

void DeleteOldDriverFiles() {
  const std::string windows = WindowsFolder(MAX_PATH);
  if (windows.empty()) return;
  // The hook is looked for in both system folders, while the SCSI driver has one name and place on
  // the NT family and another on Windows 95, 98 and Me. Missing files are no error, so the results
  // are not looked at.
  for (const char* file : {"system32\\vqmphook.dll", "system\\vqmphook.dll", "system32\\drivers\\tunedrv.sys",
                           IsWindowsNT() ? "system32\\drivers\\vqscsi.sys" : "system\\iosubsys\\vqscsi.mpd"})
    DeleteFileA((windows + "\\" + file).c_str());
}

}  // namespace

/* FindLegacyPlayers (Regkit): the earlier player of the lowest row */
LONG WINAPI FindLegacyPlayers(USHORT* row, LPSTR productName) {
  // The product name buffer must hold at least 128 bytes, as its size is not passed. Both outputs
  // are written only when the result is 1.
  if (!row || !productName) return 0;
  for (std::size_t i = 0; i < kLegacyPlayerRows; ++i) {
    const std::string id = Field(LegacyPlayerTable[i].uninstallKeyId, 40);
    // An empty identifier would make the path below name the Uninstall key itself.
    if (id.empty()) continue;
    auto displayName = ReadRegText(HKEY_LOCAL_MACHINE, std::string(kUninstallKey) + "\\" + id, "DisplayName",
                                   kProductNameSize);
    if (!displayName) continue;
    std::string name = *displayName;
    for (const auto& pair : kReportedProductNames)
      if (pair.from && EqualNoCase(name, pair.from)) name = pair.to;
    // Names longer than 127 characters are cut and still end with a zero.
    std::snprintf(productName, kProductNameSize, "%s", name.c_str());
    *row = static_cast<USHORT>(i);
    return 1;
  }
  return 0;
}

/* RemoveInstalledLegacyPlayer (Regkit) */
LONG WINAPI RemoveInstalledLegacyPlayer(DWORD rowNumber, LPSTR productName) {
  const LegacyPlayerRow* row = RowOf(rowNumber);
  if (!row || !productName) return 0;
  // The caller's buffer is read, never written: its size is not known here.
  std::string product(productName, strnlen(productName, kProductNameSize - 1));
  const std::string uninstallId = Field(row->uninstallKeyId, 40);
  const std::string model = Field(row->scsiProduct, 12);
  // The company is the first word of the display name: "Abc Player" gives "Abc". A name without a
  // blank is taken whole, because substr accepts npos as a length.
  const std::string company = product.substr(0, product.find(' '));
  DebugTrace("\nFound %s\n", product.c_str());
  DebugTrace("\t\t%s %s %s\n", uninstallId.c_str(), model.c_str(), Field(row->scsiVendor, 10).c_str());
  DebugTrace("\t\tCompany: %s  Model: %s\n", company.c_str(), model.c_str());
  if (IsSingleKeyName(uninstallId)) DeleteRegKey(HKEY_LOCAL_MACHINE, kUninstallKey, uninstallId);
  // This comes after the company was split off, so the company still stems from the reported name
  // while the keys and folders below use the replaced product name.
  if (kWorkingProductName.from && EqualNoCase(product, kWorkingProductName.from)) product = kWorkingProductName.to;

  // Names from the earlier player's registry build keys and folders only
  // when they are plain names.
  const bool names = IsPlainName(company) && IsPlainName(product);
  if (names) {
    const std::string productKey = "SOFTWARE\\" + company + "\\" + product;
    HKEY params = nullptr;
    // The "Params" key is the proof that the product is there. If it cannot be opened, the
    // product's keys and the two folders it names are left alone.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (productKey + "\\Params").c_str(), 0, KEY_QUERY_VALUE, &params) ==
        ERROR_SUCCESS) {
      // Both folders must be read now, because "params" is among the keys deleted next. Registry
      // key names ignore case, so it is the same key as "Params".
      const auto installFolder = ReadRegText(params, "Install Folder", 128);
      const auto uninstallFolder = ReadRegText(params, "Uninstall Folder", 128);
      RegCloseKey(params);
      if (installFolder) DebugTrace("\t\tInstall folder: %s\n", installFolder->c_str());
      if (uninstallFolder) DebugTrace("\t\tUninstall folder: %s\n", uninstallFolder->c_str());
      // Inner keys come first: "params\8200" and "params\8210" go before "params", and the product
      // key itself follows further down.
      for (const char* sub : {"1.00.000", "params\\8200", "params\\8210", "params"})
        DeleteRegKey(HKEY_LOCAL_MACHINE, productKey, sub);
      if (kTwoLevelProduct && EqualNoCase(product, kTwoLevelProduct)) {
        const auto blank = product.find(' ');
        // The rest is what follows the first blank. Without a blank it is empty, and the plain
        // name test then skips this step.
        const std::string rest = blank == std::string::npos ? "" : product.substr(blank + 1);
        if (IsPlainName(rest)) {
          DeleteRegKey(HKEY_LOCAL_MACHINE, productKey + "\\" + rest, "1.00.000");
          DeleteRegKey(HKEY_LOCAL_MACHINE, productKey, rest);
        }
      }
      DeleteRegKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + company, product);
      DeleteRegKey(HKEY_LOCAL_MACHINE, "SOFTWARE", company);
      // The paths were read from the registry and could name any folder, so each must pass
      // IsRemovableFolder before its files are deleted.
      if (installFolder && IsRemovableFolder(*installFolder)) DeleteFolderFiles(*installFolder);
      if (uninstallFolder && IsRemovableFolder(*uninstallFolder)) DeleteFolderFiles(*uninstallFolder);
    }
  }
  DeleteRegKey(HKEY_LOCAL_MACHINE, kAppPathsKey, "Vqmp3format.exe");
  DeleteRegKey(HKEY_LOCAL_MACHINE, kAppPathsKey, "Vqmp3Update.exe");
  if (names) {
    RemoveMenuOrderEntries(product);
    const std::string windows = WindowsFolder(128);
    // The first two characters are needed as the drive; an unknown Windows folder is empty and
    // skips these deletes.
    if (windows.size() >= 2) {
      DeleteFolderFiles(windows + "\\Start Menu\\Programs\\" + product);
      // "C:\WINDOWS" gives "C:", the drive on which the program and profile folders are looked
      // for.
      const std::string drive = windows.substr(0, 2);
      // Company and product were checked as plain names, so these paths stay below their fixed
      // parents. A folder that does not exist just gives -1, which is ignored.
      DeleteFolderFiles(drive + "\\Program Files\\" + company);
      DeleteFolderFiles(drive + "\\Documents and Settings\\All Users\\Start Menu\\Programs\\" + product);
      DeleteFolderFiles(drive + "\\Documents and Settings\\All Users.WINNT\\Start Menu\\Programs\\" + product);
    }
  }
  DeleteOldDriverFiles();
  RegFlushKey(HKEY_LOCAL_MACHINE);
  // Means that row and buffer were usable; it does not tell which of the deletes succeeded.
  return 1;
}

/* RemoveLegacyPlayerHook (Regkit) */
LONG WINAPI RemoveLegacyPlayerHook() {
  DeleteRegValue(HKEY_LOCAL_MACHINE, kApprovedKey, kLegacyShellExtClsid);
  RemoveShellExtRegistration(kLegacyShellExtClsid, "SOFTWARE\\Classes\\CLSID");
  ClearMenuHandler(kLegacyShellExtClsid);
  return 1;
}

/* RemoveLegacyPlayerDrivers (Regkit) */
LONG WINAPI RemoveLegacyPlayerDrivers() {
  // NT 4.0 also counts as a version 4 system, so on it both this branch and the service branch
  // below run.
  const bool os4x = IsOsVersion4x();
  if (os4x) {
    const std::string adapters = "SYSTEM\\CurrentControlSet\\Services\\Class\\SCSIAdapter";
    // Goes by fixed instance names, "0000" to "0037", and not by enumeration, so deleting one does
    // not shift the others.
    for (int i = 0; i < 38; ++i) {
      char instance[8];
      std::snprintf(instance, sizeof instance, "%04d", i);
      const std::string key = adapters + "\\" + instance;
      const auto portDriver = ReadRegText(HKEY_LOCAL_MACHINE, key, "PortDriver", 16);
      // The adapter list is shared with other makers' hardware; only instances with this port
      // driver may be deleted.
      if (!portDriver || !EqualNoCase(*portDriver, "VqScsi.MPD")) continue;
      DebugTrace("\t\tSCSI index: %04d   VqScsi InfSection: %s\n", i,
                  ReadRegText(HKEY_LOCAL_MACHINE, key, "InfSection", 32).value_or("").c_str());
      DeleteRegKey(HKEY_LOCAL_MACHINE, adapters, instance);
    }
  }
  // The drivers' services exist on the NT family, NT 4.0 included.
  if (!os4x || IsWindowsNT()) {
    HKEY services = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS, &services) ==
        ERROR_SUCCESS) {
      // Subkeys stand before their parents, because on the NT family RegDeleteKeyA refuses a key
      // that still has subkeys. Keep this order when adding names.
      for (const char* key : {"Vqscsi\\Enum", "Vqscsi\\Parameters\\Device", "Vqscsi\\Parameters\\PnpInterface",
                              "Vqscsi\\Parameters", "Vqscsi\\Security", "Vqscsi", "Tunedrv\\Enum",
                              "Tunedrv\\Security", "Tunedrv"})
        RegDeleteKeyA(services, key);
      RegCloseKey(services);
    } else {
      DebugTrace("Error opening Services key\n");
    }
  }
  const std::string classRoot =
      os4x ? "SYSTEM\\CurrentControlSet\\Services\\Class" : "SYSTEM\\CurrentControlSet\\Control\\Class";
  for (const auto& row : LegacyPlayerTable) {
    const std::string id = Field(row.deviceClassId, 40);
    if (!IsSingleKeyName(id)) continue;
    const std::string idKey = classRoot + "\\" + id;
    HKEY probe = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, idKey.c_str(), 0, KEY_QUERY_VALUE, &probe) != ERROR_SUCCESS) continue;
    // The class name is stored in the identifier's key, which is deleted at the end of this round,
    // so it has to be read first.
    auto className = ReadRegText(probe, "Class", 32);
    RegCloseKey(probe);
    if (className && !IsSingleKeyName(*className)) className.reset();
    // The device instances lie under the class name on version 4 systems and under the identifier
    // itself elsewhere. On version 4 a missing name leaves the parent empty and skips the
    // instances.
    const std::string parent = os4x ? (className ? classRoot + "\\" + *className : std::string()) : idKey;
    if (!parent.empty()) {
      HKEY instances = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS, &instances) == ERROR_SUCCESS) {
        // When the key has an "InfPath" value, it is only traced and the numbered instances are
        // not deleted one by one.
        if (auto infPath = ReadRegText(instances, "InfPath", 32)) {
          DebugTrace("\t\tTunedrv OEM Name: %s\n", infPath->c_str());
        } else {
          for (int i = 0; i < 30; ++i) {
            char instance[8];
            std::snprintf(instance, sizeof instance, "%04d", i);
            RegDeleteKeyA(instances, instance);
          }
        }
        RegCloseKey(instances);
      }
    }
    DeleteRegKey(HKEY_LOCAL_MACHINE, classRoot, id);
    // Version 4 systems have a second key under the class's name, so it goes as well.
    if (os4x && className) DeleteRegKey(HKEY_LOCAL_MACHINE, classRoot, *className);
  }
  RegFlushKey(HKEY_LOCAL_MACHINE);
  return 1;
}

/* RemoveLegacyPlayerRemnants (Regkit) */
LONG WINAPI RemoveLegacyPlayerRemnants(DWORD rowNumber) {
  // The result is 0 on each path through this function, so a caller learns nothing from it about
  // success.
  const LegacyPlayerRow* row = RowOf(rowNumber);
  if (!row) return 0;
  const std::string bus = Field(row->scsiProduct, 12);
  // A row without its model names no devices; an empty name would reach the
  // whole Enum tree.
  if (!IsPlainName(bus)) return 0;
  const std::string classId = Field(row->deviceClassId, 40);
  const bool nt = IsWindowsNT();
  HKEY probe = nullptr;
  // The second key is tried only if the first does not open, so probe holds a single handle and
  // one close is enough.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Enum\\" + bus + "\\VEN_0E8B&DEV_8200").c_str(), 0, KEY_READ, &probe) ==
          ERROR_SUCCESS ||
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Enum\\" + bus + "\\VEN_0E8B&DEV_8210").c_str(), 0, KEY_READ, &probe) ==
          ERROR_SUCCESS) {
    RegCloseKey(probe);
    char padded[12];
    PadWithUnderscores(padded, bus.c_str());
    // The SCSI name is the vendor followed directly by the padded model, so the first row's prefix
    // starts with "VELQUISTVQMP8200".
    const std::string prefix = Field(row->scsiVendor, 10) + padded;
    RemoveDevicesByEnumerator("SCSI", prefix.c_str(), nullptr);
    EnumAndDestroySCSIKeys(prefix.c_str());
  }
  for (const char* device : {"VEN_0E8B&DEV_8200", "VEN_0E8B&DEV_8210"})
    RemoveDevicesByEnumerator(bus.c_str(), (bus + "\\" + device).c_str(), nullptr);
  // Without a class identifier no USB device is taken for this player's.
  for (const char* id : {"USB\\Vid_0E8B&Pid_8200", "USB\\Vid_0E8B&Pid_8210"})
    RemoveDevicesByEnumerator("USB", id, classId.c_str());
  const std::string enumRoot = nt ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
  for (const char* device : {"Vid_0E8B&Pid_8210", "Vid_0E8B&Pid_8200"})
    EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, (enumRoot + "\\USB").c_str(), device, classId.c_str());
  // Besides the shared USB branch, the player has an enumerator of its own, named after its model,
  // directly below the Enum root.
  EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, enumRoot.c_str(), bus.c_str(), classId.c_str());

  HKEY database = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase", 0,
                    KEY_ALL_ACCESS, &database) != ERROR_SUCCESS)
    return 0;
  // In this database "#" stands where a device identifier has a backslash, which a key name cannot
  // contain. For the first row the names begin with "VQMP8200#ven_0e8b".
  for (const char* device : {"#ven_0e8b&dev_8200", "#ven_0e8b&dev_8210"}) RegDeleteKeyA(database, (bus + device).c_str());
  RegCloseKey(database);
  return 0;
}
