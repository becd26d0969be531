// The extension object's life, its interfaces and its initialisation.
#include "plugins/vqmphook/shell_ext.h"

#include <shellapi.h>

#include <memory>
#include <new>

#include "plugins/vqmphook/shell_hook_app.h"
#include "utilities/common/config.h"
#include "utilities/common/platform_tests.h"
#include "utilities/common/scsi_device.h"

CShellExt::CShellExt() {
  DebugTrace("CShellExt::CShellExt()\r\n");
  InterlockedIncrement(&DllObjectCount.get());
}

CShellExt::~CShellExt() {
  for (LPSTR& name : m_driveNames) {
    // Entries can be null when AllocateDriveNames stopped early or never ran. MEM_RELEASE requires
    // a size of 0 and gives back the whole allocation.
    if (name) VirtualFree(name, 0, MEM_RELEASE);
    name = nullptr;
  }
  if (m_pDataObj) m_pDataObj->Release();
  InterlockedDecrement(&DllObjectCount.get());
}

bool CShellExt::AllocateDriveNames() {
  for (LPSTR& name : m_driveNames) {
    // Windows rounds the 3 bytes up to a full page and hands it over zeroed, so a name not yet
    // filled in reads as an empty string.
    name = static_cast<LPSTR>(VirtualAlloc(nullptr, 3, MEM_COMMIT, PAGE_READWRITE));
    if (!name) return false;
  }
  return true;
}

HRESULT CShellExt::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown gets the IShellExtInit pointer every time, because COM clients compare IUnknown
  // pointers to tell whether two interfaces belong to one object. The cast must name a base, as
  // both bases derive from IUnknown.
  if (IsEqualIID(riid, IID_IShellExtInit) || IsEqualIID(riid, IID_IUnknown)) {
    DebugTrace("CShellExt::QueryInterface()==>IID_IShellExtInit\r\n");
    *ppv = static_cast<IShellExtInit*>(this);
  } else if (IsEqualIID(riid, IID_IContextMenu)) {
    DebugTrace("CShellExt::QueryInterface()==>IID_IContextMenu\r\n");
    *ppv = static_cast<IContextMenu*>(this);
  }
  DebugTrace("Interface: %x\n", riid.Data1);
  if (!*ppv) {
    DebugTrace("CShellExt::QueryInterface()==>Unknown Interface!\r\n");
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CShellExt::AddRef() {
  DebugTrace("CShellExt::AddRef()\r\n");
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG CShellExt::Release() {
  DebugTrace("CShellExt::Release()\r\n");
  const LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CShellExt::Initialize(LPCITEMIDLIST, IDataObject* pDataObj, HKEY) {
  DebugTrace("CShellExt::Initialize()\r\n");
  // A repeated call first lets go of the earlier data object, so at most one reference is held for
  // the destructor to release.
  if (m_pDataObj) {
    m_pDataObj->Release();
    m_pDataObj = nullptr;
  }
  if (!pDataObj) return S_OK;
  m_pDataObj = pDataObj;
  m_pDataObj->AddRef();

  FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(m_pDataObj->GetData(&format, &medium))) return S_OK;
  HDROP drop = reinterpret_cast<HDROP>(medium.hGlobal);
  // Index 0xFFFFFFFF asks for the number of files instead of a name. Of several files the first
  // decides: "E:\music" selects drive 'E'.
  if (DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
    char name[MAX_PATH] = {};
    DragQueryFileA(drop, 0, name, sizeof name);
    m_selectedDrive = name[0];
  }
  // Frees the memory behind drop, so the name has to be read before this point.
  ReleaseStgMedium(&medium);
  // A missing value leaves the folder empty; Format then refuses to start.
  (void)ReadInstallFolder(m_installFolder, sizeof m_installFolder);
  return S_OK;
}

bool CShellExt::IsSelectedPlayerDrive() {
  bool player = false;
  // On Windows 95 and 98 the answer comes from the table QueryContextMenu refreshes just before
  // calling here. On the other systems the drives are scanned again at each call.
  if (!IsWindowsNT() && !IsWindowsMe()) {
    for (LPSTR name : m_driveNames)
      if (name && name[0] == m_selectedDrive) player = true;
  } else if (m_selectedDrive) {
    std::unique_ptr<CScsiDevice> scsi;
    if (IsWindowsNT())
      scsi.reset(new (std::nothrow) CSptiDevice());
    else
      scsi.reset(new (std::nothrow) CAspiDevice());
    // Without the access object the drive counts as no player's.
    if (scsi) {
      scsi->ScanDrives();
      const char drive[2] = {m_selectedDrive, 0};
      player = scsi->IsPlayerDrive(drive) != FALSE;
    }
  }
  if (player) DebugTrace("Vqmp drive invoked\n");
  return player;
}
