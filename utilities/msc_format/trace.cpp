/*
 * Formats a message into a 256-byte stack buffer, cut at 255 characters if longer, and sends it to
 * the debugger.
 */
#include "utilities/msc_format/trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace msc_format {

void Trace(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

}  // namespace msc_format
