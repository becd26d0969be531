/*
 * Reads the install folder, the firmware file list and the chip model from the registry under one
 * fixed key, and supplies built-in file lists. Each reader opens its key through ConfigKey, which
 * closes it again on every return path. ReadBinaryFilesInfo falls back to
 * SetDefaultBinaryFilesInfo only when the chip's subkey cannot be opened; a bad value inside an
 * existing subkey is reported and not replaced by a default.
 */
#include "utilities/common/config.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kChip8210 = 8210;

struct DefaultFile {
  const char* name;
  const char* description;
  UCHAR tag;
  ULONG formatType;
};

// The three numbers count files from 1, as the registry values do: recovery 5 in the 8210 list
// means files[4]. count says how many of the five entries are in use, so the 8200 list leaves its
// last one empty.
struct DefaultList {
  ULONG count;
  ULONG bootManager, recovery, player;
  DefaultFile files[5];
};

constexpr DefaultList kDefaults8210 = {5,
                                       1,
                                       5,
                                       2,
                                       {{"Kickoff_8210.s", "Boot Manager", 'P', 1},
                                        {"Vqmpsys_8210.s", "Player", 0, 1},
                                        {"usbmsc.s", "USB MSC", 1, 1},
                                        {"resource_8210.bin", "Resource", 2, 0},
                                        {"dcc_8210.s", "Recovery", 3, 1}}};

// The 8200 list keeps the recovery image third and the resource fourth.
constexpr DefaultList kDefaults8200 = {4,
                                       1,
                                       3,
                                       2,
                                       {{"Kickoff.s", "Boot Manager", 'P', 1},
                                        {"Vqmpsys.s", "Player", 0, 1},
                                        {"dcc.s", "Recovery", 1, 1},
                                        {"resource.bin", "Resource", 2, 0},
                                        {}}};

class ConfigKey {
 public:
  explicit ConfigKey(const char* path) {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~ConfigKey() {
    if (key_) RegCloseKey(key_);
  }
  ConfigKey(const ConfigKey&) = delete;
  ConfigKey& operator=(const ConfigKey&) = delete;

  bool isOpen() const { return key_ != nullptr; }

  // At most `size` bytes, any type.
  bool readExact(const char* name, void* data, DWORD size) {
    // got goes in as the room available and comes back as the stored length; a value longer than
    // size makes the call fail.
    DWORD got = size;
    return RegQueryValueExA(key_, name, nullptr, nullptr, static_cast<LPBYTE>(data), &got) == ERROR_SUCCESS;
  }
  bool readDword(const char* name, ULONG* value) {
    // Read into a local first, so *value keeps its old content on failure. Starting from 0 also
    // gives the remaining bytes a known value when fewer than four are stored.
    ULONG read = 0;
    DWORD got = sizeof read;
    if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &got) != ERROR_SUCCESS)
      return false;
    *value = read;
    return true;
  }
  // A string value read into `size` bytes and always terminated there; other
  // types are refused.
  bool readString(const char* name, char* text, DWORD size) {
    DWORD type = REG_NONE;
    DWORD got = size;
    if (size == 0) return false;
    if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &got) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      text[0] = '\0';
      return false;
    }
    // Registry strings can be stored without a terminator. With size 8, a stored "abc" of three
    // bytes gets its zero at text[3]; a value that fills all eight bytes has its last one
    // overwritten.
    text[got < size ? got : size - 1] = '\0';
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// File names are relative to the install folder: a drive, a leading
// backslash or a ".." part would reach outside it.
bool isRelativeFileName(const char* name) {
  if (!name[0] || name[0] == '\\' || name[0] == '/' || std::strchr(name, ':')) return false;
  for (const char* p = name; *p;) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') ++end;
    // Only a part that is exactly ".." is refused: "a..b" passes, "x\..\y" does not.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

bool validFileNumber(ULONG number, ULONG count) { return number >= 1 && number <= count; }

}  // namespace

BOOL ReadInstallFolder(LPSTR folder, DWORD size) {
  if (!folder || size == 0) return FALSE;
  ConfigKey key(kConfigKey);
  if (!key.isOpen()) {
    folder[0] = '\0';
    return FALSE;
  }
  return key.readString("Install Folder", folder, size);
}

