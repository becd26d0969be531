// The machine's trace: debugger output and the console output of programs,
// collected line by line. A line may arrive in several pieces.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

class Trace {
 public:
  void write(std::string_view text);

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(std::string_view fragment) const;
  void clear() { lines_.clear(); }

  // Called with every completed line (the front end echoes them).
  void setListener(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }

 private:
  std::vector<std::string> lines_;
  std::string partial_;
  std::function<void(const std::string&)> listener_;
};

}  // namespace machine
