/*
 * Runs the Win32 process, thread and module calls on top of the simulated machine. A program is an
 * entry function registered under its lower-cased base name; CreateProcessA and WinExec split a
 * command line, look that name up and run the function on the first thread of a new machine
 * process. That thread records its instance and image path in per-process storage, which the
 * module calls read back later. Handles wrap ProcessObject or ThreadObject, and the exit-code and
 * terminate calls unwrap them again. A program has to be registered before something tries to
 * start it.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/objects.h"
#include "win32/process.h"
#include "win32/sysinfo.h"

namespace win32 {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A colon ends the directory part too, so "C:game.exe" gives "game.exe". A path that ends in a
// separator gives an empty name.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("\\/:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The installed images: which programs exist is part of the build, not of a
// machine, so the table is shared by every machine.
struct Programs {
  // Guards both maps. It is not recursive, so a function that holds it must not call another one
  // here that takes it.
  std::mutex lock;
  std::map<std::string, ProgramMain> mains;
  // Each handle is allocated on its own, so its address stays the same while the map grows.
  // Entries are not erased, which keeps handed-out handles valid.
  std::map<std::string, std::unique_ptr<HINSTANCE__>> modules;
};
// Built on first use, so registration also works from static initialisers in other source files,
// whatever their order.
Programs& programs() {
  static Programs all;
  return all;
}

// Stays at these defaults until the thread body in startProgram fills it. Readers therefore fall
// back to the machine process's image name.
struct ProcessInfo {
  HINSTANCE instance = nullptr;
  std::string imagePath;
};
machine::ProcessLocal<ProcessInfo> processInfo;

}  // namespace

void registerProgram(const std::string& fileName, ProgramMain main) {
  auto& all = programs();
  std::lock_guard guard(all.lock);
  // Registering the same base name again replaces the entry; directory and case do not count, so
  // "C:\A\Game.EXE" and "game.exe" are one program.
  all.mains[lower(baseName(fileName))] = std::move(main);
}

bool isProgramRegistered(const std::string& fileName) {
  auto& all = programs();
  std::lock_guard guard(all.lock);
  return all.mains.count(lower(baseName(fileName))) != 0;
}

// Creates the handle on first request, whether or not a program of that name is registered. Later
// requests for the same base name get the same pointer.
HINSTANCE moduleHandleFor(const std::string& fileName) {
  auto& all = programs();
  std::lock_guard guard(all.lock);
  auto& slot = all.modules[lower(baseName(fileName))];
  if (!slot) slot = std::make_unique<HINSTANCE__>();
  return slot.get();
}

// For `"C:\My Dir\a.exe"  -x 1` the path is `C:\My Dir\a.exe` and the command line `-x 1`. Without
// quotes the path ends at the first blank or tab. If the closing quote is absent, the whole
// remainder is the path and no arguments are left.
StartedProgram splitCommandLine(const std::string& commandLine) {
  StartedProgram out;
  std::size_t rest;
  if (!commandLine.empty() && commandLine[0] == '"') {
    auto close = commandLine.find('"', 1);
    out.path = commandLine.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    rest = close == std::string::npos ? commandLine.size() : close + 1;
  } else {
    auto blank = commandLine.find_first_of(" \t");
    out.path = commandLine.substr(0, blank);
    rest = blank == std::string::npos ? commandLine.size() : blank;
  }
  while (rest < commandLine.size() && (commandLine[rest] == ' ' || commandLine[rest] == '\t')) ++rest;
  out.commandLine = commandLine.substr(rest);
  return out;
}

namespace {

// Starts a registered program; null with the last error set when there is none.
machine::Process* startProgram(const std::string& imagePath, const std::string& fullCommandLine,
                               const std::string& programArguments) {
  // The entry function is copied out in its own scope so that the lock is released before
  // moduleHandleFor takes it again; holding it would deadlock.
  ProgramMain main;
  {
    auto& all = programs();
    std::lock_guard guard(all.lock);
    auto it = all.mains.find(lower(baseName(imagePath)));
    if (it != all.mains.end()) main = it->second;
  }
  if (!main) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  HINSTANCE instance = moduleHandleFor(imagePath);
  auto& m = machine::Machine::current();
  machine::Process& p = m.createProcess(imagePath, fullCommandLine);
  // Captures are copies because the thread can outlive this call. The process storage is filled
  // inside the body, where the new process is the current one, and before main runs, so main can
  // already ask for its module handle.
  m.startThread(p, baseName(imagePath), [main, instance, imagePath, programArguments]() -> std::uint32_t {
    processInfo->instance = instance;
    processInfo->imagePath = imagePath;
    return static_cast<std::uint32_t>(main(instance, programArguments));
  });
  return &p;
}

}  // namespace
}  // namespace win32

using namespace win32;

/* CreateProcessA (win32) */
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  std::string commandLine = lpCommandLine ? lpCommandLine : "";
  std::string image;
  std::string arguments;
  if (lpApplicationName) {
    image = lpApplicationName;
    // The command line still begins with the program's own path.
    arguments = commandLine.empty() ? "" : splitCommandLine(commandLine).commandLine;
  } else {
    auto split = splitCommandLine(commandLine);
    image = split.path;
    arguments = split.commandLine;
  }
  // Also catches the case where both the application name and the command line are null.
  if (image.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without a command line the new process sees its image name as one.
  machine::Process* p = startProgram(image, commandLine.empty() ? image : commandLine, arguments);
  if (!p) return FALSE;
  if (lpProcessInformation) {
    lpProcessInformation->hProcess = insertHandle(std::make_shared<ProcessObject>(*p));
    // The front thread is the one startProgram has just started.
    lpProcessInformation->hThread = insertHandle(std::make_shared<ThreadObject>(*p->threads().front()));
    lpProcessInformation->dwProcessId = p->id();
    lpProcessInformation->dwThreadId = p->threads().front()->id();
  }
  return TRUE;
}

