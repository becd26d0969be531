// The extension as Explorer's calls reach it, on Windows 98 with the
// player's drive at E:: its class factory and object count, the menu it
// changes by flags and texts, its commands and help texts.
#include <cstring>
#include <optional>

#include "shell/selection.h"
#include "shell/shell32.h"
#include "tests/plugins/shell_ext_fixture.h"

namespace plugins_test {
namespace {

// The range starts at 256, above the ids driveMenu gives out (8, 10 and 101 upwards), so an id of
// at least kFirst marks an item the handler took over.
constexpr UINT kFirst = 0x100;
constexpr UINT kLast = 0x200;
// A non-null start value for out pointers: finding null afterwards proves that the callee cleared
// it.
void* const kUntouched = reinterpret_cast<void*>(0xdeadbeef);

class ShellExt98 : public ShellExtMachine {
 protected:
  ShellExt98() : ShellExtMachine(OsVersion::Win98) {}
  void SetUp() override {
    ShellExtMachine::SetUp();
    attachPlayerDrive('E');
  }
  // QueryContextMenu of a fresh E: handler over `menu`; the handler stays in `handler_`.
  HRESULT query(HMENU menu, UINT flags = CMF_NORMAL) {
    // A test that has already put a handler in `handler_` queries that one; repeated calls also
    // share one object, so its state carries from one query to the next.
    if (!handler_) handler_ = createHandler('E');
    return handler_->QueryContextMenu(menu, 0, kFirst, kLast, flags);
  }
  std::string help(UINT_PTR offset, UINT type = GCS_HELPTEXTA) {
    // The zeroed buffer makes a call that writes nothing read as an empty string.
    char text[64] = {};
    EXPECT_EQ(handler_->GetCommandString(offset, type, nullptr, text, sizeof text), S_OK);
    return text;
  }
  HRESULT invoke(LPCSTR verb) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    return handler_->InvokeCommand(&info);
  }
  void TearDown() override {
    // The release runs code inside the DLL, so it has to come before the base class frees the
    // library.
    if (handler_) handler_->Release();
    ShellExtMachine::TearDown();
  }
  IContextMenu* handler_ = nullptr;
};

TEST_F(ShellExt98, TheClassObjectIsHandedOutForItsClassOnly) {
  const struct {
    const CLSID* clsid;
    const IID* iid;
    HRESULT result;
  } cases[] = {
      {&CLSID_PlayerShellExt, &IID_IClassFactory, S_OK},
      {&CLSID_PlayerShellExt, &IID_IUnknown, S_OK},
      {&CLSID_PlayerShellExt, &IID_IContextMenu, E_NOINTERFACE},
      {&GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const auto& c : cases) {
    void* object = kUntouched;
    EXPECT_EQ(getClassObject()(*c.clsid, *c.iid, &object), c.result);
    // The pointer starts non-null, so this checks both directions: set on success, cleared on
    // refusal.
    EXPECT_EQ(object != nullptr, c.result == S_OK);
    if (object) static_cast<IUnknown*>(object)->Release();
    // A refused interface leaves no factory behind.
    EXPECT_EQ(canUnloadNow()(), S_OK);
  }
}

TEST_F(ShellExt98, TheFactoryRefusesAggregationAndUnknownInterfacesLeavingNothingAlive) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject()(CLSID_PlayerShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  void* object = kUntouched;
  // The factory itself serves as the outer object, since any non-null outer pointer is enough to
  // be refused.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IContextMenu, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  object = kUntouched;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDataObject, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // 10e is the first field of IID_IDataObject in hexadecimal, the interface just asked for.
  EXPECT_TRUE(trace().contains("Interface: 10e"));
  EXPECT_TRUE(trace().contains("CShellExt::QueryInterface()==>Unknown Interface!"));
  // No LockServer(FALSE) follows, yet the server can be unloaded after the factory's last release.
  // What holds it here is the living factory, not the lock.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(canUnloadNow()(), S_FALSE);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow()(), S_OK);
}

TEST_F(ShellExt98, OneObjectBehindBothInterfacesCountedUntilItsLastRelease) {
  IContextMenu* menu = createHandler('E');
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(canUnloadNow()(), S_FALSE);
  IShellExtInit* init = nullptr;
  ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  IUnknown* viaMenu = nullptr;
  IUnknown* viaInit = nullptr;
  ASSERT_EQ(menu->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaMenu)), S_OK);
  ASSERT_EQ(init->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInit)), S_OK);
  EXPECT_EQ(viaMenu, viaInit);
  IContextMenu* back = nullptr;
  ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, menu);
  // The count is shared by both interfaces. createHandler left 1, and the four QueryInterface
  // calls for init, viaMenu, viaInit and back raised it to 5, so AddRef gives 6. The loop then
  // releases down to 1, all through `menu`, where the object still holds the server; the last
  // release frees both.
  EXPECT_EQ(menu->AddRef(), 6u);
  for (ULONG left = 5; left > 0; --left) EXPECT_EQ(menu->Release(), left);
  EXPECT_EQ(canUnloadNow()(), S_FALSE);
  EXPECT_EQ(menu->Release(), 0u);
  EXPECT_EQ(canUnloadNow()(), S_OK);
}

