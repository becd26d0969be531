// The platform's basic types, with the platform's widths: DWORD, LONG, ULONG,
// UINT and BOOL are 32 bits on this 64-bit host too.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define CONST const
#define VOID void

typedef std::uint8_t BYTE, UCHAR, BOOLEAN;
typedef BYTE* PBYTE, *LPBYTE, *PUCHAR;
typedef char CHAR;
typedef std::int16_t SHORT;
// WCHAR is the same 16-bit type as WORD, not wchar_t, so L"" literals do not convert to LPCWSTR
// and overloads cannot tell the two apart.
typedef std::uint16_t WORD, USHORT, WCHAR;
typedef WORD* PWORD, *LPWORD, *PUSHORT;
typedef std::int32_t LONG, INT, BOOL;
typedef std::uint32_t DWORD, ULONG, UINT;
typedef DWORD* PDWORD, *LPDWORD;
typedef ULONG* PULONG;
typedef LONG* PLONG, *LPLONG;
typedef BOOL* PBOOL, *LPBOOL;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG, DWORDLONG;
// These follow the pointer width, so a WPARAM or LPARAM can carry a pointer that a DWORD would cut
// short on a 64-bit host.
typedef std::uintptr_t ULONG_PTR, DWORD_PTR, UINT_PTR, SIZE_T, WPARAM;
typedef std::intptr_t LONG_PTR, INT_PTR, LPARAM, LRESULT;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef void* PVOID, *LPVOID, *HANDLE;
typedef const void* LPCVOID;
typedef HANDLE* PHANDLE, *LPHANDLE;
typedef CHAR* PSTR, *LPSTR, *PCHAR;
typedef const CHAR* PCSTR, *LPCSTR;
typedef WCHAR* PWSTR, *LPWSTR;
typedef const WCHAR* PCWSTR, *LPCWSTR;
typedef DWORD ACCESS_MASK, COLORREF;
typedef LONG HRESULT;

// Opaque handle kinds, each its own type as with STRICT.
#define DECLARE_HANDLE(name) \
  struct name##__ {          \
    int unused;              \
  };                         \
  typedef struct name##__* name
// Expands to a struct HKEY__ and a pointer to it named HKEY, so passing an HWND for an HKEY fails
// to compile; a plain HANDLE, being void*, accepts either.
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HCURSOR);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HDROP);
typedef HKEY* PHKEY;
typedef HINSTANCE HMODULE;
typedef HANDLE HLOCAL, HGLOBAL;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// All bits set, not null, so a test against nullptr does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

#define MAKEWORD(a, b) static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8))
// The high word is widened to DWORD before the shift, which keeps it out of signed overflow.
// MAKELONG(0x5678, 0x1234) gives 0x12345678; a high word of 0x8000 or more gives a negative LONG.
#define MAKELONG(a, b) static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16))
#define LOWORD(l) static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff)
// Takes bits 16 to 31 and drops the rest of a 64-bit value: HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff)
#define LOBYTE(w) static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff)
#define HIBYTE(w) static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff)

// The halves overlay QuadPart with the low one first, which matches a little-endian host: HighPart
// 1 and LowPart 2 read as 0x100000002.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};
typedef ULARGE_INTEGER* PULARGE_INTEGER;

// Two DWORDs need only 4-byte alignment, so copy the halves through ULARGE_INTEGER for 64-bit
// arithmetic instead of casting the pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME, *LPFILETIME;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // Offset and OffsetHigh share storage with Pointer, so writing one form overwrites the other.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
typedef void(WINAPI* LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                      LPOVERLAPPED lpOverlapped);
