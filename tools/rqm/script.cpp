/*
 * Turns script text into a list of steps and checks each one as it goes. parseScript cuts the text
 * at separators outside quotes and hands each piece to its finish lambda, which splits off the
 * verb, looks it up in one of three sets and checks the rest by that set's rules. The first bad
 * step ends the parse with a message in error and no list, so a caller does not receive half a
 * script.
 */
#include "tools/rqm/script.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <set>

namespace rqm {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string unquoted(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The whole first word must be a decimal number from 0 to 65535, the range of a 16-bit control id;
// "12x" fails because strtol stops at the x. id and rest are set only on success: "1001 Blue"
// gives 1001 and "Blue".
bool readId(const std::string& text, int& id, std::string& rest) {
  std::size_t end = text.find_first_of(" \t");
  std::string number = text.substr(0, end);
  char* stop = nullptr;
  long value = std::strtol(number.c_str(), &stop, 10);
  if (number.empty() || *stop || value < 0 || value > 0xFFFF) return false;
  id = static_cast<int>(value);
  rest = end == std::string::npos ? "" : trim(text.substr(end));
  return true;
}

}  // namespace

int buttonId(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "ok") return IDOK;
  if (n == "cancel") return IDCANCEL;
  if (n == "abort") return IDABORT;
  if (n == "retry") return IDRETRY;
  if (n == "ignore") return IDIGNORE;
  if (n == "yes") return IDYES;
  if (n == "no") return IDNO;
  // Zero can mean unknown because none of the identifiers above is 0; parseScript relies on this
  // to refuse an answer step.
  return 0;
}

std::optional<std::vector<Step>> parseScript(const std::string& script, std::string& error) {
  static const std::set<std::string> withId = {"pick", "click", "check", "type"};
  static const std::set<std::string> withText = {"window", "wait-for", "answer"};
  static const std::set<std::string> bare = {"enter", "esc", "close", "wait"};
  std::vector<Step> steps;
  std::string current;
  auto finish = [&](const std::string& raw) -> bool {
    std::string source = trim(raw);
    // Blank pieces are accepted and add no step, so a trailing ";" or an empty line does no harm.
    if (source.empty()) return true;
    Step step;
    step.source = source;
    std::size_t space = source.find_first_of(" \t");
    step.verb = source.substr(0, space);
    std::string rest = space == std::string::npos ? "" : trim(source.substr(space));
    if (withId.count(step.verb)) {
      std::string text;
      if (!readId(rest, step.id, text)) {
        error = "step \"" + source + "\": " + step.verb + " needs a control id (a number)";
        return false;
      }
      step.text = unquoted(text);
      if (step.verb == "pick" && step.text.empty()) {
        error = "step \"" + source + "\": pick needs the item to choose";
        return false;
      }
      if (step.verb == "check" && !step.text.empty() && step.text != "on" && step.text != "off") {
        error = "step \"" + source + "\": check takes on or off";
        return false;
      }
    } else if (withText.count(step.verb)) {
      step.text = unquoted(rest);
      if (step.text.empty()) {
        error = "step \"" + source + "\": " + step.verb + " needs a text";
        return false;
      }
      if (step.verb == "answer" && !buttonId(step.text)) {
        error = "step \"" + source + "\": no button \"" + step.text + "\" (OK, Cancel, Yes, No, Abort, Retry, Ignore)";
        return false;
      }
    } else if (bare.count(step.verb)) {
      step.text = rest;
      if (step.verb == "wait" && !rest.empty()) {
        char* stop = nullptr;
        double seconds = std::strtod(rest.c_str(), &stop);
        if (*stop || seconds < 0) {
          error = "step \"" + source + "\": wait takes a number of seconds";
          return false;
        }
      } else if (!rest.empty()) {
        error = "step \"" + source + "\": " + step.verb + " takes nothing after it";
        return false;
      }
    } else {
      error = "step \"" + source +
              "\": unknown step (window, pick, click, check, type, enter, esc, close, wait, wait-for, answer)";
      return false;
    }
    steps.push_back(step);
    return true;
  };
  bool quoted = false;
  for (char c : script) {
    if (c == '"') quoted = !quoted;
    // The quote marks stay in current so that unquoted can take them off later. In pick 5 "a;b"
    // the ";" is kept and the item becomes a;b. A quote left open draws the rest of the script
    // into one step.
    if (!quoted && (c == ';' || c == '\n')) {
      if (!finish(current)) return std::nullopt;
      current.clear();
    } else {
      current += c;
    }
  }
  if (!finish(current)) return std::nullopt;
  return steps;
}

}  // namespace rqm
