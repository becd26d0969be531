/*
 * Formats each message into a 1024-byte stack buffer, so longer text is cut short.
 */
#include "utilities/common/debug_trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

void DebugTrace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}