TEST_F(ShellExt98, ThePageOfAnyDriveNameMissingFailsTheCreationAndFreesTheRest) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject()(CLSID_PlayerShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  // Taken after the factory exists, so the comparison below covers only what CreateInstance
  // allocates. With a later allocation failing, the pages obtained before it must have been given
  // back.
  const auto pages = win32::memoryCounts().pages;
  for (std::uint32_t nth : {1u, 5u, 10u}) {
    m().faults().arm("VirtualAlloc", machine::FaultPlan{nth, 0, false, 0});
    void* object = kUntouched;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, &object), E_OUTOFMEMORY) << nth;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(win32::memoryCounts().pages, pages) << nth;
    // Disarmed each round so that the next plan starts from a clean state and the factory's
    // release runs without a fault.
    m().faults().disarm("VirtualAlloc");
  }
  factory->Release();
  EXPECT_EQ(canUnloadNow()(), S_OK);
}

TEST_F(ShellExt98, InitializeHoldsOneSelectionAtATime) {
  // createHandler has already given the handler a selection for E:, so the first Initialize below
  // replaces one too.
  handler_ = createHandler('E');
  IShellExtInit* init = nullptr;
  ASSERT_EQ(handler_->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  auto* first = new shell::SelectionDataObject({"F:\\"});
  auto* second = new shell::SelectionDataObject({"E:\\"});
  EXPECT_EQ(init->Initialize(nullptr, first, nullptr), S_OK);
  // One reference is the test's own from `new`, the other the handler's. Replacing the selection
  // takes the count back to 1, which shows that the handler let go of it.
  EXPECT_EQ(first->references(), 2u);
  EXPECT_EQ(init->Initialize(nullptr, second, nullptr), S_OK);
  EXPECT_EQ(first->references(), 1u);
  EXPECT_EQ(second->references(), 2u);
  // The last selection decides: E: is the player's.
  HMENU menu = driveMenu();
  EXPECT_EQ(query(menu), MAKE_HRESULT(0, 0, 2));
  // A null selection is accepted and simply drops the one held.
  EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(second->references(), 1u);
  init->Release();
  first->Release();
  second->Release();
  DestroyMenu(menu);
}

// CMF_NOVERBS is 8 and alone leaves the menu untouched, but combined with CMF_EXPLORE the explore
// flag wins and both items are replaced. CMF_CANRENAME has no branch of its own in the trace and
// counts as a normal menu.
TEST_F(ShellExt98, OnlyTheMenuKindsThatShowVerbsAreChanged) {
  const struct {
    UINT flags;
    USHORT replaced;
    const char* trace;
  } cases[] = {
      {CMF_NORMAL, 2, "CMF_NORMAL..."},
      {CMF_VERBSONLY, 2, "CMF_VERBSONLY..."},
      {CMF_EXPLORE, 2, "CMF_EXPLORE..."},
      {CMF_CANRENAME, 2, "CMF_NORMAL..."},
      {CMF_NOVERBS | CMF_EXPLORE, 2, "CMF_EXPLORE..."},
      {CMF_DEFAULTONLY, 0, "CMF_DEFAULTONLY..."},
      {CMF_NOVERBS, 0, "uFlags==>8"},
  };
  for (const auto& c : cases) {
    HMENU menu = driveMenu();
    // The code part of the result is the number of command ids used, here the number of items
    // replaced. One handler serves all the cases, so each query must hand out offsets from 0
    // again.
    EXPECT_EQ(query(menu, c.flags), MAKE_HRESULT(0, 0, c.replaced)) << c.flags;
    EXPECT_TRUE(trace().contains(c.trace)) << c.trace;
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"Open", "Format...", "Eject", "Properties"}));
    EXPECT_EQ(GetMenuItemID(menu, 1), c.replaced ? kFirst : 8u) << c.flags;
    DestroyMenu(menu);
  }
}

