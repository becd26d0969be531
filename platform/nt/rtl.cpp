// Run-time library: counted strings and the wide C run-time functions.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/nt/kernel.h"

namespace nt::detail {

// Length counts bytes and no terminator is looked for, so a Length of 10 gives five characters,
// embedded zeros included. A null string or buffer gives an empty result.
std::u16string toU16(const UNICODE_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

// Maps each byte to the code point of the same value. Without the unsigned step a signed char 0xE9
// would turn into 0xFFE9 instead of 0x00E9.
std::u16string toU16(std::string_view s) {
  std::u16string out;
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Keeps ASCII only. Every other code unit becomes one question mark, so a surrogate pair yields
// two.
std::string toUtf8(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Changes only a to z and leaves accented letters alone. The case-insensitive comparisons below
// inherit this limit.
std::u16string upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

namespace {

// Null gives an empty text, so a null wide argument prints as nothing.
std::u16string widen(const WCHAR* s) {
  std::u16string out;
  if (s)
    while (*s) out += static_cast<char16_t>(*s++);
  return out;
}

// The wide formatter behind swprintf and _snwprintf.
std::u16string formatWide(const WCHAR* format, va_list args) {
  std::u16string out;
  for (const WCHAR* p = format; *p; ++p) {
    if (*p != u'%') {
      out += static_cast<char16_t>(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out += u'%';
      continue;
    }
    // Gathers flags, width and precision as narrow text for the host's snprintf. The size prefix
    // is kept apart in size, because its meaning differs from the host's: "%08lX" leaves "%08"
    // here and Long there.
    std::string conversion = "%";
    while (*p == u'-' || *p == u'0' || *p == u'+' || *p == u' ' || *p == u'#') conversion += static_cast<char>(*p++);
    while (*p >= u'0' && *p <= u'9') conversion += static_cast<char>(*p++);
    if (*p == u'.') {
      conversion += '.';
      ++p;
      while (*p >= u'0' && *p <= u'9') conversion += static_cast<char>(*p++);
    }
    enum { Int, Long, LongLong, Short, Wide, Narrow } size = Int;
    if (*p == u'l') {
      ++p;
      // Long is later read as a plain int, because a Windows LONG has 32 bits even where the
      // host's long has 64.
      size = Long;
      if (*p == u'l') {
        ++p;
        size = LongLong;
      }
    } else if (*p == u'h') {
      ++p;
      size = Short;
    } else if (*p == u'w') {
      ++p;
      size = Wide;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      p += 3;
      size = LongLong;
    }
    WCHAR conv = *p;
    // The format ended within a conversion. Stopping here keeps the loop from stepping past the
    // terminator.
    if (!conv) break;
    char buffer[128];
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        // Rebuilds the conversion with a host prefix only for 64-bit values, so "%08lX" becomes
        // "%08X" and "%I64d" becomes "%lld". The type fetched by va_arg below must match this
        // choice.
        std::string f = conversion + (size == LongLong ? "ll" : "") + static_cast<char>(conv);
        if (size == LongLong) {
          long long v = va_arg(args, long long);
          std::snprintf(buffer, sizeof buffer, f.c_str(), v);
        } else {
          int v = va_arg(args, int);
          // The argument arrives promoted to int and is cut back to 16 bits: 65535 prints as -1
          // with %hd and as 65535 with %hu.
          if (size == Short) v = (conv == u'd' || conv == u'i') ? static_cast<short>(v) : static_cast<unsigned short>(v);
          std::snprintf(buffer, sizeof buffer, f.c_str(), v);
        }
        out += toU16(buffer);
        break;
      }
      case u'c': {
        // Characters are promoted to int when passed through an ellipsis, so int is the type to
        // fetch.
        int v = va_arg(args, int);
        out += static_cast<char16_t>(v);
        break;
      }
      case u's':
      case u'S': {
        // In a wide format %s means a wide string unless h precedes it, while %S means a narrow
        // one unless w or l does.
        bool wide = conv == u's' ? size != Short : size == Wide || size == Long;
        std::u16string text;
        if (wide) {
          text = widen(va_arg(args, const WCHAR*));
        } else {
          const char* s = va_arg(args, const char*);
          text = toU16(s ? s : "");
        }
        // width and left alignment
        bool left = conversion.find('-') != std::string::npos;
        std::size_t width = 0;
        for (char c : conversion)
          if (c >= '1' && c <= '9') {
            width = std::stoul(conversion.substr(conversion.find(c)));
            break;
          }
        // At most one of the two paddings applies, and a text as wide as the field or wider is
        // added whole.
        if (text.size() < width && !left) out.append(width - text.size(), u' ');
        out += text;
        if (text.size() < width && left) out.append(width - text.size(), u' ');
        break;
      }
      case u'p': {
        void* v = va_arg(args, void*);
        std::snprintf(buffer, sizeof buffer, "%p", v);
        out += toU16(buffer);
        break;
      }
      // No argument is fetched for an unknown letter, as its type cannot be known. The letter is
      // shown behind a percent sign instead.
      default:
        out += u'%';
        out += static_cast<char16_t>(conv);
    }
  }
  return out;
}

// Unbounded, count is ignored and the buffer must have room for the text and its terminator.
// Bounded with a count of 4, "abc" is stored with its terminator and returns 3, while "abcde"
// stores "abcd" with no terminator and returns -1.
int storeWide(PWSTR buffer, SIZE_T count, const std::u16string& text, bool bounded) {
  if (!bounded) {
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::size_t n = text.size() < count ? text.size() : count;
  for (std::size_t i = 0; i < n; ++i) buffer[i] = text[i];
  if (text.size() < count) {
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  return -1;  // does not fit: no terminator, as _snwprintf does
}

}  // namespace

}  // namespace nt::detail

using namespace nt::detail;

/* RtlCompareMemory (nt) */
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto a = static_cast<const UCHAR*>(Source1);
  auto b = static_cast<const UCHAR*>(Source2);
  // Ends as the number of leading bytes that agree, not as an ordering: "abcd" against "abxd"
  // gives 2, and equal blocks give Length.
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

/* RtlInitUnicodeString (nt) */
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  // Nothing is copied. The string points at the caller's text, which must outlive it and must not
  // be written through it if it is constant.
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  SIZE_T n = wcslen(SourceString);
  // Both counts are in bytes and only the second includes the terminator, so "abc" gives 6 and 8.
  // As the fields have 16 bits, the source may have at most 32766 characters.
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  DestinationString->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
}

/* RtlInitAnsiString (nt) */
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  SIZE_T n = std::strlen(SourceString);
  // One byte per character here, so "abc" gives 3 and 4.
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
}

/* RtlInitString (nt) */
VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
  RtlInitAnsiString(DestinationString, SourceString);
}

/* RtlCopyUnicodeString (nt): copies what fits, terminates when room is left */
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  // A null source empties the destination but leaves its buffer and capacity as they are.
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  // With a capacity of 6 bytes and a source of 10, three characters are copied and no terminator
  // follows. The caller gets no status and can notice the cut only by comparing lengths.
  USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                      : DestinationString->MaximumLength;
  // Source and destination may overlap, which memmove allows.
  std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

/* RtlAppendUnicodeStringToString (nt) */
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (!Source || Source->Length == 0) return STATUS_SUCCESS;
  // Unlike the copy above, this takes all or nothing: 8 bytes plus 6 into a capacity of 12 fails
  // and changes nothing. The sum is computed as int, so it cannot wrap at 16 bits.
  if (Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
  // The terminator is a courtesy when room is left. It is not part of Length, and its lack is no
  // error.
  if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

/* RtlAppendUnicodeToString (nt) */
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  UNICODE_STRING s;
  // A null Source becomes a string of length 0, which the append accepts as nothing to do.
  RtlInitUnicodeString(&s, Source);
  return RtlAppendUnicodeStringToString(Destination, &s);
}

/* RtlUpcaseUnicodeChar (nt) */
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
  return (SourceCharacter >= u'a' && SourceCharacter <= u'z') ? static_cast<WCHAR>(SourceCharacter - 32)
                                                               : SourceCharacter;
}

