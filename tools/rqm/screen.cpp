/*
 * Prints the machine's windows as timed text, telling only what changed since the last look.
 * Screen::update cuts the rendered screen into windows and compares them by key with windows_, the
 * memory of earlier calls. New windows are printed whole, known ones by their changed lines, and
 * missing ones as closed. Progress lines are thinned out so that a moving bar does not fill the
 * output.
 */
#include "tools/rqm/screen.h"

#include <cstdlib>
#include <set>
#include <sstream>

#include "afx/ui_driver.h"

namespace rqm {

namespace {

struct Window {
  std::string key;
  std::string header;
  std::vector<std::string> lines;
};

// renderScreen's text, cut into its windows: a header line at column 0,
// the controls indented below it.
std::vector<Window> windowsOnScreen() {
  std::vector<Window> out;
  std::istringstream in(afx::test::renderScreen());
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      // Up to the closing quote of the title; two windows of one title get a number.
      std::size_t close = line.find('"', line.find('"') + 1);
      std::string key = line.substr(0, close == std::string::npos ? line.size() : close + 1);
      // The first window of a title keeps the plain key and the second gets " #2". The numbers
      // follow screen order.
      if (int n = seen[key]++) key += " #" + std::to_string(n + 1);
      out.push_back({key, line, {}});
    } else if (!out.empty()) {
      out.back().lines.push_back(line);
    }
  }
  return out;
}

// "[1011]" of "    [1011] progress 40 (0..100)".
std::string controlKey(const std::string& line) {
  std::size_t open = line.find('[');
  std::size_t close = line.find(']', open);
  // A line without brackets is its own key, so when its text changes it counts as a new line.
  return open == std::string::npos || close == std::string::npos ? line : line.substr(open, close - open + 1);
}

// The position of a progress line, or -1.
int progressOf(const std::string& line, int* low, int* high) {
  std::size_t at = line.find("] progress ");
  if (at == std::string::npos) return -1;
  // 11 is the length of "] progress ".
  const char* p = line.c_str() + at + 11;
  char* end = nullptr;
  long pos = std::strtol(p, &end, 10);
  *low = 0;
  *high = 100;
  // For "40 (0..100)" the number ends at the space, then 0 and 100 are read around the dots.
  // Without a range, 0 to 100 stands. Both limits are set only for a progress line.
  if (end && *end == ' ' && end[1] == '(') {
    *low = static_cast<int>(std::strtol(end + 2, &end, 10));
    if (end && end[0] == '.' && end[1] == '.') *high = static_cast<int>(std::strtol(end + 2, nullptr, 10));
  }
  return static_cast<int>(pos);
}

}  // namespace

void Screen::print(const std::string& text) {
  std::fprintf(out_, "[%9.3f s] %s\n", now_(), text.c_str());
  std::fflush(out_);
}

void Screen::showAll() {
  // With nothing remembered, update treats each window as new; those that went since the last call
  // are not reported as closed.
  windows_.clear();
  update();
}

void Screen::update() {
  auto now = windowsOnScreen();
  std::set<std::string> present;
  for (const Window& w : now) {
    present.insert(w.key);
    auto it = windows_.find(w.key);
    if (it == windows_.end()) {
      Shown shown;
      shown.header = w.header;
      std::string text = w.header;
      for (const auto& line : w.lines) {
        text += "\n              " + line;
        std::string key = controlKey(line);
        shown.lines[key] = line;
        shown.order.push_back(key);
        int low, high;
        if (int pos = progressOf(line, &low, &high); pos >= 0) shown.progress[key] = pos;
      }
      print(text);
      windows_.emplace(w.key, std::move(shown));
      continue;
    }
    Shown& shown = it->second;
    std::string changes;
    if (w.header != shown.header) {
      print(w.header);
      shown.header = w.header;
    }
    for (const auto& line : w.lines) {
      std::string key = controlKey(line);
      auto old = shown.lines.find(key);
      if (old != shown.lines.end() && old->second == line) continue;
      // Stored even if the line is held back below, so the same text is not weighed again at the
      // next update.
      shown.lines[key] = line;
      int low, high;
      if (int pos = progressOf(line, &low, &high); pos >= 0) {
        auto last = shown.progress.find(key);
        // A tenth of the range, at least 1. For 0..100 with 40 printed last, 47 is held back and
        // 50 is shown.
        int step = std::max(1, (high - low) / 10);
        bool end = pos == low || pos == high;
        // Reaching either end is shown however small the move, such as 100 after 95.
        if (last != shown.progress.end() && std::abs(pos - last->second) < step && !(end && pos != last->second))
          continue;
        // Reached only for positions that get printed, so small moves add up against the last one
        // shown.
        shown.progress[key] = pos;
      }
      changes += "\n              " + line;
    }
    // Changes found in one pass share a single time stamp.
    if (!changes.empty()) print(w.key + ":" + changes);
  }
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    print(it->first + " closed");
    // erase returns the next entry, which keeps the loop valid while entries are removed.
    it = windows_.erase(it);
  }
}

}  // namespace rqm
