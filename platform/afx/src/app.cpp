/*
 * Runs an application object from start to exit and keeps it on record for its simulated process.
 * AfxRunApplication registers the object, fills in its names, command line and thread id, then
 * calls InitInstance and, if that succeeds, the message loop in Run. AfxGetApp, AfxGetMainWnd and
 * AfxMessageBox look up that record, so they find the application only until AfxRunApplication
 * clears it. Worker threads take another path: AfxBeginThread creates the object and threadEntry
 * runs its function and disposes of it.
 */
#include <cstring>

#include "afx/app.h"
#include "platform/machine/machine.h"

namespace {

// What the class library keeps for each simulated process.
struct ProcessState {
  CWinApp* app = nullptr;
  HINSTANCE instance = nullptr;
  bool controlContainer = false;
};
machine::ProcessLocal<ProcessState> processState;

DWORD WINAPI threadEntry(LPVOID parameter) {
  auto* thread = static_cast<CWinThread*>(parameter);
  // The object goes with its thread, also when the thread is ended.
  struct Finish {
    CWinThread* t;
    ~Finish() {
      // The flag is read when the thread ends, so it can be cleared until then to keep the object.
      // While it is set, the pointer from AfxBeginThread must not be used after the thread has
      // finished.
      if (t->m_bAutoDelete) delete t;
    }
  } finish{thread};
  return thread->m_pfnThreadProc(thread->m_pThreadParams);
}

}  // namespace

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

CWinThread::~CWinThread() {
  // The handle belongs to the simulated machine, so it is closed only while a machine exists and
  // is not being torn down.
  if (m_hThread && machine::Machine::currentOrNull() && !machine::Machine::current().tearingDown()) CloseHandle(m_hThread);
}

