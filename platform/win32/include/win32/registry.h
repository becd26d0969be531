// The registry: one tree per machine, shared by the user-mode calls below
// and the kernel's "\Registry\Machine\..." view, loaded from and saved to a
// REGEDIT4 text file.
//
// Behaviour the system relies on:
// - Key and value names are compared without regard to case and keep the
//   case they were made with.
// - A value keeps its type and bytes exactly as set: a REG_SZ set without its
//   terminator is stored and returned without it. Queries never check the
//   type; a caller that passes no type buffer gets whatever bytes are stored.
// - RegQueryValueExA with no data buffer answers ERROR_SUCCESS and the size;
//   with a buffer that is too small ERROR_MORE_DATA, the size needed in
//   *lpcbData and nothing written.
// - RegEnumValueA with a data buffer that is too small answers ERROR_MORE_DATA
//   with the name, the type, the size needed and the part of the data that
//   fits.
// - RegDeleteKeyA of a key with subkeys fails with ERROR_ACCESS_DENIED on the
//   NT family and takes the whole subtree on Windows 95, 98 and Me.
// - Access masks are checked on the NT family only (Windows 9x has no registry
//   security and ignores them): a write through a handle opened for reading
//   answers ERROR_ACCESS_DENIED. Deleting a named subkey needs no rights on
//   the handle it is named from.
// - A sub-key path that begins with '\' answers ERROR_BAD_PATHNAME on the NT
//   family; Windows 9x skips the backslash.
// - Subkeys enumerate in name order on the NT family and in the order they
//   were made on Windows 9x; values enumerate in the order they were made.
// - A handle to a key that was deleted answers ERROR_KEY_DELETED.
// - HKEY_CLASSES_ROOT is the key HKEY_LOCAL_MACHINE\SOFTWARE\Classes and
//   HKEY_CURRENT_USER is HKEY_USERS\.DEFAULT (one user).
// - Open keys belong to the process that opened them and are closed when it
//   ends.
//
// Fault points: "RegOpenKeyEx" (RegOpenKeyExA and RegOpenKeyA; a failing
// call answers ERROR_ACCESS_DENIED and leaves *phkResult null) and
// "RegQueryValueEx" (RegQueryValueExA; answers ERROR_CANTREAD and writes
// nothing).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win32/common_codes.h"
#include "win32/errors.h"
#include "win32/types.h"

namespace machine {
class Machine;
}

typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000004))))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000005))))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000006))))

// Spelled as the kernel headers spell them, so a file may include both.
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#endif
#define KEY_EXECUTE 0x20019

#define REG_RESOURCE_LIST 8

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

extern "C++" {
LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// A null or empty sub-key gives back hKey itself, not a new handle.
LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition);
// A null or empty sub-key gives back hKey itself, not a new handle.
LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData);
LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, CONST BYTE* lpData,
                           DWORD cbData);
LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcName, LPDWORD lpReserved, LPSTR lpClass,
                          LPDWORD lpcClass, PFILETIME lpftLastWriteTime);
LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                             LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcMaxValueNameLen, LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                             PFILETIME lpftLastWriteTime);
// A null or empty sub-key deletes the key of hKey itself (DELETE access).
LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Writes the machine's registry file when one is bound (registry::bindFile).
LONG WINAPI RegFlushKey(HKEY hKey);
LONG WINAPI RegCloseKey(HKEY hKey);
}

namespace win32 {

// Number of registry keys open in the whole machine (tests look for leaks).
std::size_t openRegistryKeyCount();
// Number of keys that processes left open and that were closed as they ended.
std::size_t registryKeysClosedAtExit();

}  // namespace win32

// The tree itself, for the stand-ins (the kernel's ZwOpenKey and
// ZwQueryValueKey, the service table, SetupAPI, the front end). Names are
// 8-bit strings; string data is stored as the A-forms set it (8-bit
// characters), so a UTF-16 view converts REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data on its way out and in.
namespace win32::registry {

// True when two key or value names are the same name.
bool sameName(std::string_view a, std::string_view b);

struct Value {
  std::string name;  // "" is the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

class Key {
 public:
  Key(std::string name, Key* parent, bool isVolatile)
      : name_(std::move(name)), parent_(parent), volatile_(isVolatile) {}

