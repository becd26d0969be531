// The system's message texts: FormatMessageA from the system's table only
// (FORMAT_MESSAGE_FROM_SYSTEM), into the caller's buffer. The other sources
// and an allocated buffer fail with ERROR_CALL_NOT_IMPLEMENTED; a code the
// table lacks fails with ERROR_MR_MID_NOT_FOUND.
#pragma once

#include <cstdarg>

#include "win32/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#endif

// Answers the number of characters stored, without the terminator; 0 on
// failure (ERROR_INSUFFICIENT_BUFFER when the text and its terminator do not
// fit nSize).
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
