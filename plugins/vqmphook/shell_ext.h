// The context-menu extension object: IContextMenu first, IShellExtInit
// second, one reference count for both.
#pragma once

#include <shlobj.h>

#include "utilities/common/drive_discovery.h"

class CShellExt final : public IContextMenu, public IShellExtInit {
 public:
  CShellExt();
  ~CShellExt();

  // The ten drive-name buffers, each a page of its own; false when one
  // cannot be had (those allocated are freed with the object).
  [[nodiscard]] bool AllocateDriveNames();

  // IUnknown (both interfaces)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IShellExtInit
  HRESULT STDMETHODCALLTYPE Initialize(LPCITEMIDLIST pidlFolder, IDataObject* pDataObj, HKEY hkeyProgID) override;

  // IContextMenu
  HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                             UINT uFlags) override;
  HRESULT STDMETHODCALLTYPE InvokeCommand(LPCMINVOKECOMMANDINFO lpici) override;
  HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pwReserved, LPSTR pszName,
                                             UINT cchMax) override;

 private:
  enum CommandKind : DWORD { kFormat = 0, kEject = 1 };
  static constexpr int kCommandSlots = 2;
  struct CommandEntry {
    bool recorded = false;
    DWORD kind = kFormat;
  };

  bool IsSelectedPlayerDrive();
  HRESULT OnFormat(HWND hwnd);
  HRESULT OnEject(HWND hwnd);
  // The kind recorded at command offset `offset`; false when none is.
  bool CommandAt(UINT_PTR offset, DWORD* kind) const;

  // The player drive table, refreshed at each menu on Windows 95 and 98.
  LPSTR m_driveNames[kPlayerDriveSlots] = {};
  BYTE m_mediaNumbers[kPlayerDriveSlots] = {};
  BYTE m_unitNumbers[kPlayerDriveSlots] = {};
  LONG m_cRef = 0;
  IDataObject* m_pDataObj = nullptr;
  char m_installFolder[MAX_PATH] = {};
  char m_selectedDrive = 0;  // none until Initialize finds one
  CommandEntry m_commands[kCommandSlots] = {};
};