// The menu item's text has to occur in the shell's text, with case respected: "Format" is found in
// "Format...", while "format..." is not. Offsets follow menu order, so with Eject first, offset 0
// is the eject command. The separator's empty text must not count as a match, although an empty
// string is part of any text; it keeps id 0.
TEST_F(ShellExt98, ItemsMatchWhenTheirTextIsPartOfTheShellsText) {
  const struct {
    std::vector<std::string> items;
    std::vector<UINT> ids;  // after the change
    const char* offset0Help;
  } cases[] = {
      {{"Format", "Eject"}, {kFirst, kFirst + 1}, "Formats the selected drive."},
      {{"format...", "EJECT"}, {101, 102}, ""},
      {{"Open", "Eject"}, {101, kFirst}, "Makes sure the drive can be safely removed."},
      {{"Eject", "", "Format..."}, {kFirst, 0, kFirst + 1}, "Makes sure the drive can be safely removed."},
      // The table holds two commands; a third match keeps the shell's item.
      {{"Format...", "Format...", "Eject"}, {kFirst, kFirst + 1, 10}, "Formats the selected drive."},
  };
  for (const auto& c : cases) {
    HMENU menu = driveMenu(c.items);
    // The handler is the same in each round. The empty help text in the second case therefore also
    // shows that a query clears the commands recorded by the one before.
    const HRESULT hr = query(menu);
    std::vector<UINT> ids;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) ids.push_back(GetMenuItemID(menu, i));
    EXPECT_EQ(ids, c.ids) << c.items[0];
    EXPECT_EQ(texts(menu), c.items);
    // Ids from kFirst up are the replaced ones, so the expected count comes from the table itself.
    EXPECT_EQ(HRESULT_CODE(hr), static_cast<HRESULT>(std::count_if(c.ids.begin(), c.ids.end(),
                                                                  [](UINT id) { return id >= kFirst; })));
    EXPECT_EQ(help(0), c.offset0Help) << c.items[0];
    DestroyMenu(menu);
  }
}

TEST_F(ShellExt98, CommandsAndHelpTextsOnlyForTheOffsetsGiven) {
  HMENU menu = driveMenu();
  ASSERT_EQ(query(menu), MAKE_HRESULT(0, 0, 2));
  // Verbs are accepted as numeric offsets only, so a verb name is refused. Offset 2 is one past
  // the two that were handed out.
  EXPECT_EQ(invoke("format"), E_INVALIDARG);
  EXPECT_EQ(invoke(MAKEINTRESOURCEA(2)), E_INVALIDARG);
  char untouched[16];
  std::memset(untouched, 'x', sizeof untouched);
  // An unknown offset still returns S_OK, so the untouched buffer is the only sign that there was
  // no text.
  EXPECT_EQ(handler_->GetCommandString(2, GCS_HELPTEXTA, nullptr, untouched, sizeof untouched), S_OK);
  EXPECT_EQ(std::string(untouched, sizeof untouched), std::string(16, 'x'));
  // Cut to fit, terminator included; a verb request gets the help text too.
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(handler_->GetCommandString(0, GCS_VERBA, nullptr, small, sizeof small), S_OK);
  EXPECT_STREQ(small, "Formats");
  // The size counts characters, not bytes: 8 wide characters hold the 7 of "Makes s" and the
  // terminator.
  WCHAR wide[8];
  EXPECT_EQ(handler_->GetCommandString(1, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(wide), 8), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"Makes s");
  // A validation request comes with no buffer, so success here means nothing was written through
  // the null pointer.
  EXPECT_EQ(handler_->GetCommandString(0, GCS_VALIDATEA, nullptr, nullptr, 0), S_OK);
  DestroyMenu(menu);
}

