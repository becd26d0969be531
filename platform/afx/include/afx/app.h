// The application and its threads: CWinApp (one per simulated process),
// CWinThread, AfxBeginThread, message boxes, the wait cursor, and the
// registration that turns a CWinApp subclass into a program of the machine.
#pragma once

#include <string>
#include <vector>

#include "afx/dialog.h"
#include "win32/process.h"
#include "win32/sysinfo.h"

#ifndef THREAD_PRIORITY_NORMAL
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#endif
#define ID_HELP 0xE146
#define AFX_IDS_APP_TITLE 0xE000

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
  DECLARE_DYNAMIC(CWinThread)
 public:
  CWinThread() = default;
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam) : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}
  ~CWinThread() override;

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;
  CWnd* m_pMainWnd = nullptr;
  int m_nPriority = THREAD_PRIORITY_NORMAL;
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;

  virtual BOOL InitInstance() { return FALSE; }
  // The thread's message loop, until WM_QUIT; answers ExitInstance's code.
  virtual int Run();
  virtual int ExitInstance();
  int GetThreadPriority() const { return m_nPriority; }
  CWnd* GetMainWnd() const { return m_pMainWnd; }
};

class CWinApp : public CWinThread {
  DECLARE_DYNAMIC(CWinApp)
 public:
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  ~CWinApp() override;

  LPCSTR m_pszAppName = nullptr;  // the title, or the file name without ".exe"
  LPCSTR m_pszExeName = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPSTR m_lpCmdLine = nullptr;  // the text after the program's path
  int m_nCmdShow = SW_SHOWNORMAL;

  int ExitInstance() override;
  HICON LoadIcon(UINT nIDResource) const { return ::LoadIconA(m_hInstance, MAKEINTRESOURCEA(nIDResource)); }
  HICON LoadStandardIcon(LPCSTR lpszIconName) const { return ::LoadIconA(nullptr, lpszIconName); }
  HCURSOR LoadStandardCursor(LPCSTR lpszCursorName) const { return ::LoadCursorA(nullptr, lpszCursorName); }
  // The three-dimensional look is all there is; kept for the programs that ask.
  BOOL Enable3dControls() {
    m_b3dControls = TRUE;
    return TRUE;
  }
  BOOL Enable3dControlsStatic() { return Enable3dControls(); }
  // The message box of AfxMessageBox: owner the main window's last pop-up,
  // caption the application's name, an icon chosen by the buttons.
  virtual int DoMessageBox(LPCSTR lpszPrompt, UINT nType, UINT nIDPrompt);
  virtual void DoWaitCursor(int nCode);
  afx_msg void OnHelp();

  BOOL m_b3dControls = FALSE;
  int m_nWaitCursorCount = 0;

 private:
  std::string m_appName;
  std::string m_exeName;
  std::vector<char> m_cmdLine;
  friend int AfxRunApplication(CWinApp&, HINSTANCE, const std::string&, const std::string&);

  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
LPCSTR AfxGetAppName();
void AfxEnableControlContainer();
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = static_cast<UINT>(-1));

// Starts `pfnThreadProc(pParam)` on a new thread of the calling process.
// The object deletes itself (and closes m_hThread) when the thread ends.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);

class CWaitCursor {
 public:
  CWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
  ~CWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }
  void Restore() { AfxGetApp()->DoWaitCursor(0); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// Runs an application object as the program's entry: InitInstance, then
// Run when it answers TRUE, else ExitInstance. Its result is the exit code.
int AfxRunApplication(CWinApp& app, HINSTANCE instance, const std::string& fileName, const std::string& commandLine);

namespace afx {

// What a program keeps in its own folder: its string table and templates.
struct ProgramResources {
  std::vector<win32::StringResource> strings;
  std::vector<DialogTemplate> dialogs;
};

// Registers `fileName` ("vqmp3format.exe") as a program of the machine whose
// entry makes a fresh `App` in each process that runs it (one application
// object per process, as each process of the platform has its own).
template <class App>
void registerApplication(const std::string& fileName, const ProgramResources& resources = {}) {
  HINSTANCE instance = win32::moduleHandleFor(fileName);
  win32::registerStringTable(instance, resources.strings);
  registerDialogTemplates(instance, resources.dialogs);
  win32::registerProgram(fileName, [fileName](HINSTANCE inst, const std::string& commandLine) {
    App app;
    return AfxRunApplication(app, inst, fileName, commandLine);
  });
}

}  // namespace afx