/* RtlCompareUnicodeString (nt) */
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Works on copies, so folding the case leaves the caller's strings untouched. A null string
  // compares as an empty one.
  std::u16string a = toU16(String1), b = toU16(String2);
  if (CaseInSensitive) {
    a = upper(a);
    b = upper(b);
  }
  // Orders by code unit value, not by language rules, and reduces the result to -1, 0 or 1.
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

/* RtlEqualUnicodeString (nt) */
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

/* RtlPrefixUnicodeString (nt) */
BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  std::u16string a = toU16(String1), b = toU16(String2);
  if (CaseInSensitive) {
    a = upper(a);
    b = upper(b);
  }
  // String1 is the prefix looked for in String2. compare() clips its range to the end of b, so a
  // longer String1 is simply unequal, and an empty one matches any string.
  return b.compare(0, a.size(), a) == 0 && a.size() <= b.size();
}

/* RtlIntegerToUnicodeString (nt) */
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  std::u16string digits;
  // The body runs at least once, so that 0 gives the digit "0" and not an empty string.
  do {
    ULONG d = Value % Base;
    // Remainders come lowest digit first, hence the insertion at the front: 26 in base 16 yields
    // A, then 1, and reads "1A".
    digits.insert(digits.begin(), static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10));
    Value /= Base;
  } while (Value);
  USHORT bytes = static_cast<USHORT>(digits.size() * sizeof(WCHAR));
  // Only the digits have to fit: "255" needs 6 bytes, and a terminator is added only if 8 are
  // there. On failure String is left unchanged.
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (std::size_t i = 0; i < digits.size(); ++i) String->Buffer[i] = digits[i];
  String->Length = bytes;
  if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[digits.size()] = 0;
  return STATUS_SUCCESS;
}

