/*
 * Moves values between a dialog's controls and variables, in the direction set by
 * m_bSaveAndValidate: TRUE reads and checks the controls, FALSE fills them. The DDX functions for
 * values first prepare their control, which records it in the CDataExchange for the DDV check that
 * follows. Refused input shows a message and then calls Fail, whose exception abandons the rest of
 * the exchange. Variables read before that point keep their new values, and later ones stay as
 * they were.
 */
#include <cstdlib>

#include "afx/app.h"
#include "afx/dialog.h"

HWND CDataExchange::PrepareCtrl(int nIDC) {
  HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
  if (!h) {
    OutputDebugStringA(("afx: data exchange: no control " + std::to_string(nIDC) + "\n").c_str());
    // Fail throws, so a null handle is never returned. The control on record is still the previous
    // one.
    Fail();
  }
  m_hWndLastControl = h;
  // Reset for each control, so that DDV_MaxChars does not take a check box or combo box for an
  // edit control.
  m_bEditLastControl = FALSE;
  return h;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC) {
  HWND h = PrepareCtrl(nIDC);
  // Must follow PrepareCtrl, which clears the flag.
  m_bEditLastControl = TRUE;
  return h;
}

void CDataExchange::Fail() {
  if (m_hWndLastControl && !m_bSaveAndValidate) {
    // Loading never fails for the user; nothing to put the focus on.
  } else if (m_hWndLastControl) {
    ::SetFocus(m_hWndLastControl);
  }
  // Throws, so code after a call to Fail does not run. The callers rely on this to leave their
  // variables unchanged.
  AfxThrowUserException();
}

/* DDX_Control (afx) */
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
  // A control is subclassed only once; later exchanges find the handle set and leave it alone.
  if (rControl.m_hWnd) return;
  HWND h = pDX->PrepareCtrl(nIDC);
  if (!rControl.SubclassWindow(h)) pDX->Fail();
}

/* DDX_Text (afx) */
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
  HWND h = pDX->PrepareEditCtrl(nIDC);
  if (pDX->m_bSaveAndValidate)
    CWnd::FromHandle(h)->GetWindowText(value);
  else
    ::SetWindowTextA(h, value);
}

/* DDX_Text (afx) */
void DDX_Text(CDataExchange* pDX, int nIDC, int& value) {
  HWND h = pDX->PrepareEditCtrl(nIDC);
  if (!pDX->m_bSaveAndValidate) {
    CString text;
    text.Format("%d", value);
    ::SetWindowTextA(h, text);
    return;
  }
  CString text;
  CWnd::FromHandle(h)->GetWindowText(text);
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  // For "12a" the parse stops at 'a', so the text is refused. Empty text needs its own test,
  // because there `end` already points at the terminator.
  if (text.IsEmpty() || (end && *end)) {
    AfxMessageBox("Please enter an integer.", MB_OK | MB_ICONEXCLAMATION);
    pDX->Fail();
  }
  value = static_cast<int>(parsed);
}

/* DDX_Text (afx) */
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) {
  // The local copy is written back only if the inner call returns; refused input throws past that
  // line and `value` keeps its old number.
  int v = static_cast<int>(value);
  DDX_Text(pDX, nIDC, v);
  value = static_cast<UINT>(v);
}

/* DDX_Check (afx) */
void DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
  HWND h = pDX->PrepareCtrl(nIDC);
  // The result can also be 2, the undetermined state of a three-state box, so the variable is an
  // int and not a flag.
  if (pDX->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageA(h, BM_GETCHECK, 0, 0));
  else
    ::SendMessageA(h, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

/* DDX_CBIndex (afx) */
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
  HWND h = pDX->PrepareCtrl(nIDC);
  // With nothing selected the index is CB_ERR (-1), and sending -1 back clears the selection.
  if (pDX->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageA(h, CB_GETCURSEL, 0, 0));
  else
    ::SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

namespace {
void exchangeComboText(CDataExchange* pDX, int nIDC, CString& value, UINT findMessage) {
  HWND h = pDX->PrepareCtrl(nIDC);
  if (pDX->m_bSaveAndValidate) {
    CWnd::FromHandle(h)->GetWindowText(value);
    return;
  }
  // Starting at -1 searches the list from its first item. CB_FINDSTRING accepts a prefix, so "Blu"
  // selects "Blue"; CB_FINDSTRINGEXACT would not.
  LRESULT i = ::SendMessageA(h, findMessage, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(static_cast<LPCSTR>(value)));
  // Selecting a list item is preferred to setting the text. A drop-down list has no edit field, so
  // a value that is not in its list leaves the selection as it was.
  if (i != CB_ERR)
    ::SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
  else if ((GetWindowLongA(h, GWL_STYLE) & 0x3) != CBS_DROPDOWNLIST)
    ::SetWindowTextA(h, value);
}
}  // namespace

/* DDX_CBString (afx) */
void DDX_CBString(CDataExchange* pDX, int nIDC, CString& value) { exchangeComboText(pDX, nIDC, value, CB_FINDSTRING); }

/* DDX_CBStringExact (afx) */
void DDX_CBStringExact(CDataExchange* pDX, int nIDC, CString& value) {
  exchangeComboText(pDX, nIDC, value, CB_FINDSTRINGEXACT);
}

/* DDV_MaxChars (afx) */
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars) {
  if (!pDX->m_bSaveAndValidate) {
    // On loading, the limit goes to the control itself, so the user cannot type past it. This
    // works only directly after DDX_Text, while that edit control is still the last one prepared.
    if (pDX->m_hWndLastControl && pDX->m_bEditLastControl)
      ::SendMessageA(pDX->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(nChars), 0);
    return;
  }
  if (value.GetLength() > nChars) {
    CString prompt;
    prompt.Format("Enter no more than %d characters.", nChars);
    AfxMessageBox(prompt, MB_OK | MB_ICONEXCLAMATION);
    pDX->Fail();
  }
}

/* DDV_MinMaxInt (afx) */
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal) {
  // Both bounds are allowed: for 1 to 10, the values 1 and 10 pass and 11 is refused. Values being
  // loaded into the dialog are not checked.
  if (!pDX->m_bSaveAndValidate || (value >= minVal && value <= maxVal)) return;
  CString prompt;
  prompt.Format("Enter an integer between %d and %d.", minVal, maxVal);
  AfxMessageBox(prompt, MB_OK | MB_ICONEXCLAMATION);
  pDX->Fail();
}
