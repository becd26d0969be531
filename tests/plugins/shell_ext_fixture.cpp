/*
 * Builds the machine that the shell extension tests run on and gives them ways into the
 * extension's DLL. SetUp writes the registry entries and the install folder; the DLL is loaded on
 * the first request for one of its exports and kept in server_ until TearDown. createHandler goes
 * through that DLL's class factory to an initialized menu object, which the caller then owns. The
 * menu helpers supply shell-like menus with known ids and read their texts back.
 */
#include "tests/plugins/shell_ext_fixture.h"

#include "shell/selection.h"
#include "shell/shell32.h"

namespace plugins_test {

namespace {

// Writes one string value, creating the key if it is missing. An empty name addresses the key's
// default value, and the size counts the terminating null. A failed ASSERT leaves only this
// helper, so the caller carries on with its next entry.
void setDefault(HKEY root, const std::string& key, const std::string& name, const std::string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

}  // namespace

void RegisterAsSetupDoes(const std::string& serverPath) {
  const std::string clsid = shell::guidText(CLSID_PlayerShellExt);
  setDefault(HKEY_CLASSES_ROOT, "CLSID\\" + clsid, "", "Tamrick RQM Player shell extension");
  setDefault(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "", serverPath);
  setDefault(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment");
  setDefault(HKEY_CLASSES_ROOT, std::string(shell::kDriveMenuHandlersKey) + "\\Menu", "", clsid);
  setDefault(HKEY_LOCAL_MACHINE, shell::kApprovedKey, clsid, "Tamrick RQM Player shell extension");
}

void SetInstallFolder(const std::string& folder) {
  // Removing the value leaves the key itself in place, and a key that does not exist yet is no
  // error.
  if (folder.empty()) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) {
      RegDeleteValueA(h, "Install Folder");
      RegCloseKey(h);
    }
    return;
  }
  setDefault(HKEY_LOCAL_MACHINE, kConfigKey, "Install Folder", folder);
}

// WinMe belongs to neither group, so it is treated like Windows 2000 and XP both for the disk it
// gets and for who owns Eject.
bool NineX(OsVersion os) { return os == OsVersion::Win95 || os == OsVersion::Win98; }
bool Os4x(OsVersion os) { return NineX(os) || os == OsVersion::Nt4; }

const char* OsName(OsVersion os) {
  switch (os) {
    case OsVersion::Win95: return "Win95";
    case OsVersion::Win98: return "Win98";
    case OsVersion::WinMe: return "WinMe";
    case OsVersion::Nt4: return "Nt4";
    case OsVersion::Win2000: return "Win2000";
    case OsVersion::WinXP: return "WinXP";
  }
  return "?";
}

void ShellExtMachine::SetUp() {
  // The base comes first because the steps after it write to the machine's registry.
  PlayerMachine::SetUp();
  shell::registerShell32();
  RegisterVqmpHook();
  RegisterAsSetupDoes();
  SetInstallFolder(kInstallFolder);
}

void ShellExtMachine::TearDown() {
  // The single FreeLibrary matches the single load: both export getters reuse server_ once it is
  // set.
  if (server_) FreeLibrary(server_);
  PlayerMachine::TearDown();
}

std::shared_ptr<utilities_test::PlayerTarget> ShellExtMachine::attachPlayerDrive(char letter) {
  if (NineX(os_)) return attachPlayer(letter, 0, 0);
  auto t = massStorageTarget();
  attach(t, letter);
  return t;
}

LPFNGETCLASSOBJECT ShellExtMachine::getClassObject() {
  if (!server_) server_ = LoadLibraryA(kServerPath);
  EXPECT_NE(server_, nullptr);
  return reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(server_, "DllGetClassObject"));
}

LPFNCANUNLOADNOW ShellExtMachine::canUnloadNow() {
  if (!server_) server_ = LoadLibraryA(kServerPath);
  return reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(server_, "DllCanUnloadNow"));
}

// Each interface obtained on the way is released again, so the returned menu pointer holds the
// object's one remaining reference and the caller must release it. The handler alone decides
// whether the selection lives on.
IContextMenu* ShellExtMachine::createHandler(char drive) {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(getClassObject()(CLSID_PlayerShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  if (!factory) return nullptr;
  IShellExtInit* init = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  factory->Release();
  if (!init) return nullptr;
  const std::string root = std::string(1, drive) + ":\\";
  auto* selection = new shell::SelectionDataObject({root});
  EXPECT_EQ(init->Initialize(nullptr, selection, nullptr), S_OK);
  selection->Release();
  IContextMenu* menu = nullptr;
  EXPECT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
  init->Release();
  return menu;
}

HMENU ShellExtMachine::driveMenu(const std::vector<std::string>& items) {
  HMENU menu = CreatePopupMenu();
  UINT id = 1;
  for (const std::string& text : items) {
    // Format and Eject keep ids 8 and 10 at any position; another text gets 100 plus its position
    // counted from 1, so "Properties" in fourth place is 104. Separators use up a position too.
    const UINT itemId = text == "Format..." ? 8 : text == "Eject" ? 10 : 100 + id;
    if (text.empty())
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    else
      AppendMenuA(menu, MF_STRING, itemId, text.c_str());
    ++id;
  }
  return menu;
}

std::vector<std::string> ShellExtMachine::texts(HMENU menu) {
  std::vector<std::string> out;
  for (const auto& i : win32::user::menuItems(menu)) out.push_back(i.text);
  return out;
}

}  // namespace plugins_test