/* RtlUnicodeStringToInteger (nt) */
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  std::u16string s = toU16(String);
  std::size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  // Only a base of 0 lets a prefix choose the base, and the prefix letter must be lower case.
  // "0x1F" then gives 31, whereas with an explicit base of 16 the x ends the number and the result
  // is 0.
  if (Base == 0) {
    Base = 10;
    if (i + 1 < s.size() && s[i] == u'0') {
      if (s[i + 1] == u'x') Base = 16, i += 2;
      else if (s[i + 1] == u'o') Base = 8, i += 2;
      else if (s[i + 1] == u'b') Base = 2, i += 2;
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG v = 0;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    // 99 lies above every permitted base, so a character that is no digit ends the loop in the
    // next step.
    ULONG d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 99;
    // Trailing text is no error: "12ab" in base 10 gives 12. A string without digits gives 0, also
    // with success.
    if (d >= Base) break;
    v = v * Base + d;
  }
  *Value = negative ? static_cast<ULONG>(-static_cast<LONG>(v)) : v;
  return STATUS_SUCCESS;
}

/* RtlAnsiStringToUnicodeString (nt) */
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
  ULONG bytes = SourceString->Length * sizeof(WCHAR);
  // Keeps text plus terminator within the 16-bit length fields. A source of 32766 characters needs
  // 65534 bytes and passes, one more is refused, even when the caller brings the buffer.
  if (bytes + sizeof(WCHAR) > 0xFFFE) return STATUS_INVALID_PARAMETER_2;
  // An allocated buffer belongs to the caller, who gives it back with RtlFreeUnicodeString.
  // Otherwise the existing buffer has to hold the characters, though not necessarily a terminator.
  if (AllocateDestinationString) {
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, DestinationString->MaximumLength, nt::poolTag("Strg")));
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each byte becomes the code point of the same value, as in toU16, with no code page involved.
  for (USHORT i = 0; i < SourceString->Length; ++i)
    DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
  DestinationString->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[SourceString->Length] = 0;
  return STATUS_SUCCESS;
}

