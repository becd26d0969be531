// ShellExecuteA of "shell32.dll": programs are started, documents and
// addresses go to the program associated with them; every call is recorded
// on the machine.
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/machine/machine.h"
#include "shell/shell32.h"

namespace shell {
namespace {

// Shared by callers on different threads: lock guards both the records and the associations.
struct ShellExecuteState {
  explicit ShellExecuteState(machine::Machine&) {}
  std::mutex lock;
  std::vector<ShellExecuteRecord> records;
  std::map<std::string, std::string> associations;  // ".pdf" or "http:" -> program
};
ShellExecuteState& state() { return machine::Machine::current().service<ShellExecuteState>(); }

void trace(const std::string& text) { machine::Machine::current().trace().write("shell32: " + text + "\n"); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "http:" for "http://host/page"; empty for a path ("D:\x", "x.pdf").
std::string schemeOf(const std::string& target) {
  auto colon = target.find(':');
  if (colon == std::string::npos || colon < 2) return "";
  for (std::size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(target[i])) && target[i] != '+' && target[i] != '-' && target[i] != '.')
      return "";
  // The colon stays in the key, which keeps schemes apart from extensions in the one map.
  return lower(target.substr(0, colon + 1));
}

std::string extensionOf(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.find_last_of("\\/");
  // A dot before the last slash belongs to a folder: "D:\a.b\readme" has its dot at 4 and its last
  // slash at 6, so no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot));
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Starts `commandLine` (its program path quoted in it); the answer as
// ShellExecuteA gives it.
INT_PTR start(const std::string& program, std::string commandLine, LPCSTR directory) {
  PROCESS_INFORMATION pi{};
  // CreateProcessA may write into the command line, hence the by-value string and data().
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, nullptr,
                      &pi)) {
    // Taken at once, before tracing can change the thread's last error.
    DWORD error = GetLastError();
    trace("cannot start " + program + ", error " + std::to_string(error));
    return error == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : error == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_ACCESSDENIED;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The smallest answer above 32, the range that means something was started.
  return 33;
}

INT_PTR openWithAssociation(const std::string& key, const std::string& target, LPCSTR directory,
                            std::string* started) {
  // Copied out under the lock, so that the process is started without holding it.
  std::string program;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.associations.find(key);
    if (it != s.associations.end()) program = it->second;
  }
  if (program.empty()) {
    trace("no program is associated with \"" + key + "\" to open " + target);
    return SE_ERR_NOASSOC;
  }
  *started = inQuotes(program) + " " + inQuotes(target);
  return start(program, *started, directory);
}

INT_PTR execute(const ShellExecuteRecord& r, LPCSTR directory, std::string* started) {
  if (!r.verb.empty() && lower(r.verb) != "open") {
    trace("verb \"" + r.verb + "\" is not served");
    return SE_ERR_NOASSOC;
  }
  if (r.file.empty()) return SE_ERR_FNF;
  // Schemes are tried before the file system, since an address has no file attributes to ask for.
  if (std::string scheme = schemeOf(r.file); !scheme.empty()) return openWithAssociation(scheme, r.file, directory, started);
  DWORD attributes = GetFileAttributesA(r.file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    trace("folders are not opened: " + r.file);
    return SE_ERR_NOASSOC;
  }
  // Here only an existing file is left. A program gets the parameters; a document goes to its
  // associated program with just its own path.
  std::string extension = extensionOf(r.file);
  if (extension == ".exe" || extension == ".com") {
    *started = inQuotes(r.file) + (r.parameters.empty() ? "" : " " + r.parameters);
    return start(r.file, *started, directory);
  }
  return openWithAssociation(extension, r.file, directory, started);
}

}  // namespace

std::vector<ShellExecuteRecord> shellExecutes() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.records;
}

void associate(const std::string& extensionOrScheme, const std::string& programFileName) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  // Stored in lower case to match the keys that schemeOf and extensionOf give; a second call for
  // the same key replaces the program.
  s.associations[lower(extensionOrScheme)] = programFileName;
}

}  // namespace shell

/* ShellExecuteA (shell32) */
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd) {
  shell::ShellExecuteRecord r;
  r.hwnd = hwnd;
  r.verb = lpOperation ? lpOperation : "";
  r.file = lpFile ? lpFile : "";
  r.parameters = lpParameters ? lpParameters : "";
  r.directory = lpDirectory ? lpDirectory : "";
  r.show = nShowCmd;
  // lpDirectory goes on as passed, because a null lets the new process inherit the current
  // directory, which the empty string in r.directory would not.
  r.result = shell::execute(r, lpDirectory, &r.started);
  {
    auto& s = shell::state();
    std::lock_guard guard(s.lock);
    // Recorded after the attempt, failed or not, so the entry holds the answer and any command
    // line.
    s.records.push_back(r);
  }
  return reinterpret_cast<HINSTANCE>(r.result);
}