BOOL ReadBinaryFilesInfo(ULONG chipModel, _BinaryFilesInformation* files) {
  char path[1024] = {};
  std::snprintf(path, sizeof path, "%s%s", kConfigKey, chipModel == kChip8210 ? "\\8210" : "\\8200");
  ConfigKey key(path);
  if (!key.isOpen()) {
    // FALSE comes with a usable list here, while the failures further down leave the record
    // unchanged, emptied or partly filled. The return value alone does not tell the caller which
    // case it was.
    SetDefaultBinaryFilesInfo(chipModel, files);
    return FALSE;
  }
  ULONG count = 0;
  if (!key.readDword("NumberOfBinaryFiles", &count)) return FALSE;
  // The record holds twelve files; a longer list is refused, not read, and
  // the record claims no files rather than more than it holds.
  if (count > MAX_BINARY_FILES) {
    files->fileCount = 0;
    return FALSE;
  }
  // Set before the entries are read, so after a failure below it can count entries that were not
  // filled.
  files->fileCount = count;
  for (ULONG i = 1; i <= count; ++i) {
    char name[40];
    // Value names count from 1 and the arrays from 0: File1_Name fills fileName[0].
    std::snprintf(name, sizeof name, "File%lu_Name", static_cast<unsigned long>(i));
    if (!key.readString(name, files->fileName[i - 1], BINARY_FILE_TEXT) || !isRelativeFileName(files->fileName[i - 1]))
      return FALSE;
    std::snprintf(name, sizeof name, "File%lu_Description", static_cast<unsigned long>(i));
    if (!key.readString(name, files->fileDescription[i - 1], BINARY_FILE_TEXT)) return FALSE;
    std::snprintf(name, sizeof name, "File%lu_Tag", static_cast<unsigned long>(i));
    if (!key.readExact(name, &files->fileTag[i - 1], 1)) return FALSE;
    std::snprintf(name, sizeof name, "File%lu_FormatType", static_cast<unsigned long>(i));
    if (!key.readDword(name, &files->formatType[i - 1])) return FALSE;
  }
  if (!key.readDword("BootManagerFileNumber", &files->bootManagerFileNumber) ||
      !key.readDword("RecoveryFileNumber", &files->recoveryFileNumber) ||
      !key.readDword("PlayerFileNumber", &files->playerFileNumber))
    return FALSE;
  // A number naming no file of the list would index past it later.
  if (count != 0 && (!validFileNumber(files->bootManagerFileNumber, count) ||
                     !validFileNumber(files->recoveryFileNumber, count) ||
                     !validFileNumber(files->playerFileNumber, count)))
    return FALSE;
  // An empty list also ends here: with a count of 0 the three numbers must exist but are not
  // checked, since none could name a file.
  return TRUE;
}

BOOL SetDefaultBinaryFilesInfo(ULONG chipModel, _BinaryFilesInformation* files) {
  const DefaultList& list = chipModel == kChip8210 ? kDefaults8210 : kDefaults8200;
  files->fileCount = list.count;
  for (ULONG i = 0; i < list.count; ++i) {
    std::snprintf(files->fileName[i], BINARY_FILE_TEXT, "%s", list.files[i].name);
    std::snprintf(files->fileDescription[i], BINARY_FILE_TEXT, "%s", list.files[i].description);
    files->fileTag[i] = list.files[i].tag;
    files->formatType[i] = list.files[i].formatType;
  }
  files->bootManagerFileNumber = list.bootManager;
  files->recoveryFileNumber = list.recovery;
  files->playerFileNumber = list.player;
  return TRUE;
}

BOOL ReadChipIdForVidPid(LPCSTR valueName, ULONG* chipModel) {
  ConfigKey key(kConfigKey);
  if (!key.isOpen()) {
    *chipModel = kChip8210;
    return FALSE;
  }
  // A missing value leaves *chipModel as it was, so the caller should set it before the call.
  return key.readDword(valueName, chipModel);
}
