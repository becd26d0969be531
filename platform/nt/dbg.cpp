// Debugger output, assertions, bug checks, the error log and the one
// status-to-error conversion.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/nt/kernel.h"

using namespace nt::detail;

namespace {

// Turns driver-style messages into text on the machine trace, and translates NTSTATUS values to
// Win32 errors. The print calls measure and format their arguments through one shared helper, then
// hand the string to trace. Failed assertions and bug checks write the same line to the trace and
// to stderr, then abort. An error log entry is allocated zeroed, filled in by its caller, then
// traced and freed by the write call. The status conversion stands apart and only reads a constant
// table.
std::string formatNarrow(PCSTR format, va_list args) {
  // Each vsnprintf pass consumes its va_list, so the measuring pass runs on a copy and leaves args
  // unread for the second.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Zero means empty output and a negative value means a formatting error; both give an empty
  // string.
  if (n <= 0) return {};
  // The extra byte holds the terminator vsnprintf writes. For "abc", n is 3, the buffer is 4
  // bytes, and the resize below brings the string back to 3.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), format, args);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

}  // namespace

/* DbgPrint (nt) */
ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = formatNarrow(Format, args);
  va_end(args);
  trace(text);
  return STATUS_SUCCESS;
}

/* DbgPrintEx (nt) */
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  // The two leading ULONG arguments are unnamed and filter nothing: the message is traced whatever
  // component and level are passed.
  va_list args;
  va_start(args, Format);
  std::string text = formatNarrow(Format, args);
  va_end(args);
  trace(text);
  return STATUS_SUCCESS;
}

/* DbgBreakPoint (nt): no debugger is attached; noted in the trace */
VOID NTAPI DbgBreakPoint() { trace("DbgBreakPoint\n"); }

/* RtlAssert (nt) */
VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message) {
  std::string line = std::string("*** Assertion failed: ") + (Message ? Message : "") +
                     static_cast<const char*>(FailedAssertion) + "\n***   Source File: " +
                     static_cast<const char*>(FileName) + ", line " + std::to_string(LineNumber) + "\n";
  trace(line);
  std::fputs(line.c_str(), stderr);
  // The declaration is noreturn, so this must not come back; the FALSE after the call in the
  // ASSERT macros is there only to give the expression a value.
  std::abort();
}

/* KeBugCheckEx (nt) */
VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  // The longest line is 99 characters: 20 up to the code, 2 for the opening, 72 for four 16-digit
  // values with their 0x, 3 commas and 2 at the end.
  char line[160];
  // The casts make the arguments match %llX whatever the width of ULONG_PTR.
  std::snprintf(line, sizeof line, "*** STOP: 0x%08X (0x%llX,0x%llX,0x%llX,0x%llX)\n", BugCheckCode,
                static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
  trace(line);
  std::fputs(line, stderr);
  std::abort();
}

/* KeBugCheck (nt) */
VOID NTAPI KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

/* IoAllocateErrorLogEntry (nt) */
PVOID NTAPI IoAllocateErrorLogEntry(PVOID, UCHAR EntrySize) {
  if (irqlAbove("IoAllocateErrorLogEntry", DISPATCH_LEVEL)) return nullptr;
  // The entry must hold at least the fixed packet. EntrySize is a UCHAR, so no entry exceeds 255
  // bytes.
  if (EntrySize < sizeof(IO_ERROR_LOG_PACKET)) return nullptr;
  // Callers may be at DISPATCH_LEVEL, where paged pool is not allowed, hence NonPagedPool.
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, EntrySize, nt::poolTag("ErrL"));
  // Fields the caller leaves unset are then traced as 0 rather than as stale pool contents.
  if (p) std::memset(p, 0, EntrySize);
  return p;
}

/* IoWriteErrorLogEntry (nt): the entry goes to the trace */
VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
  // The entry is read without a null test, so a caller must check the allocation before writing
  // it.
  auto* e = static_cast<PIO_ERROR_LOG_PACKET>(ElEntry);
  char line[160];
  std::snprintf(line, sizeof line, "Error log: code 0x%08X unique 0x%08X final 0x%08X\n",
                static_cast<ULONG>(e->ErrorCode), e->UniqueErrorValue, static_cast<ULONG>(e->FinalStatus));
  trace(line);
  // The write takes ownership: the entry is freed after its fields were formatted, and the caller
  // must not touch or free it again.
  ExFreePool(ElEntry);
}

/* RtlNtStatusToDosError (nt) */
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status) {
  struct Row {
    NTSTATUS status;
    ULONG error;
  };
  // Several statuses may share one error, such as the numbered invalid-parameter ones, so the
  // mapping cannot be reversed.
  static const Row table[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_TIMEOUT, WAIT_TIMEOUT},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
      {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
      {STATUS_DEVICE_BUSY, ERROR_BUSY},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
      {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
      {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_PARAMETER_3, ERROR_INVALID_PARAMETER},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
      {STATUS_NO_MEDIA_IN_DEVICE, ERROR_NOT_READY},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
      {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
      {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
      {STATUS_DEVICE_ALREADY_ATTACHED, ERROR_BAD_UNIT},
      {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
      {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
      {STATUS_DEVICE_POWER_FAILURE, ERROR_NOT_READY},
      {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_MEDIA_WRITE_PROTECTED, ERROR_WRITE_PROTECT},
      {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
      {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
      {STATUS_BAD_DEVICE_TYPE, ERROR_BAD_DEV_TYPE},
      {STATUS_VERIFY_REQUIRED, ERROR_MEDIA_CHANGED},
      {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
      {STATUS_DRIVER_INTERNAL_ERROR, ERROR_IO_DEVICE},
      {STATUS_DEVICE_CONFIGURATION_ERROR, ERROR_INVALID_PARAMETER},
      {STATUS_POWER_STATE_INVALID, ERROR_NOT_READY},
      {STATUS_GENERIC_NOT_MAPPED, ERROR_GENERIC_NOT_MAPPED},
  };
  // Exact rows are tried before the packed form. 0xC0070005 matches no row, has 0xC007 as its high
  // half, and so yields 5.
  for (const Row& r : table)
    if (r.status == Status) return r.error;
  // Win32 errors packed into a status keep their code.
  if ((static_cast<ULONG>(Status) & 0xFFFF0000u) == 0xC0070000u) return static_cast<ULONG>(Status) & 0xFFFF;
  // Any status with neither a row nor the packed form ends here.
  return ERROR_MR_MID_NOT_FOUND;
}