/* RtlUnicodeStringToAnsiString (nt) */
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
  USHORT chars = SourceString->Length / sizeof(WCHAR);
  if (AllocateDestinationString) {
    // Halving a 16-bit byte count leaves at most 32767, so adding one for the terminator cannot
    // overflow.
    DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    DestinationString->Buffer =
        static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, DestinationString->MaximumLength, nt::poolTag("Strg")));
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
  } else if (chars > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each code unit gives exactly one byte, which is why the size could be settled beforehand.
  // Units above 0xFF become question marks.
  for (USHORT i = 0; i < chars; ++i) {
    WCHAR c = SourceString->Buffer[i];
    DestinationString->Buffer[i] = c < 0x100 ? static_cast<CHAR>(c) : '?';
  }
  DestinationString->Length = chars;
  if (chars < DestinationString->MaximumLength) DestinationString->Buffer[chars] = 0;
  return STATUS_SUCCESS;
}

/* RtlFreeUnicodeString (nt) */
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // The buffer must come from the pool, as the converting functions allocate it. A string set up
  // by RtlInitUnicodeString points at the caller's own text and must not be passed here.
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  // Cleared so that a second call on the same string frees nothing.
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

/* RtlFreeAnsiString (nt) */
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  // Cleared for the same reason as in RtlFreeUnicodeString.
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

/* wcslen (nt) */
SIZE_T wcslen(PCWSTR String) {
  // Counts characters, so callers that fill a UNICODE_STRING must multiply by the character size.
  SIZE_T n = 0;
  while (String[n]) ++n;
  return n;
}

/* wcscpy (nt) */
PWSTR wcscpy(PWSTR Destination, PCWSTR Source) {
  SIZE_T i = 0;
  // The test comes after the copy, so the terminator is copied too. Destination needs room for it.
  do Destination[i] = Source[i];
  while (Source[i++]);
  return Destination;
}

/* wcscat (nt) */
PWSTR wcscat(PWSTR Destination, PCWSTR Source) {
  // Starts on the old terminator and overwrites it. Destination must have room for both texts and
  // one terminator.
  wcscpy(Destination + wcslen(Destination), Source);
  return Destination;
}

/* wcscmp (nt) */
int wcscmp(PCWSTR String1, PCWSTR String2) {
  while (*String1 && *String1 == *String2) ++String1, ++String2;
  // Decides on the first differing pair. If one string ends first, its terminator is the smaller
  // value, so "ab" sorts before "abc".
  return *String1 < *String2 ? -1 : *String1 > *String2 ? 1 : 0;
}

/* swprintf (nt) */
int swprintf(PWSTR Buffer, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::u16string text = formatWide(Format, args);
  va_end(args);
  // The 0 is not a limit: with bounded false the count is not looked at.
  return storeWide(Buffer, 0, text, false);
}

// Takes formats written as char16_t literals. It repeats the body because variable arguments
// cannot be handed on to another function with an ellipsis.
int swprintf(PWSTR Buffer, const char16_t* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::u16string text = formatWide(WSTR(Format), args);
  va_end(args);
  return storeWide(Buffer, 0, text, false);
}

/* _snwprintf (nt) */
int _snwprintf(PWSTR Buffer, SIZE_T Count, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::u16string text = formatWide(Format, args);
  va_end(args);
  // Count is in characters, not bytes.
  return storeWide(Buffer, Count, text, true);
}

int _snwprintf(PWSTR Buffer, SIZE_T Count, const char16_t* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::u16string text = formatWide(WSTR(Format), args);
  va_end(args);
  return storeWide(Buffer, Count, text, true);
}
