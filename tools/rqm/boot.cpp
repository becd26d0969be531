// rqm boot: the smallest whole run of the machine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "tools/rqm/commands.h"

namespace rqm {

namespace {

// A tiny program of the machine's own: says which system it runs on, works
// a while and ends.
int winverMain(HINSTANCE, const std::string& commandLine) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  char line[160];
  std::snprintf(line, sizeof line, "winver: Windows %s %lu.%lu build %lu, command line \"%s\"\n",
                info.dwPlatformId == VER_PLATFORM_WIN32_NT ? "NT" : "9x",
                static_cast<unsigned long>(info.dwMajorVersion), static_cast<unsigned long>(info.dwMinorVersion),
                static_cast<unsigned long>(info.dwBuildNumber & 0xFFFF), commandLine.c_str());
  OutputDebugStringA(line);
  Sleep(1500);
  OutputDebugStringA("winver: done\n");
  return 0;
}

}  // namespace

int bootCommand(const Args& args) {
  machine::Machine::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--os" && i + 1 < args.size()) {
      auto os = machine::parseOsName(args[++i]);
      if (!os) {
        std::fprintf(stderr, "rqm: unknown OS \"%s\" (use 95, 98, me, nt4, 2000 or xp)\n", args[i].c_str());
        return 2;
      }
      options.os = *os;
    } else if (args[i] == "--seed" && i + 1 < args.size()) {
      options.seed = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "rqm boot: unknown option \"%s\"\n", args[i].c_str());
      return 2;
    }
  }
  machine::Machine m(options);
  m.trace().setListener([&m](const std::string& line) {
    std::printf("[%9.3f s] %s\n", static_cast<double>(m.now()) / machine::kTicksPerSecond, line.c_str());
  });
  std::printf("machine: Windows %s, seed %llu\n", std::string(machine::osName(options.os)).c_str(),
              static_cast<unsigned long long>(options.seed));
  win32::registerProgram("winver.exe", winverMain);
  PROCESS_INFORMATION pi{};
  char commandLine[] = "\"C:\\WINDOWS\\winver.exe\" /about";
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
    std::fprintf(stderr, "rqm: could not start winver.exe (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::printf("machine: winver.exe ended with exit code %lu at %.3f s machine time\n", static_cast<unsigned long>(code),
              static_cast<double>(m.now()) / machine::kTicksPerSecond);
  return 0;
}

}  // namespace rqm
