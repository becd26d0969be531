// The objects behind window, menu and device-context handles: the
// permanent ones that the library attached, and temporary ones made for
// handles that nobody attached. One map per machine; private to afx.
#pragma once

#include <map>
#include <memory>

#include "afx/wnd.h"
#include "platform/machine/machine.h"

namespace afx {

class HandleMaps {
 public:
  explicit HandleMaps(machine::Machine&) {}
  ~HandleMaps();

  std::map<HWND, CWnd*> permanent;
  std::map<HWND, std::unique_ptr<CWnd>> temporary;
  std::map<HMENU, std::unique_ptr<CMenu>> menus;
  std::map<HDC, std::unique_ptr<CDC>> dcs;
};

HandleMaps& handleMaps();

}  // namespace afx
