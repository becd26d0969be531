// CFile: the class library's file object on CreateFileA and ReadFile.
#pragma once

#include "afx/string.h"

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  CFile() = default;
  virtual ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // FALSE when the file does not open; the last error says why.
  virtual BOOL Open(LPCSTR lpszFileName, UINT nOpenFlags, void* pError = nullptr);
  // Bytes read; 0 at the end of the file or when the read fails.
  virtual UINT Read(void* lpBuf, UINT nCount);
  virtual void Write(const void* lpBuf, UINT nCount);
  virtual ULONGLONG GetLength() const;
  virtual ULONGLONG Seek(LONGLONG lOff, UINT nFrom);
  virtual void Close();
  CString GetFilePath() const { return m_strFileName; }

  HANDLE m_hFile = INVALID_HANDLE_VALUE;

 private:
  CString m_strFileName;
};
