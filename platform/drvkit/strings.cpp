// Counted strings and registry keys.
#include "drvkit/kit_strings.h"

// Either the whole text is built or the string is left empty. Prefix "Dev" with number 10 and
// radix 16 gives "DevA". The digit buffer holds 40 characters, enough for the 32 digits of a ULONG
// in radix 2.
KitUnicodeString::KitUnicodeString(const char16_t* prefix, ULONG number, ULONG radix) {
  if (!Append(prefix)) return;
  WCHAR digits[40];
  UNICODE_STRING text{0, sizeof digits, digits};
  if (!NT_SUCCESS(RtlIntegerToUnicodeString(number, radix, &text)) || !Append(&text)) Release();
}

KitUnicodeString::KitUnicodeString(const char16_t* text) { Append(text); }

// The size given leaves out the terminator, which is added here: 6 bytes of text need a buffer of
// 8. The old text is copied without its terminator, which Append writes anew. If the allocation
// fails, the old buffer and text stay as they were.
bool KitUnicodeString::Reserve(USHORT bytes) {
  if (bytes + sizeof(WCHAR) <= string_.MaximumLength) return true;
  USHORT size = static_cast<USHORT>(bytes + sizeof(WCHAR));
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, kKitPoolTag));
  if (!buffer) return false;
  if (string_.Buffer) {
    std::memcpy(buffer, string_.Buffer, string_.Length);
    ExFreePoolWithTag(string_.Buffer, kKitPoolTag);
  }
  string_.Buffer = buffer;
  string_.MaximumLength = size;
  return true;
}

bool KitUnicodeString::Append(PCUNICODE_STRING text) {
  USHORT length = static_cast<USHORT>(string_.Length + text->Length);
  if (!Reserve(length)) return false;
  std::memcpy(reinterpret_cast<PUCHAR>(string_.Buffer) + string_.Length, text->Buffer, text->Length);
  string_.Length = length;
  string_.Buffer[length / sizeof(WCHAR)] = 0;
  return true;
}

bool KitUnicodeString::Append(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return Append(&s);
}

VOID KitUnicodeString::Release() {
  if (string_.Buffer) ExFreePoolWithTag(string_.Buffer, kKitPoolTag);
  string_ = UNICODE_STRING{0, 0, nullptr};
}

KitRegistryKey::KitRegistryKey(PCUNICODE_STRING path, ACCESS_MASK access, ULONG attributes) {
  KitUnicodeString name;
  if (!name.Append(path)) {
    status_ = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  Open(name, access, attributes);
}

KitRegistryKey::KitRegistryKey(PCUNICODE_STRING parent, const char16_t* subkey, ACCESS_MASK access,
                               ULONG attributes) {
  KitUnicodeString name;
  if (!name.Append(parent) || !name.Append(u"\\") || !name.Append(subkey)) {
    status_ = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  Open(name, access, attributes);
}

void KitRegistryKey::Open(PUNICODE_STRING path, ACCESS_MASK access, ULONG attributes) {
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, path, attributes, nullptr, nullptr);
  status_ = ZwOpenKey(&handle_, access, &attrs);
  // A null handle marks the failed open: the destructor then closes nothing and QueryValue returns
  // the stored open status.
  if (!NT_SUCCESS(status_)) handle_ = nullptr;
}

KitRegistryKey::~KitRegistryKey() {
  if (handle_) ZwClose(handle_);
}

NTSTATUS KitRegistryKey::QueryValue(const char16_t* name, PULONG value) {
  if (!handle_) return status_;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  // There is room for one ULONG of data. A longer value makes the query return
  // STATUS_BUFFER_OVERFLOW, which is not a success code, so it is returned and the caller's value
  // stays untouched.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG got = 0;
  NTSTATUS status = ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &got);
  if (!NT_SUCCESS(status)) return status;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
  std::memcpy(value, info->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}
