// The system's message table, for FormatMessageA.
#include "win32/messages.h"

#include <cstring>
#include <map>
#include <string>

#include "platform/machine/machine.h"
#include "win32/errors.h"
#include "win32/handles.h"

namespace {

// The table is built on the first call and then only read, so all machines can share it.
const std::map<DWORD, const char*>& systemMessages() {
  static const std::map<DWORD, const char*> texts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
      {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it."},
      {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
      {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
      {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
      {ERROR_SERVICE_EXISTS, "The specified service already exists."},
  };
  return texts;
}

void trace(const std::string& text) { machine::Machine::current().trace().write("messages: " + text + "\n"); }

}  // namespace

/* FormatMessageA (kernel32) */
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                            va_list*) {
  // The system flag is required, and naming a string or module source as well is refused rather
  // than ignored.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    trace("FormatMessageA: only the system's table is kept");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  // With this flag lpBuffer would really point to a pointer, so the call must be turned away
  // before anything is copied into it.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    trace("FormatMessageA: allocated buffers are not kept");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  // The text is used as it stands: language, inserts and arguments are ignored.
  auto it = systemMessages().find(dwMessageId);
  if (it == systemMessages().end()) {
    // Zero is the result of every failure, so the last error has to say that the number is unknown
    // rather than the buffer too small.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The system's texts end in a line break.
  const std::string text = std::string(it->second) + "\r\n";
  // nSize must also cover the terminating null. "Access is denied." is 17 characters, 19 with the
  // line break, so a size of 19 fails and 20 succeeds. Nothing is written on failure.
  if (!lpBuffer || nSize <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The extra byte copies the terminating null.
  std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
  SetLastError(ERROR_SUCCESS);
  // The length includes the line break but not the null, 19 in that example.
  return static_cast<DWORD>(text.size());
}