  const std::string& name() const { return name_; }
  // Null for a root and for a deleted key.
  Key* parent() const { return parent_; }
  bool deleted() const { return deleted_; }
  // Volatile keys are not saved.
  bool isVolatile() const { return volatile_; }
  // Machine time of the last change to the key's values or subkeys.
  std::uint64_t lastWriteTime() const { return lastWrite_; }
  // "HKEY_LOCAL_MACHINE\SOFTWARE\..." (the root's name first).
  std::string path() const;

  // Subkeys and values in the order they were made.
  const std::vector<std::shared_ptr<Key>>& subkeys() const { return subkeys_; }
  const std::vector<Value>& values() const { return values_; }
  std::shared_ptr<Key> subkey(std::string_view name) const;
  const Value* value(std::string_view name) const;

  // Replaces a value of the same name (keeping its place and the new name's
  // case as first made) or adds it at the end.
  void setValue(std::string_view name, DWORD type, std::span<const BYTE> data);
  bool deleteValue(std::string_view name);

 private:
  friend class Tree;
  void touch();

  std::string name_;
  Key* parent_;
  bool volatile_;
  bool deleted_ = false;
  std::uint64_t lastWrite_ = 0;
  std::vector<std::shared_ptr<Key>> subkeys_;
  std::vector<Value> values_;
};

// The roots; ClassesRoot and CurrentUser are views of keys below the others.
enum class Root { LocalMachine, Users, ClassesRoot, CurrentUser };

class Tree {
 public:
  explicit Tree(machine::Machine& m);

  // The key a root stands for; the views' keys are made again when missing.
  std::shared_ptr<Key> root(Root r);

  // The key at `path` below `from`: backslash-separated names, empty parts
  // skipped. Null when a part is missing or `from` is deleted.
  std::shared_ptr<Key> find(const std::shared_ptr<Key>& from, std::string_view path) const;
  // As find, making every missing key on the way; `created` says whether the
  // last one is new. Null when `from` is deleted.
  std::shared_ptr<Key> create(const std::shared_ptr<Key>& from, std::string_view path, bool isVolatile = false,
                              bool* created = nullptr);
  // The kernel's names: "\Registry\Machine\..." (HKEY_LOCAL_MACHINE) and
  // "\Registry\User\..." (HKEY_USERS), without regard to case. Null when
  // missing or not a registry name.
  std::shared_ptr<Key> findNative(std::string_view path);

  enum class Removal { Deleted, HasSubkeys, IsRoot };
  // Deletes `key` (and with `withSubtree` everything below it; without, a key
  // with subkeys stays). Handles to deleted keys see deleted().
  [[nodiscard]] Removal remove(Key& key, bool withSubtree);

  // RegFlushKey writes this file; unbound, the tree in memory is the store.
  void bindFile(std::string path) { boundFile_ = std::move(path); }
  const std::string& boundFile() const { return boundFile_; }
  // Number of flushes asked for (RegFlushKey), bound or not.
  std::uint32_t flushCount() const { return flushes_; }
  void flush();

 private:
  std::shared_ptr<Key> localMachine_;
  std::shared_ptr<Key> users_;
  std::string boundFile_;
  std::uint32_t flushes_ = 0;
};

// The calling machine's tree.
Tree& tree();

// A malformed registry file; line() is 0 when the file could not be read or
// written at all.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, int line) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// REGEDIT4 text:
//   REGEDIT4
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tamrick\Tamrick RQM Player\Params]
//   "Install Folder"="C:\\Program Files\\Tamrick"
//   "TotalKiloBytesReserved"=dword:00000400
//   "File1_Tag"=hex:50
//   @="default value"
// Strings escape '\' and '"'. A REG_SZ is written as a string only when it
// holds one terminator at its end and no other control characters; any other
// data is written as hex(t): bytes (hex: for REG_BINARY, hex(2): expand-sz,
// hex(7): multi-sz), so every type, size and terminator comes back exactly.
// Long hex lines continue with '\' at the end of a line. Sections may name
// HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT or HKEY_CURRENT_USER;
// ';' starts a comment line. Loading adds to the tree; a malformed file
// throws FileError naming the line and changes nothing. Volatile keys are
// not saved.
void loadText(std::string_view text, std::string_view origin = "registry");
std::string saveText();
void loadFile(const std::string& path);
void saveFile(const std::string& path);

}  // namespace win32::registry
