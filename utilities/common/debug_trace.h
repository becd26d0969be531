// The debugger output of the utilities and their companions: one printf-style
// line per call, through OutputDebugStringA.
#pragma once

void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
