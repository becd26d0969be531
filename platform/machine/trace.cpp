/*
 * Cuts incoming text at newlines into stored lines, keeping the unfinished rest for the next write
 * and dropping carriage returns.
 */
#include "platform/machine/trace.h"

namespace machine {

void Trace::write(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      lines_.push_back(partial_);
      if (listener_) listener_(partial_);
      partial_.clear();
    } else if (c != '\r') {
      partial_.push_back(c);
    }
  }
}

bool Trace::contains(std::string_view fragment) const {
  for (const auto& line : lines_)
    if (line.find(fragment) != std::string::npos) return true;
  // The unfinished line is searched too.
  return partial_.find(fragment) != std::string::npos;
}

}  // namespace machine
