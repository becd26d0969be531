// The objects the machine can create by name: the scripting run time's file
// system object, whose FolderExists looks at the drive map.
#include "forms/objects.h"

#include <algorithm>
#include <cctype>

#include "platform/machine/machine.h"

namespace forms {
namespace {

void trace(const std::string& text) { machine::Machine::current().trace().write("forms: " + text + "\n"); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class FileSystemObject : public Object {
 public:
  HRESULT invoke(const std::string& member, const std::vector<Variant>& args, Variant* result) override {
    if (lower(member) != "folderexists") {
      trace("Scripting.FileSystemObject has no member " + member);
      return DISP_E_MEMBERNOTFOUND;
    }
    if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
    const auto* path = std::get_if<std::string>(&args[0]);
    if (!path) return DISP_E_TYPEMISMATCH;
    if (result) *result = folderExists(*path);
    return S_OK;
  }

 private:
  // A closing backslash names the same folder ("D:\utilities\").
  static bool folderExists(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && !(path.size() == 3 && path[1] == ':'))
      path.pop_back();
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
};

}  // namespace

/* CreateObject (forms) */
HRESULT CreateObject(const std::string& progId, std::shared_ptr<Object>* object) {
  if (!object) return E_POINTER;
  object->reset();
  if (lower(progId) == "scripting.filesystemobject") {
    *object = std::make_shared<FileSystemObject>();
    return S_OK;
  }
  trace("CreateObject: no class is registered as \"" + progId + "\"");
  return REGDB_E_CLASSNOTREG;
}

}  // namespace forms
