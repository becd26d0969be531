// What a person at the screen sees, printed as it changes: each window and
// message box in full when it appears, then only the controls that changed
// (a progress bar when it has moved by a tenth of its range or reached an
// end), and a line when a window goes.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rqm {

class Screen {
 public:
  // `now` gives the machine time in seconds for each printed line.
  Screen(std::FILE* out, std::function<double()> now) : out_(out), now_(std::move(now)) {}

  // Looks at the screen and prints what changed since the last look.
  void update();
  // Prints every window in full.
  void showAll();

 private:
  struct Shown {
    std::string header;
    std::map<std::string, std::string> lines;  // by control id
    std::vector<std::string> order;
    std::map<std::string, int> progress;       // last printed position
  };
  void print(const std::string& text);

  std::FILE* out_;
  std::function<double()> now_;
  std::map<std::string, Shown> windows_;  // by "window \"title\"" or "message box \"caption\""
};

}  // namespace rqm
