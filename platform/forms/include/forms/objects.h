// Objects created by name at run time (CreateObject) and called late-bound,
// by member name, as the forms run time's code calls them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace forms {

using Variant = std::variant<std::monostate, bool, std::int32_t, std::string>;

#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154L)
#endif
#ifndef DISP_E_MEMBERNOTFOUND
#define DISP_E_MEMBERNOTFOUND static_cast<HRESULT>(0x80020003L)
#endif
#ifndef DISP_E_BADPARAMCOUNT
#define DISP_E_BADPARAMCOUNT static_cast<HRESULT>(0x8002000EL)
#endif
#ifndef DISP_E_TYPEMISMATCH
#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005L)
#endif

class Object {
 public:
  virtual ~Object() = default;
  // Calls `member` with `args`; the result in `result`.
  virtual HRESULT invoke(const std::string& member, const std::vector<Variant>& args, Variant* result) = 0;
};

// CreateObject (forms): the object of `progId` ("Scripting.FileSystemObject");
// REGDB_E_CLASSNOTREG and no object for a name the machine does not know.
HRESULT CreateObject(const std::string& progId, std::shared_ptr<Object>* object);

}  // namespace forms
