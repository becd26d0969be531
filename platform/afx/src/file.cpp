/*
 * Wraps one Win32 file handle, with INVALID_HANDLE_VALUE marking the closed state. Open turns the
 * flag groups for access, sharing and creation into CreateFile arguments, the other methods work
 * on the open handle, and the destructor closes what is still open.
 */
#include "afx/file.h"

CFile::~CFile() {
  if (m_hFile != INVALID_HANDLE_VALUE) Close();
}

BOOL CFile::Open(LPCSTR lpszFileName, UINT nOpenFlags, void*) {
  // The old file is closed first, so a failed open leaves the object closed.
  if (m_hFile != INVALID_HANDLE_VALUE) Close();
  DWORD access = 0;
  switch (nOpenFlags & 3) {
    case modeRead: access = GENERIC_READ; break;
    case modeWrite: access = GENERIC_WRITE; break;
    case modeReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  DWORD share = 0;
  switch (nOpenFlags & 0x70) {
    case shareCompat:
    case shareExclusive: share = 0; break;
    case shareDenyWrite: share = FILE_SHARE_READ; break;
    case shareDenyRead: share = FILE_SHARE_WRITE; break;
    case shareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
  }
  DWORD disposition = OPEN_EXISTING;
  // Without modeCreate the file must exist. With it a missing file is made, and an existing one is
  // emptied unless modeNoTruncate is set.
  if (nOpenFlags & modeCreate) disposition = (nOpenFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE h = ::CreateFileA(lpszFileName, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  m_hFile = h;
  m_strFileName = lpszFileName;
  return TRUE;
}

UINT CFile::Read(void* lpBuf, UINT nCount) {
  DWORD read = 0;
  // Zero stands for a failed read as well as for the end of the file.
  if (nCount == 0 || !::ReadFile(m_hFile, lpBuf, nCount, &read, nullptr)) return 0;
  return read;
}

void CFile::Write(const void* lpBuf, UINT nCount) {
  DWORD written = 0;
  ::WriteFile(m_hFile, lpBuf, nCount, &written, nullptr);
}

ULONGLONG CFile::GetLength() const {
  DWORD high = 0;
  DWORD low = ::GetFileSize(m_hFile, &high);
  return (static_cast<ULONGLONG>(high) << 32) | low;
}

ULONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom) {
  // SetFilePointer takes the high half through the pointer and returns the new position's high
  // half there.
  LONG high = static_cast<LONG>(lOff >> 32);
  DWORD low = ::SetFilePointer(m_hFile, static_cast<LONG>(lOff), &high, nFrom);
  return (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
}

void CFile::Close() {
  if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  m_strFileName.Empty();
}
