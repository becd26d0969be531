// The registry's user-mode calls: the open-key table and the A-forms.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/machine/machine.h"
#include "win32/registry.h"

namespace win32 {

namespace {

using registry::Key;
using registry::Root;

// Added to KEY_ALL_ACCESS wherever full access is granted, so that such a handle passes the check
// in RegDeleteKeyA.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;

// Shared ownership keeps the key object alive after it is deleted from the tree, so enter() can
// still ask it whether it is deleted. The owner is the process that opened the key and serves only
// to find its handles when it ends.
struct OpenKey {
  std::shared_ptr<Key> key;
  REGSAM access;
  machine::Process* owner;
};

// Registry handles are their own space, apart from the kernel handle table.
class KeyTable {
 public:
  // The hook keeps a pointer to this table, so the table must not be moved and must exist for as
  // long as the machine can end processes.
  explicit KeyTable(machine::Machine& m) {
    m.addProcessEndHook([this](machine::Process& p) { closeAllOf(p); });
  }

  // Values start at 0x00F00000 and rise by 4 (0x00F00004 comes next). They are not reused after a
  // close, so a stale handle is reported as invalid instead of naming another key.
  HKEY insert(std::shared_ptr<Key> key, REGSAM access) {
    std::uintptr_t value = next_;
    next_ += 4;
    entries_[value] = OpenKey{std::move(key), access, machine::Process::current()};
    return reinterpret_cast<HKEY>(value);
  }
  // The pointer holds until that entry is removed; inserting other handles does not disturb it,
  // because map nodes stay in place.
  const OpenKey* find(HKEY h) const {
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(h));
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool remove(HKEY h) { return entries_.erase(reinterpret_cast<std::uintptr_t>(h)) != 0; }
  std::size_t size() const { return entries_.size(); }
  std::size_t closedAtExit() const { return closedAtExit_; }

 private:
  // Drops the handles a process left open when it ended. The predicate counts as it erases, so
  // closedAtExit_ adds up over all the processes that end on this machine.
  void closeAllOf(machine::Process& p) {
    std::erase_if(entries_, [&](const auto& entry) {
      if (entry.second.owner != &p) return false;
      ++closedAtExit_;
      return true;
    });
  }

