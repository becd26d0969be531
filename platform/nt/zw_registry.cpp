// The kernel's view of the registry: "\Registry\Machine\..." is the tree the
// user-mode calls share. Names and string data are kept as 8-bit text there;
// this view widens them to UTF-16 on the way out, byte for byte, so a string
// keeps exactly the terminator it was stored with.
#include <cstring>
#include <optional>

#include "platform/nt/zw_handles.h"
#include "win32/registry.h"

using namespace nt::detail;
namespace registry = win32::registry;

namespace {

class ZwKey : public ZwObject {
 public:
  explicit ZwKey(std::shared_ptr<registry::Key> key) : key(std::move(key)) {}
  std::shared_ptr<registry::Key> key;
};

// The OS version's own keys are made once per machine, before the first
// lookup, so the first driver to look finds them.
struct OsKeys {
  explicit OsKeys(machine::Machine&) { nt::seedOsRegistryKeys(); }
};

void ensureOsKeys() { theMachine().service<OsKeys>(); }

// A UTF-16 name in the tree's 8-bit form; none when a character has no
// 8-bit form (no key or value can have that name).
std::optional<std::string> narrowName(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c > 0xFF) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<BYTE> wideBytes(std::u16string_view text) {
  std::vector<BYTE> out(text.size() * sizeof(char16_t));
  if (!text.empty()) std::memcpy(out.data(), text.data(), out.size());
  return out;
}

bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The data as the kernel's registry hands it out.
std::vector<BYTE> kernelData(const registry::Value& value) {
  if (!isString(value.type)) return value.data;
  return wideBytes(toU16(std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size())));
}

ULONG alignUp(ULONG n, ULONG to) { return (n + to - 1) / to * to; }

template <class T>
void put(PVOID buffer, ULONG offset, const T& field) {
  std::memcpy(static_cast<UCHAR*>(buffer) + offset, &field, sizeof field);
}

// Lays out one answer: the fixed part, then the variable part. Writes
// nothing when not even the fixed part fits, and only the fixed part when
// the rest does not.
NTSTATUS answer(PVOID buffer, ULONG length, PULONG resultLength, ULONG fixedSize, ULONG neededSize,
                const std::function<void()>& writeFixed, const std::function<void()>& writeRest) {
  *resultLength = neededSize;
  if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  writeFixed();
  if (length < neededSize) return STATUS_BUFFER_OVERFLOW;
  writeRest();
  return STATUS_SUCCESS;
}

}  // namespace

namespace nt {

void seedOsRegistryKeys() {
  auto& tree = registry::tree();
  bool ntFamily = machine::isNtFamily(theMachine().os());
  // Each family spells the hive's first key its own way.
  auto controlSet = tree.create(tree.root(registry::Root::LocalMachine),
                                ntFamily ? "SYSTEM\\CurrentControlSet" : "System\\CurrentControlSet");
  tree.create(controlSet, "Control");
  tree.create(controlSet, "Services");
  tree.create(controlSet, ntFamily ? "Control\\Class" : "Services\\Class");
}

}  // namespace nt

/* ZwOpenKey (nt) */
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (irqlAbove("ZwOpenKey", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  ensureOsKeys();
  if (theMachine().faultFails("ZwOpenKey")) return STATUS_ACCESS_DENIED;

  auto name = narrowName(toU16(ObjectAttributes->ObjectName));
  if (!name) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::shared_ptr<registry::Key> key;
  if (ObjectAttributes->RootDirectory) {
    std::shared_ptr<ZwKey> root;
    if (NTSTATUS status = zwObjectAs(ObjectAttributes->RootDirectory, &root); !NT_SUCCESS(status)) return status;
    if (root->key->deleted()) return STATUS_KEY_DELETED;
    // Below a key, names are relative.
    if (!name->empty() && name->front() == '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    key = registry::tree().find(root->key, *name);
  } else {
    if (name->empty() || name->front() != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    key = registry::tree().findNative(*name);
  }
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  *KeyHandle = insertZwHandle(std::make_shared<ZwKey>(std::move(key)));
  return STATUS_SUCCESS;
}

/* ZwQueryValueKey (nt) */
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength) {
  if (irqlAbove("ZwQueryValueKey", PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_STATE;
  std::shared_ptr<ZwKey> key;
  if (NTSTATUS status = zwObjectAs(KeyHandle, &key); !NT_SUCCESS(status)) return status;
  if (!ResultLength) return STATUS_INVALID_PARAMETER;
  if (KeyValueInformationClass != KeyValueBasicInformation && KeyValueInformationClass != KeyValueFullInformation &&
      KeyValueInformationClass != KeyValuePartialInformation)
    return STATUS_INVALID_PARAMETER;
  if (key->key->deleted()) return STATUS_KEY_DELETED;
  if (theMachine().faultFails("ZwQueryValueKey")) return STATUS_REGISTRY_IO_FAILED;

  auto name = narrowName(toU16(ValueName));  // no name: the default value
  const registry::Value* value = name ? key->key->value(*name) : nullptr;
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;

  std::vector<BYTE> nameBytes = wideBytes(toU16(value->name));
  std::vector<BYTE> data = kernelData(*value);
  auto nameLength = static_cast<ULONG>(nameBytes.size());
  auto dataLength = static_cast<ULONG>(data.size());
  PVOID out = KeyValueInformation;
  switch (KeyValueInformationClass) {
    case KeyValueBasicInformation: {
      constexpr ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      return answer(
          out, Length, ResultLength, fixed, fixed + nameLength,
          [&] {
            put(out, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), ULONG{0});
            put(out, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), ULONG{value->type});
            put(out, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameLength);
          },
          [&] {
            if (nameLength) std::memcpy(static_cast<UCHAR*>(out) + fixed, nameBytes.data(), nameLength);
          });
    }
    case KeyValueFullInformation: {
      constexpr ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data starts on a ULONG boundary after the name.
      ULONG dataOffset = alignUp(fixed + nameLength, sizeof(ULONG));
      return answer(
          out, Length, ResultLength, fixed, dataOffset + dataLength,
          [&] {
            put(out, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), ULONG{0});
            put(out, offsetof(KEY_VALUE_FULL_INFORMATION, Type), ULONG{value->type});
            put(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
            put(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataLength);
            put(out, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameLength);
          },
          [&] {
            auto* bytes = static_cast<UCHAR*>(out);
            if (nameLength) std::memcpy(bytes + fixed, nameBytes.data(), nameLength);
            std::memset(bytes + fixed + nameLength, 0, dataOffset - fixed - nameLength);
            if (dataLength) std::memcpy(bytes + dataOffset, data.data(), dataLength);
          });
    }
    case KeyValuePartialInformation: {
      constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      return answer(
          out, Length, ResultLength, fixed, fixed + dataLength,
          [&] {
            put(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), ULONG{0});
            put(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), ULONG{value->type});
            put(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataLength);
          },
          [&] {
            if (dataLength) std::memcpy(static_cast<UCHAR*>(out) + fixed, data.data(), dataLength);
          });
    }
  }
  return STATUS_INVALID_PARAMETER;
}