/* WinExec (win32) */
UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT) {
  if (!lpCmdLine) return ERROR_INVALID_PARAMETER;
  auto split = splitCommandLine(lpCmdLine);
  // WinExec signals success with a value above 31, hence 33; ERROR_FILE_NOT_FOUND is 2.
  return startProgram(split.path, lpCmdLine, split.commandLine) ? 33 : ERROR_FILE_NOT_FOUND;
}

/* GetExitCodeProcess (win32) */
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto p = lookupHandleAs<ProcessObject>(hProcess);
  if (!p || !lpExitCode) return FALSE;
  *lpExitCode = p->process.ended() ? p->process.exitCode() : STILL_ACTIVE;
  return TRUE;
}

/* GetExitCodeThread (win32) */
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = lookupHandleAs<ThreadObject>(hThread);
  if (!t || !lpExitCode) return FALSE;
  *lpExitCode = t->thread.state() == machine::Thread::State::Done ? t->thread.exitCode() : STILL_ACTIVE;
  return TRUE;
}

/* TerminateProcess (win32) */
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto p = lookupHandleAs<ProcessObject>(hProcess);
  if (!p) return FALSE;
  machine::Machine::current().terminateProcess(p->process, uExitCode);
  return TRUE;
}

/* ExitProcess (win32) */
void WINAPI ExitProcess(UINT uExitCode) {
  machine::Machine::current().terminateProcess(*machine::Process::current(), uExitCode);
  machine::Machine::current().exitThread(uExitCode);  // not reached: the call above ends the caller
}

/* ExitThread (win32) */
void WINAPI ExitThread(DWORD dwExitCode) { machine::Machine::current().exitThread(dwExitCode); }

/* CreateThread (win32) */
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Refused outright, since starting the thread at once would run it before the creator is ready
  // for it.
  if (dwCreationFlags & CREATE_SUSPENDED) {
    OutputDebugStringA("win32: CreateThread: suspended threads are not supported\n");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  auto& m = machine::Machine::current();
  machine::Thread& t = m.startThread(*machine::Process::current(), "thread",
                                     [lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); });
  if (lpThreadId) *lpThreadId = t.id();
  return insertHandle(std::make_shared<ThreadObject>(t));
}

/* GetCommandLineA (win32) */
LPSTR WINAPI GetCommandLineA() {
  // No copy is made here: the pointer leads into the string that commandLine() refers to, so the
  // caller must not free it.
  return const_cast<LPSTR>(machine::Process::current()->commandLine().c_str());
}

/* GetModuleHandleA (win32) */
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) {
    HINSTANCE own = processInfo->instance;
    return own ? own : moduleHandleFor(machine::Process::current()->image());
  }
  return moduleHandleFor(lpModuleName);
}

/* GetModuleFileNameA (win32) */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path = processInfo->imagePath.empty() ? machine::Process::current()->image() : processInfo->imagePath;
  // Only the caller's own module, given as null or by its handle, has a file name here.
  if (hModule && hModule != GetModuleHandleA(nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The zero check also protects the subtraction below, where nSize - 1 would wrap to a huge
  // count.
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As on the platform: truncated to the buffer, length without terminator.
  DWORD n = std::min<DWORD>(static_cast<DWORD>(path.size()), nSize - 1);
  // With a path of 10 characters and nSize 5, n is 4: four characters are copied, the terminator
  // goes to index 4, and 4 is returned with ERROR_INSUFFICIENT_BUFFER set.
  std::memcpy(lpFilename, path.data(), n);
  lpFilename[n] = '\0';
  if (n < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return n;
}
