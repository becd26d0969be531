// Dialog templates as C++ tables, dialog data exchange and CDialog: a modal
// dialog runs its own message loop on the calling thread until EndDialog.
#pragma once

#include <vector>

#include "afx/wnd.h"

namespace afx {

// One control of a dialog template, as the resource script lists it. The
// class library adds WS_CHILD, and WS_VISIBLE unless `visible` is false.
struct DialogItem {
  int id;
  const char* className;  // "Button", "Edit", "Static", "ComboBox", PROGRESS_CLASS, WC_TABCONTROL
  const char* text;
  DWORD style;
  short x, y, cx, cy;  // dialog units
  bool visible = true;
  DWORD exStyle = 0;
};

struct DialogTemplate {
  UINT id;
  const char* caption;
  DWORD style;
  short cx, cy;  // dialog units
  std::vector<DialogItem> items;
  const char* font = "MS Sans Serif";
  WORD pointSize = 8;
};

// Registers a program's dialog templates under its module handle; a
// program does this once, beside its string table.
void registerDialogTemplates(HINSTANCE instance, const std::vector<DialogTemplate>& templates);
const DialogTemplate* findDialogTemplate(HINSTANCE instance, UINT id);
// Dialog units to pixels for the dialog font.
RECT dialogRect(short x, short y, short cx, short cy);

}  // namespace afx

class CDataExchange {
 public:
  CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  HWND m_hWndLastControl = nullptr;
  BOOL m_bEditLastControl = FALSE;
  // The control with `nIDC`; a missing one is a programming error.
  HWND PrepareCtrl(int nIDC);
  HWND PrepareEditCtrl(int nIDC);
  [[noreturn]] void Fail();
};

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
void DDX_Text(CDataExchange* pDX, int nIDC, int& value);
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value);
void DDX_Check(CDataExchange* pDX, int nIDC, int& value);
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value);
void DDX_CBStringExact(CDataExchange* pDX, int nIDC, CString& value);
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars);
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal);

class CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
 public:
  CDialog() = default;
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  explicit CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd = nullptr);

  // Creates the dialog from its template, disables its owner and runs the
  // dialog's loop until EndDialog; -1 when the template is missing.
  virtual INT_PTR DoModal();
  void EndDialog(int nResult);
  void NextDlgCtrl() const {}
  void SetDefID(UINT nID) { SendMessage(DM_SETDEFID, nID); }
  DWORD GetDefID() const { return static_cast<DWORD>(SendMessage(DM_GETDEFID)); }

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();

  BOOL PreTranslateMessage(MSG* pMsg) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  UINT m_nIDHelp = 0;
  LPCSTR m_lpszTemplateName = nullptr;
  CWnd* m_pParentWnd = nullptr;

  // Makes the window and the controls of `templ` as a child of `parent`
  // (pages) or owned by it (dialogs).
  HWND CreateFromTemplate(const afx::DialogTemplate& templ, HWND parentOrOwner, bool child);

 protected:
  // Dispatches until the dialog ends; for dialogs and property sheets.
  INT_PTR RunModalLoop();
  INT_PTR m_nModalResult = -1;

  DECLARE_MESSAGE_MAP()
};
