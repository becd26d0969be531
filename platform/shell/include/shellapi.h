// Dropped-file lists: the CF_HDROP form in which the shell hands a
// selection of files or drives to an extension.
#pragma once

#include <windows.h>

#ifndef CF_HDROP
#define CF_HDROP 15
#endif

// The head of a CF_HDROP block; the names follow at pFiles, each ending in a
// zero, the list in a second zero.
struct DROPFILES {
  DWORD pFiles;  // offset of the first name from the start of the block
  POINT pt;
  BOOL fNC;
  BOOL fWide;  // names are 16-bit characters
};
static_assert(sizeof(DROPFILES) == 20);
typedef DROPFILES* LPDROPFILES;

// iFile 0xFFFFFFFF: the number of names. A null buffer: the length of name
// iFile. Otherwise copies at most cch - 1 characters and a zero.
UINT WINAPI DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch);