int CWinThread::Run() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0)) {
    // A message taken by a window's PreTranslateMessage is neither translated nor dispatched.
    if (CWnd::WalkPreTranslateTree(nullptr, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // Cleared before ExitInstance, so cleanup code there cannot reach the main window through this
  // pointer.
  m_pMainWnd = nullptr;
  int code = ExitInstance();
  // A nonzero ExitInstance result wins; otherwise the code from WM_QUIT counts. With ExitInstance
  // returning 0, PostQuitMessage(3) gives 3.
  return code ? code : static_cast<int>(msg.wParam);
}

int CWinThread::ExitInstance() { return 0; }

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR lpszAppName) : m_pszAppName(lpszAppName) { m_bAutoDelete = FALSE; }

CWinApp::~CWinApp() {
  // The process state can be read only inside a simulated process, and an application object may
  // outlive it. The comparison keeps an unregistered object from clearing another one's entry.
  if (machine::Machine::currentOrNull() && machine::Process::current() && processState->app == this)
    processState->app = nullptr;
}

int CWinApp::ExitInstance() { return 0; }

int CWinApp::DoMessageBox(LPCSTR lpszPrompt, UINT nType, UINT) {
  // An icon given by the caller is kept. Otherwise MB_YESNO (0x4) becomes 0x24 with the question
  // mark, while types not listed, such as MB_RETRYCANCEL, get no icon.
  if ((nType & MB_ICONMASK) == 0) {
    switch (nType & MB_TYPEMASK) {
      case MB_OK:
      case MB_OKCANCEL: nType |= MB_ICONEXCLAMATION; break;
      case MB_YESNO:
      case MB_YESNOCANCEL: nType |= MB_ICONQUESTION; break;
    }
  }
  HWND owner = CWnd::GetSafeOwner_(nullptr, nullptr);
  return ::MessageBoxA(owner, lpszPrompt, m_pszAppName, nType);
}

void CWinApp::DoWaitCursor(int nCode) {
  // Waits nest: after two begins and one end the count is 1 and the wait cursor stays. Stopping at
  // 0 keeps a surplus end from cancelling the next begin, and an nCode of 0 just sets the cursor
  // again.
  m_nWaitCursorCount += nCode;
  if (m_nWaitCursorCount < 0) m_nWaitCursorCount = 0;
  ::SetCursor(::LoadCursorA(nullptr, m_nWaitCursorCount > 0 ? IDC_WAIT : IDC_ARROW));
}

void CWinApp::OnHelp() {
  OutputDebugStringA("afx: OnHelp: there is no help system on this machine\n");
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
}

/* AfxRunApplication (afx) */
int AfxRunApplication(CWinApp& app, HINSTANCE instance, const std::string& fileName, const std::string& commandLine) {
  ProcessState& state = *processState;
  // Registered before InitInstance, which may already call AfxGetApp or load resources.
  state.app = &app;
  state.instance = instance;
  app.m_hInstance = instance;
  auto slash = fileName.find_last_of("\\/");
  app.m_exeName = fileName.substr(slash == std::string::npos ? 0 : slash + 1);
  // Cuts at the last dot only: "C:\bin\tool.v2.exe" becomes "tool.v2". This must precede c_str()
  // below, whose pointer refers to the finished name.
  if (auto dot = app.m_exeName.rfind('.'); dot != std::string::npos) app.m_exeName.resize(dot);
  app.m_pszExeName = app.m_exeName.c_str();
  // A name given to the constructor wins, then the title string resource, then the program's file
  // name.
  if (!app.m_pszAppName) {
    char title[256];
    app.m_appName = LoadStringA(instance, AFX_IDS_APP_TITLE, title, sizeof title) > 0 ? title : app.m_exeName;
    app.m_pszAppName = app.m_appName.c_str();
  }
  app.m_cmdLine.assign(commandLine.begin(), commandLine.end());
  app.m_cmdLine.push_back('\0');
  // Taken after the terminator is added, since push_back may move the buffer.
  app.m_lpCmdLine = app.m_cmdLine.data();
  app.m_nThreadID = GetCurrentThreadId();
  int code;
  // After a failed start the message loop is skipped and ExitInstance is called here; on the other
  // path CWinThread::Run calls it.
  if (!app.InitInstance()) {
    if (app.m_pMainWnd && app.m_pMainWnd->m_hWnd) app.m_pMainWnd->DestroyWindow();
    code = app.ExitInstance();
  } else {
    code = app.Run();
  }
  state.app = nullptr;
  return code;
}

/* AfxGetApp (afx) */
CWinApp* AfxGetApp() { return processState->app; }

/* AfxGetMainWnd (afx) */
CWnd* AfxGetMainWnd() {
  CWinApp* app = AfxGetApp();
  return app ? app->m_pMainWnd : nullptr;
}

/* AfxGetInstanceHandle (afx) */
HINSTANCE AfxGetInstanceHandle() {
  HINSTANCE own = processState->instance;
  // Falls back to the module handle as long as no instance has been recorded.
  return own ? own : GetModuleHandleA(nullptr);
}

/* AfxGetResourceHandle (afx) */
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

/* AfxGetAppName (afx) */
LPCSTR AfxGetAppName() {
  CWinApp* app = AfxGetApp();
  return app && app->m_pszAppName ? app->m_pszAppName : "";
}

/* AfxEnableControlContainer (afx) */
void AfxEnableControlContainer() { processState->controlContainer = true; }

/* AfxMessageBox (afx) */
int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT nIDHelp) {
  if (CWinApp* app = AfxGetApp()) return app->DoMessageBox(lpszText, nType, nIDHelp);
  return ::MessageBoxA(nullptr, lpszText, "", nType);
}

/* AfxMessageBox (afx) */
int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
  CString text;
  text.LoadString(nIDPrompt);
  // A help id of -1 means that the prompt's string id serves as the help id too.
  return AfxMessageBox(text, nType, nIDHelp == static_cast<UINT>(-1) ? nIDPrompt : nIDHelp);
}

/* AfxBeginThread (afx) */
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  if (!pfnThreadProc) return nullptr;
  auto* thread = new CWinThread(pfnThreadProc, pParam);
  thread->m_nPriority = nPriority;
  thread->m_pMainWnd = AfxGetMainWnd();
  DWORD id = 0;
  HANDLE h = ::CreateThread(lpSecurityAttrs, nStackSize, &threadEntry, thread, dwCreateFlags, &id);
  if (!h) {
    // threadEntry never ran, so nothing else would free the object.
    delete thread;
    return nullptr;
  }
  // The thread runs only when the caller waits, so the fields are set first.
  thread->m_hThread = h;
  thread->m_nThreadID = id;
  return thread;
}
