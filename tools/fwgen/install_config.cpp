/*
 * Writes the configuration key under HKEY_LOCAL_MACHINE: the general values in the key itself,
 * then one subkey with a file list per firmware set. Key wraps a registry handle and reports
 * failure through the result of its setters. The first failure stops further writing, and values
 * already written stay.
 */
#include "tools/fwgen/install_config.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "utilities/common/config.h"

namespace fwgen {

namespace {

class Key {
 public:
  // Opens the key or creates it. A failure leaves key_ null, and every later set then returns
  // false, so callers need not test the constructor.
  explicit Key(const std::string& path) {
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool set(const std::string& name, DWORD type, const void* data, DWORD size) {
    return key_ && RegSetValueExA(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  }
  bool string(const std::string& name, const std::string& value) {
    // The size of a REG_SZ value includes the terminating zero.
    return set(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  }
  bool dword(const std::string& name, DWORD value) { return set(name, REG_DWORD, &value, sizeof value); }
  // The file tag is one byte; a wider value would not read back.
  bool byte(const std::string& name, BYTE value) { return set(name, REG_BINARY, &value, 1); }

 private:
  HKEY key_ = nullptr;
};

bool writeList(const FirmwareSet& set) {
  // Any model but 8210 shares the 8200 subkey, so a second such set would overwrite the values of
  // the first.
  Key key(std::string(kConfigKey) + (set.chipModel == 8210 ? "\\8210" : "\\8200"));
  bool ok = key.dword("NumberOfBinaryFiles", static_cast<DWORD>(set.files.size()));
  for (std::size_t i = 0; ok && i < set.files.size(); ++i) {
    const FirmwareFile& f = set.files[i];
    // Value names count from 1, as the file numbers below do: files[0] is File1_Name.
    const std::string n = "File" + std::to_string(i + 1);
    ok = key.string(n + "_Name", f.name) && key.string(n + "_Description", f.description) &&
         key.byte(n + "_Tag", f.tag) && key.dword(n + "_FormatType", static_cast<DWORD>(f.format));
  }
  return ok && key.dword("BootManagerFileNumber", set.bootManagerFileNumber) &&
         key.dword("RecoveryFileNumber", set.recoveryFileNumber) &&
         key.dword("PlayerFileNumber", set.playerFileNumber);
}

}  // namespace

bool writeInstallConfig(const InstallConfig& config) {
  char vidPid[32];
  // The ids form the name of the value and the chip model is its data: the defaults give
  // "VID_0c5d&PID_e701" = 8210.
  std::snprintf(vidPid, sizeof vidPid, "VID_%04x&PID_%04x", config.vendorId, config.productId);
  Key key(kConfigKey);
  bool ok = key.string("Install Folder", config.installFolder) &&
            key.dword("DefaultQuickUpdate", config.defaultQuickUpdate) &&
            key.dword("TotalKiloBytesReserved", config.reservedKilobytes) && key.dword(vidPid, config.chipModel);
  // After a failure writeList is not called again, so no further subkey is created.
  for (const FirmwareSet& set : config.sets) ok = ok && writeList(set);
  return ok;
}

}  // namespace fwgen
