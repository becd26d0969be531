// Counted strings and registry keys for drivers. Buffers come from
// non-paged pool, so neither holds anything the pool does not account.
#pragma once

#include <wdm.h>

// Pool tag of every allocation the kit makes on a driver's behalf.
inline constexpr ULONG kKitPoolTag = 0x206D6457;  // "Wdm "

class KitUnicodeString {
 public:
  KitUnicodeString() = default;
  // "prefix" followed by the digits of number in the radix.
  KitUnicodeString(const char16_t* prefix, ULONG number, ULONG radix = 10);
  explicit KitUnicodeString(const char16_t* text);
  ~KitUnicodeString() { Release(); }
  KitUnicodeString(const KitUnicodeString&) = delete;
  KitUnicodeString& operator=(const KitUnicodeString&) = delete;

  // Appends text; false when the pool is empty.
  bool Append(const char16_t* text);
  bool Append(PCUNICODE_STRING text);
  VOID Release();

  bool IsValid() const { return string_.Buffer != nullptr; }
  PUNICODE_STRING Get() { return &string_; }
  operator PUNICODE_STRING() { return &string_; }
  PCWSTR Text() const { return string_.Buffer; }
  USHORT Length() const { return string_.Length; }

 private:
  bool Reserve(USHORT bytes);
  UNICODE_STRING string_{0, 0, nullptr};
};

class KitRegistryKey {
 public:
  // Opens the key by its full path ("\Registry\Machine\...").
  explicit KitRegistryKey(PCUNICODE_STRING path, ACCESS_MASK access = KEY_READ,
                          ULONG attributes = OBJ_CASE_INSENSITIVE);
  // Opens the subkey of a key given by its full path.
  KitRegistryKey(PCUNICODE_STRING parent, const char16_t* subkey, ACCESS_MASK access = KEY_READ,
                 ULONG attributes = OBJ_CASE_INSENSITIVE);
  ~KitRegistryKey();
  KitRegistryKey(const KitRegistryKey&) = delete;
  KitRegistryKey& operator=(const KitRegistryKey&) = delete;

  // Negative when the key could not be opened.
  NTSTATUS Status() const { return status_; }
  HANDLE Handle() const { return handle_; }
  // A REG_DWORD value; STATUS_SUCCESS when it was read.
  [[nodiscard]] NTSTATUS QueryValue(const char16_t* name, PULONG value);

 private:
  void Open(PUNICODE_STRING path, ACCESS_MASK access, ULONG attributes);
  HANDLE handle_ = nullptr;
  NTSTATUS status_ = STATUS_OBJECT_NAME_NOT_FOUND;
};
