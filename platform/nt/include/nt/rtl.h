// Run-time library: counted strings, memory helpers, the C run-time's wide
// formatting as the kernel exports it. WCHAR is 16 bits; u"..." literals are
// accepted wherever the platform takes a PCWSTR.
#pragma once

#include <cstring>

#include "status.h"

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

struct STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
typedef STRING ANSI_STRING, OEM_STRING;
typedef STRING* PSTRING, *PANSI_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

// Treats a char16_t literal as the platform's wide text.
inline PCWSTR WSTR(const char16_t* text) { return reinterpret_cast<PCWSTR>(text); }

#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))

/* RtlCompareMemory (nt): the number of leading bytes that match */
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
inline VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, const char16_t* SourceString) {
  RtlInitUnicodeString(DestinationString, WSTR(SourceString));
}
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString);
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
inline NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, const char16_t* Source) {
  return RtlAppendUnicodeToString(Destination, WSTR(Source));
}
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// With AllocateDestinationString the buffer comes from paged pool; free it
// with RtlFreeUnicodeString / RtlFreeAnsiString.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// The C run-time's wide-string functions over 16-bit WCHAR. In a format,
// %s and %ws take a wide string, %S and %hs a narrow one; %c, %d, %i, %u,
// %x, %X, %o with the flags, width, precision and l/h/ll/I64 sizes work.
SIZE_T wcslen(PCWSTR String);
PWSTR wcscpy(PWSTR Destination, PCWSTR Source);
PWSTR wcscat(PWSTR Destination, PCWSTR Source);
int wcscmp(PCWSTR String1, PCWSTR String2);
int swprintf(PWSTR Buffer, PCWSTR Format, ...);
int swprintf(PWSTR Buffer, const char16_t* Format, ...);
int _snwprintf(PWSTR Buffer, SIZE_T Count, PCWSTR Format, ...);
int _snwprintf(PWSTR Buffer, SIZE_T Count, const char16_t* Format, ...);

// GUIDs
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualGUID(a, b) ((a) == (b))
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
