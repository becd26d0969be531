// The formatter's debugger output, one line per call.
#pragma once

namespace msc_format {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace msc_format