  std::map<std::uintptr_t, OpenKey> entries_;
  std::uintptr_t next_ = 0x00F00000;
  std::size_t closedAtExit_ = 0;
};

// The table is a service of the current machine, so a handle from one machine means nothing on
// another.
KeyTable& keyTable() { return machine::Machine::current().service<KeyTable>(); }
bool ntFamily() { return machine::isNtFamily(machine::Machine::current().os()); }

void trace(const std::string& line) { machine::Machine::current().trace().write("registry: " + line + "\n"); }

// What a handle names, with the rights it was opened with.
struct Door {
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<Key> key;
  REGSAM access = 0;
  bool predefined = false;
};

// The calls that work on a key start here. It turns a handle into a key with rights, or into an
// error code. Callers must test the error before they touch the key, which stays null for an
// invalid or unmodelled handle.
Door enter(HKEY hKey, const char* function) {
  Door d;
  auto value = reinterpret_cast<ULONG_PTR>(hKey);
  auto predefined = [&](Root root) {
    d.key = registry::tree().root(root);
    // Predefined handles were not opened with a mask, so they carry full rights. The predefined
    // flag is what still stops RegDeleteKeyA from deleting a root through them.
    d.access = KEY_ALL_ACCESS | kDelete;
    d.predefined = true;
  };
  if (hKey == HKEY_LOCAL_MACHINE) {
    predefined(Root::LocalMachine);
  } else if (hKey == HKEY_USERS) {
    predefined(Root::Users);
  } else if (hKey == HKEY_CLASSES_ROOT) {
    predefined(Root::ClassesRoot);
  } else if (hKey == HKEY_CURRENT_USER) {
    predefined(Root::CurrentUser);
  } else if (value >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) &&
             value <= reinterpret_cast<ULONG_PTR>(HKEY_DYN_DATA)) {
    // The four supported roots were tested first, so this range catches just the remaining
    // predefined handles. They get an error of their own and a trace line, instead of passing for
    // an invalid handle.
    trace(std::string(function) + ": performance data, current configuration and dynamic data are not modelled");
    d.error = ERROR_CALL_NOT_IMPLEMENTED;
  } else if (const OpenKey* open = keyTable().find(hKey)) {
    d.key = open->key;
    d.access = open->access;
    // Another handle may have deleted the key since this one was opened. The table entry stays
    // until it is closed.
    if (d.key->deleted()) d.error = ERROR_KEY_DELETED;
  } else {
    d.error = ERROR_INVALID_HANDLE;
  }
  return d;
}

// Windows 9x has no registry security and ignores access masks.
bool allows(const Door& d, REGSAM needed) { return !ntFamily() || (d.access & needed) == needed; }

// Turns the requested mask into the rights a handle keeps. Nothing is refused at this point: a
// missing right shows up later, when allows() checks a call. Unknown bits are dropped. For
// example, generic write together with KEY_QUERY_VALUE keeps KEY_QUERY_VALUE and adds KEY_WRITE,
// while maximum allowed or generic all gives everything.
REGSAM grantedFor(REGSAM desired) {
  if (desired & (kMaximumAllowed | kGenericAll)) return KEY_ALL_ACCESS | kDelete;
  REGSAM granted = desired & (KEY_ALL_ACCESS | kDelete);
  if (desired & kGenericRead) granted |= KEY_READ;
  if (desired & kGenericWrite) granted |= KEY_WRITE;
  if (desired & kGenericExecute) granted |= KEY_EXECUTE;
  return granted;
}

// The sub-key path as given; NT refuses a leading backslash, 9x skips it.
LONG subKeyPath(LPCSTR lpSubKey, std::string_view* path) {
  *path = lpSubKey ? std::string_view(lpSubKey) : std::string_view();
  // One backslash is skipped at most, so on 9x "\Software" becomes "Software". The view points
  // into the caller's string and must not outlive it.
  if (!path->empty() && path->front() == '\\') {
    if (ntFamily()) return ERROR_BAD_PATHNAME;
    path->remove_prefix(1);
  }
  return ERROR_SUCCESS;
}

// Subkeys in the order enumeration gives them: by name on the NT family.
std::vector<Key*> enumerationOrder(const Key& key) {
  // These are borrowed pointers, good only while the key's subkeys do not change. On 9x the stored
  // order is kept.
  std::vector<Key*> order;
  for (auto& k : key.subkeys()) order.push_back(k.get());
  if (ntFamily()) {
    // Folding to upper case, not lower, decides where characters between 'Z' and 'a' go: '_'
    // (0x5F) sorts after 'A' (0x41), so "AAB" comes before "A_B". Only ASCII letters are folded.
    auto upperName = [](const Key* k) {
      std::string s = k->name();
      for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return s;
    };
    std::stable_sort(order.begin(), order.end(), [&](Key* a, Key* b) { return upperName(a) < upperName(b); });
  }
  return order;
}

// The low half comes first: a time of 0x0000000100000002 gives low 2 and high 1.
FILETIME fileTime(std::uint64_t time) { return FILETIME{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)}; }

// The last key of `path` below `from` that exists.
std::shared_ptr<Key> deepestExisting(std::shared_ptr<Key> from, std::string_view path) {
  // With path "A\B\C" and only A present, the search for B fails and A is returned; if A is absent
  // too, the starting key is returned. Empty parts, as in "A\\B", are skipped.
  while (!path.empty()) {
    auto end = path.find('\\');
    if (auto name = path.substr(0, end); !name.empty()) {
      auto next = from->subkey(name);
      if (!next) break;
      from = std::move(next);
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return from;
}

// A null name and an empty one both mean the key's default value.
std::string_view valueName(LPCSTR lpValueName) { return lpValueName ? lpValueName : ""; }

}  // namespace

// Counts table entries of the current machine. Predefined handles are not in the table and do not
// count.
std::size_t openRegistryKeyCount() { return keyTable().size(); }
std::size_t registryKeysClosedAtExit() { return keyTable().closedAtExit(); }

}  // namespace win32

