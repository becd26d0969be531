// The system's programs that rqm can run, each registered on the machine
// under its file name.
#pragma once

#include <string>
#include <vector>

namespace rqm {

struct Program {
  const char* fileName;   // "vqmp3format.exe"
  const char* mainTitle;  // the title of its main window
  const char* what;
  void (*install)();      // registers the program on the current machine
};

const std::vector<Program>& programs();
// Null when `name` (either case, ".exe" optional) is none of them.
const Program* findProgram(const std::string& name);

}  // namespace rqm
