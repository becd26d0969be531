// User-mode device I/O: handles on kernel devices opened by "\\.\NAME",
// I/O controls, reads and writes with completion routines run as APCs, and
// cancellation. The requests go to the simulated kernel with requestor mode
// UserMode.
#pragma once

#include "win32/common_codes.h"
#include "win32/handles.h"
#include "win32/types.h"

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WINAPI CancelIo(HANDLE hFile);

namespace win32 {

// A handle that takes I/O controls, reads and writes: kernel device files
// here; the volumes and disks of the files stand-in may derive from it too,
// so that DeviceIoControl, ReadFileEx and WriteFileEx reach them.
class IoTarget : public KernelObject {
 public:
  virtual BOOL deviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                               LPOVERLAPPED overlapped) = 0;
  // Reads and writes with a completion routine (ReadFileEx/WriteFileEx) when
  // `routine` is set, else plain overlapped or synchronous ones.
  virtual BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                    LPOVERLAPPED_COMPLETION_ROUTINE routine) = 0;
  virtual BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
                     LPOVERLAPPED_COMPLETION_ROUTINE routine) = 0;
  virtual BOOL cancelIo() = 0;
};

// CreateFileA hands a name of the form "\\.\NAME" here when NAME is no
// drive or volume of its own: NAME is looked up in the kernel's "\??\"
// namespace and IRP_MJ_CREATE goes to the top of the device's stack.
// Answers INVALID_HANDLE_VALUE with the last error set (ERROR_FILE_NOT_FOUND
// when no such name exists). `flags` are CreateFileA's flags and attributes
// (FILE_FLAG_OVERLAPPED is 0x40000000).
HANDLE openKernelDevice(LPCSTR path, DWORD desiredAccess, DWORD shareMode, DWORD flags);
// Whether `path` names something in the kernel's namespace ("\\.\NAME").
bool isKernelDevicePath(LPCSTR path);

}  // namespace win32