using win32::enter;
using win32::registry::Key;

/* RegOpenKeyExA (win32) */
LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  // The result is nulled right after this check, so each later failure leaves the caller with a
  // null handle and not an old one.
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Checked before the handle is looked at, so an injected failure wins over an invalid handle.
  if (machine::Machine::current().faultFails("RegOpenKeyEx")) return ERROR_ACCESS_DENIED;
  auto door = enter(hKey, "RegOpenKeyExA");
  if (door.error != ERROR_SUCCESS) return door.error;
  std::string_view path;
  if (LONG error = win32::subKeyPath(lpSubKey, &path); error != ERROR_SUCCESS) return error;
  // The rights of hKey are not consulted for opening; the new handle's rights come from samDesired
  // alone.
  auto key = win32::registry::tree().find(door.key, path);
  if (!key) return ERROR_FILE_NOT_FOUND;
  *phkResult = win32::keyTable().insert(std::move(key), win32::grantedFor(samDesired));
  return ERROR_SUCCESS;
}

/* RegOpenKeyA (win32) */
LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // A real sub-key goes through RegOpenKeyExA, which does the fault check itself. An empty or null
  // one yields hKey again without a new table entry, so closing the result closes the original
  // handle as well.
  if (lpSubKey && *lpSubKey) return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
  *phkResult = nullptr;
  // Uses the fault name of the Ex form, so one injected fault hits both ways of opening a key.
  if (machine::Machine::current().faultFails("RegOpenKeyEx")) return ERROR_ACCESS_DENIED;
  auto door = enter(hKey, "RegOpenKeyA");
  if (door.error != ERROR_SUCCESS) return door.error;
  *phkResult = hKey;
  return ERROR_SUCCESS;
}