// The results are Win32 errors wrapped as HRESULTs: 3 for no folder, 206 (0xCE) for a path that is
// too long, 2 for a program that is not there. The long folder has 253 characters; with a
// backslash and "vqmp3format.exe" it comes to 269, beyond MAX_PATH.
TEST_F(ShellExt98, FormatNeedsTheInstallFolderAndAPathThatFits) {
  const struct {
    std::string folder;
    HRESULT result;
    const char* trace;
  } cases[] = {
      {"", static_cast<HRESULT>(0x80070003), "No install folder: vqmp3format.exe not started"},
      {"C:\\" + std::string(250, 'p'), static_cast<HRESULT>(0x800700CE),
       "Install folder too long: vqmp3format.exe not started"},
      // Not on this machine: the start fails, and the command says so.
      {kInstallFolder, static_cast<HRESULT>(0x80070002),
       "Could not start \"C:\\Program Files\\Tamrick\\vqmp3format.exe\" E:, error 2"},
  };
  for (const auto& c : cases) {
    SetInstallFolder(c.folder);
    // A new handler is made after the folder is set, so nothing an earlier one may have read can
    // decide the result.
    if (handler_) handler_->Release();
    handler_ = createHandler('E');
    HMENU menu = driveMenu();
    ASSERT_EQ(query(menu), MAKE_HRESULT(0, 0, 2));
    EXPECT_EQ(invoke(MAKEINTRESOURCEA(0)), c.result) << c.folder;
    EXPECT_TRUE(trace().contains(c.trace)) << c.trace;
    DestroyMenu(menu);
  }
}

// Swaps the shell's resources for an edition that lacks something. This happens after the base
// SetUp has registered shell32 and before query() makes the handler, so the handler only ever
// meets the changed edition. Subclasses say what is missing.
class ShellTextsMissing : public ShellExt98 {
 protected:
  void SetUp() override {
    ShellExt98::SetUp();
    shell::setShell32Edition(edition());
  }
  virtual shell::Shell32Edition edition() = 0;
};

class NoEjectText : public ShellTextsMissing {
  shell::Shell32Edition edition() override {
    shell::Shell32Edition e;
    e.ejectText.reset();
    return e;
  }
};

class NoDriveMenu : public ShellTextsMissing {
  shell::Shell32Edition edition() override {
    shell::Shell32Edition e;
    e.hasMenu = false;
    return e;
  }
};

TEST_F(NoEjectText, AnUnreadTextReplacesNothing) {
  HMENU menu = driveMenu();
  // Format alone is replaced and takes offset 0. Eject keeps the shell's id 10, because a text
  // that could not be read must match no item.
  EXPECT_EQ(query(menu), MAKE_HRESULT(0, 0, 1));
  EXPECT_EQ(GetMenuItemID(menu, 1), kFirst);
  EXPECT_EQ(GetMenuItemID(menu, 2), 10u);
  EXPECT_TRUE(trace().contains("Could not GetMenuString(Eject)."));
  DestroyMenu(menu);
}

TEST_F(NoDriveMenu, WithoutTheShellsMenuTheShellKeepsItsItems) {
  HMENU menu = driveMenu();
  // A missing menu is not reported as a failure: the result is a success code with zero items.
  EXPECT_EQ(query(menu), MAKE_HRESULT(0, 0, 0));
  EXPECT_EQ(GetMenuItemID(menu, 1), 8u);
  EXPECT_TRUE(trace().contains("Could not load menu."));
  DestroyMenu(menu);
}

}  // namespace
}  // namespace plugins_test
