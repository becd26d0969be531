// Property sheets and pages: the sheet is a dialog with a tab control (id
// AFX_IDC_TAB_CONTROL), its own buttons (OK, Cancel, Apply unless
// PSH_NOAPPLYNOW, Help with PSH_HASHELP) and one child dialog per page; the
// pages hear PSN_SETACTIVE, PSN_KILLACTIVE, PSN_APPLY, PSN_QUERYCANCEL and
// PSN_RESET as WM_NOTIFY.
#pragma once

#include <vector>

#include "afx/common_controls.h"
#include "afx/dialog.h"

#define AFX_IDC_TAB_CONTROL 0x3020
#define ID_APPLY_NOW 0x3021

class CPropertySheet;

class CPropertyPage : public CDialog {
  DECLARE_DYNAMIC(CPropertyPage)
 public:
  CPropertyPage() = default;
  explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);

  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply();
  virtual void OnReset();
  virtual BOOL OnQueryCancel();
  void OnOK() override;
  void OnCancel() override;
  void SetModified(BOOL bChanged = TRUE);
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
  BOOL PreTranslateMessage(MSG* pMsg) override;

  PROPSHEETPAGEA m_psp{};
  CString m_strCaption;
  CPropertySheet* m_pSheet = nullptr;

 private:
  friend class CPropertySheet;
  UINT m_nIDTemplate = 0;
};

class CPropertySheet : public CDialog {
  DECLARE_DYNAMIC(CPropertySheet)
 public:
  CPropertySheet() = default;
  explicit CPropertySheet(LPCSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);

  void AddPage(CPropertyPage* pPage);
  void RemovePage(CPropertyPage* pPage);
  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPropertyPage* GetPage(int nPage) const { return m_pages.at(static_cast<std::size_t>(nPage)); }
  int GetPageIndex(CPropertyPage* pPage) const;
  CPropertyPage* GetActivePage() const;
  int GetActiveIndex() const { return m_nActive; }
  BOOL SetActivePage(int nPage);
  BOOL SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }
  CTabCtrl* GetTabControl() const;
  void SetTitle(LPCSTR lpszText, UINT nStyle = 0);
  // Presses one of the sheet's own buttons (PSBTN_OK, PSBTN_CANCEL).
  void PressButton(int nButton);

  INT_PTR DoModal() override;
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* pMsg) override;

  PROPSHEETHEADERA m_psh{};
  CString m_strCaption;

 protected:
  std::vector<CPropertyPage*> m_pages;
  int m_nActive = -1;

 private:
  // PSN_KILLACTIVE to the page shown, then show and activate `nPage`.
  BOOL switchTo(int nPage, bool askCurrent);
  void showPage(int nPage);
  BOOL pressOk();
  BOOL pressCancel();
  void pressApply();
  LRESULT notifyPage(CPropertyPage* page, UINT code);

  DECLARE_MESSAGE_MAP()
};
