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

// ShellExecuteA's answers at or below 32: why nothing was started.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

// Opens a file, program or address as the shell does: a program is started
// with the parameters, a document or an address with the program associated
// with its extension or scheme (shell::associate). Above 32 when something
// was started.
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd);