/* RegCreateKeyExA (win32) */
LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;  // classes are not kept; RegQueryInfoKeyA answers an empty one
  (void)lpSecurityAttributes;
  // Unlike RegCreateKeyA, a null sub-key is an error here, though an empty string gets through.
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  auto door = enter(hKey, "RegCreateKeyExA");
  if (door.error != ERROR_SUCCESS) return door.error;
  std::string_view path;
  if (LONG error = win32::subKeyPath(lpSubKey, &path); error != ERROR_SUCCESS) return error;
  auto& tree = win32::registry::tree();
  // An existing key is simply opened: KEY_CREATE_SUB_KEY is not needed, and a volatile option in
  // the call does not change the key.
  auto key = tree.find(door.key, path);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (!key) {
    if (!win32::allows(door, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // The 9x family ignores the volatile option and makes an ordinary key.
    bool isVolatile = win32::ntFamily() && (dwOptions & REG_OPTION_VOLATILE);
    // Below a volatile key only volatile keys can be made.
    auto deepest = win32::deepestExisting(door.key, path);
    // If A is volatile and "A\B\C" is requested without the volatile option, the deepest existing
    // key is A and the call fails before anything is created.
    if (deepest->isVolatile() && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    key = tree.create(door.key, path, isVolatile);
    disposition = REG_CREATED_NEW_KEY;
  }
  *phkResult = win32::keyTable().insert(std::move(key), win32::grantedFor(samDesired));
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

/* RegCreateKeyA (win32) */
LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // As in RegOpenKeyA, an empty path falls through and returns hKey itself, with no second handle
  // to close.
  if (lpSubKey && *lpSubKey)
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
  *phkResult = nullptr;
  auto door = enter(hKey, "RegCreateKeyA");
  if (door.error != ERROR_SUCCESS) return door.error;
  *phkResult = hKey;
  return ERROR_SUCCESS;
}

/* RegQueryValueExA (win32) */
LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
  (void)lpReserved;
  if (machine::Machine::current().faultFails("RegQueryValueEx")) return ERROR_CANTREAD;
  // A buffer without its size cannot be filled within bounds. Leaving both null is fine and asks
  // only for the type or for existence.
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  auto door = enter(hKey, "RegQueryValueExA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  const auto* value = door.key->value(win32::valueName(lpValueName));
  if (!value) return ERROR_FILE_NOT_FOUND;
  // Written before the size check, so the caller learns the type even when the call ends in
  // ERROR_MORE_DATA.
  if (lpType) *lpType = value->type;
  if (!lpcbData) return ERROR_SUCCESS;
  auto size = static_cast<DWORD>(value->data.size());
  if (lpData) {
    // Nothing is copied when the buffer is too small. For a 10-byte value and a 4-byte buffer, the
    // buffer stays untouched and *lpcbData becomes 10, so the caller can allocate and ask again.
    // RegEnumValueA differs: it copies the part that fits.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    std::copy(value->data.begin(), value->data.end(), lpData);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

/* RegSetValueExA (win32) */
LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, CONST BYTE* lpData,
                           DWORD cbData) {
  (void)Reserved;
  auto door = enter(hKey, "RegSetValueExA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Null data with a count of zero is accepted and stores an empty value.
  if (!lpData && cbData) return ERROR_NOACCESS;
  door.key->setValue(win32::valueName(lpValueName), dwType, std::span<const BYTE>(lpData, lpData ? cbData : 0));
  return ERROR_SUCCESS;
}

/* RegEnumKeyExA (win32) */
LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcName, LPDWORD lpReserved, LPSTR lpClass,
                          LPDWORD lpcClass, PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  if (!lpName || !lpcName) return ERROR_INVALID_PARAMETER;
  auto door = enter(hKey, "RegEnumKeyExA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  // The order is rebuilt on each call, so an index is stable only while the subkeys are. With a, b
  // and c, deleting a moves b to index 0; a loop that deletes as it goes should keep asking for
  // index 0.
  auto order = win32::enumerationOrder(*door.key);
  if (dwIndex >= order.size()) return ERROR_NO_MORE_ITEMS;
  const Key& key = *order[dwIndex];
  // *lpcName counts the terminator on the way in but not on the way out: "Setup" needs 6 and
  // returns 5.
  if (key.name().size() + 1 > *lpcName) return ERROR_MORE_DATA;
  if (lpClass && lpcClass) {
    // Tested before the name is copied, so a failure leaves the name buffer as it was.
    if (*lpcClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = '\0';
    *lpcClass = 0;
  }
  std::memcpy(lpName, key.name().c_str(), key.name().size() + 1);
  *lpcName = static_cast<DWORD>(key.name().size());
  if (lpftLastWriteTime) *lpftLastWriteTime = win32::fileTime(key.lastWriteTime());
  return ERROR_SUCCESS;
}

/* RegEnumKeyA (win32) */
LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  // A local copy, because RegEnumKeyExA writes the name length back through this pointer.
  DWORD size = cchName;
  return RegEnumKeyExA(hKey, dwIndex, lpName, &size, nullptr, nullptr, nullptr, nullptr);
}

/* RegEnumValueA (win32) */
// A data buffer that is too small still receives the part that fits, with
// ERROR_MORE_DATA and the full size.
LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  (void)lpReserved;
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  auto door = enter(hKey, "RegEnumValueA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  // Values are indexed in stored order on both Windows families; only subkeys are sorted.
  const auto& values = door.key->values();
  if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
  const auto& value = values[dwIndex];
  // The name must fit whole, with its terminator, and is never cut short as the data can be.
  if (value.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  std::memcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
  *lpcchValueName = static_cast<DWORD>(value.name.size());
  if (lpType) *lpType = value.type;
  if (!lpcbData) return ERROR_SUCCESS;
  auto size = static_cast<DWORD>(value.data.size());
  LONG result = ERROR_SUCCESS;
  if (lpData) {
    // For 10 bytes of data and room for 4, four bytes are copied, the result is ERROR_MORE_DATA
    // and *lpcbData becomes 10.
    DWORD copied = std::min(size, *lpcbData);
    std::copy_n(value.data.begin(), copied, lpData);
    if (copied < size) result = ERROR_MORE_DATA;
  }
  *lpcbData = size;
  return result;
}

/* RegQueryInfoKeyA (win32) */
LONG WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                             LPDWORD lpcMaxSubKeyLen, LPDWORD lpcMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcMaxValueNameLen, LPDWORD lpcMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                             PFILETIME lpftLastWriteTime) {
  (void)lpReserved;
  auto door = enter(hKey, "RegQueryInfoKeyA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  const Key& key = *door.key;
  if (lpClass && lpcClass) {
    if (*lpcClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = '\0';
  }
  if (lpcClass) *lpcClass = 0;
  // These maxima leave out the terminator, so a buffer for RegEnumKeyExA needs one character more.
  // They stay 0 for a key without subkeys or values.
  DWORD maxSubKey = 0, maxName = 0, maxData = 0;
  for (auto& k : key.subkeys()) maxSubKey = std::max(maxSubKey, static_cast<DWORD>(k->name().size()));
  for (auto& v : key.values()) {
    maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
    maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
  }
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key.subkeys().size());
  if (lpcMaxSubKeyLen) *lpcMaxSubKeyLen = maxSubKey;
  if (lpcMaxClassLen) *lpcMaxClassLen = 0;
  if (lpcValues) *lpcValues = static_cast<DWORD>(key.values().size());
  if (lpcMaxValueNameLen) *lpcMaxValueNameLen = maxName;
  if (lpcMaxValueLen) *lpcMaxValueLen = maxData;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = win32::fileTime(key.lastWriteTime());
  return ERROR_SUCCESS;
}

/* RegDeleteKeyA (win32) */
LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  auto door = enter(hKey, "RegDeleteKeyA");
  if (door.error != ERROR_SUCCESS) return door.error;
  std::string_view path;
  if (LONG error = win32::subKeyPath(lpSubKey, &path); error != ERROR_SUCCESS) return error;
  std::shared_ptr<Key> key;
  // An empty path means the handle's own key, which takes the delete right and must not be a root.
  // For a named sub-key the rights of hKey are not asked for.
  if (path.empty()) {
    if (door.predefined || !win32::allows(door, win32::kDelete)) return ERROR_ACCESS_DENIED;
    key = door.key;
  } else {
    key = win32::registry::tree().find(door.key, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
  }
  // Windows 9x takes the subtree; the NT family refuses a key with subkeys.
  switch (win32::registry::tree().remove(*key, !win32::ntFamily())) {
    case win32::registry::Tree::Removal::Deleted:
      return ERROR_SUCCESS;
    // Both refusals reach the caller as ERROR_ACCESS_DENIED: subkeys on the NT family, or a root
    // reached through a path.
    case win32::registry::Tree::Removal::HasSubkeys:
    case win32::registry::Tree::Removal::IsRoot:
      break;
  }
  return ERROR_ACCESS_DENIED;
}

/* RegDeleteValueA (win32) */
LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  auto door = enter(hKey, "RegDeleteValueA");
  if (door.error != ERROR_SUCCESS) return door.error;
  if (!win32::allows(door, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return door.key->deleteValue(win32::valueName(lpValueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

/* RegFlushKey (win32) */
LONG WINAPI RegFlushKey(HKEY hKey) {
  // The handle is only checked; the flush below covers the whole tree and not just this key.
  auto door = enter(hKey, "RegFlushKey");
  if (door.error != ERROR_SUCCESS) return door.error;
  try {
    win32::registry::tree().flush();
  } catch (const win32::registry::FileError& e) {
    // The exception must not leave a C-style API call, so its text goes to the trace and the
    // caller gets an error code.
    win32::trace(std::string("RegFlushKey: ") + e.what());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

/* RegCloseKey (win32) */
LONG WINAPI RegCloseKey(HKEY hKey) {
  // Predefined handles have no table entry, so closing them does nothing and succeeds.
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER)
    return ERROR_SUCCESS;
  // Goes to the table directly and not through enter(), which would answer ERROR_KEY_DELETED; this
  // way a handle to a deleted key can still be closed.
  return win32::keyTable().remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
