// The registry's text file: REGEDIT4 sections and values, loaded and saved
// through the host file system (the machine's registry file is not a file
// of the simulated PC).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/machine/machine.h"
#include "win32/registry.h"

namespace win32::registry {

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
// Tested after each byte is added, so a line may run a few characters past it, and a long value
// name makes the first line longer still.
constexpr std::size_t kHexLineWidth = 76;

// --- saving

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A line break in a name would split its line in the file, and the format has no escape for it, so
// saving stops instead. The 0 given to FileError means that no line of a file is concerned.
void checkWritable(std::string_view name, const Key& key) {
  for (unsigned char c : name)
    if (isControl(c)) throw FileError("cannot write a name with control characters below " + key.path(), 0);
}

// The counterpart of Parser::quotedString: a\b"c becomes "a\\b\"c", with the outer quotes
// included.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A REG_SZ is written as a string only when it reads back the same.
bool writableAsString(const Value& v) {
  // The bytes 61 62 00 pass and are written as "ab". Without the final zero, or with a zero or
  // line break inside, the value is written as hex(1): bytes so that nothing is lost.
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
    if (isControl(v.data[i])) return false;
  return true;
}

std::string valueLine(const Value& v) {
  std::string line = v.name.empty() ? "@" : quoted(v.name);
  line += '=';
  // Large enough for the longest text put here: "dword:" with 8 digits, or "hex(ffffffff):", takes
  // 14 characters plus the terminator.
  char buffer[16];
  if (writableAsString(v)) {
    // The final zero is left out; Parser::value puts it back on loading.
    return line + quoted(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    // The data is little-endian: bytes 78 56 34 12 are written as dword:12345678. The top byte is
    // cast first so that the shift does not run into the sign bit of int. A REG_DWORD of another
    // length takes the hex form below.
    DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", d);
    return line + buffer;
  }
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    std::snprintf(buffer, sizeof buffer, "hex(%x):", v.type);
    line += buffer;
  }
  std::string out;
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, i + 1 < v.data.size() ? "%02x," : "%02x", v.data[i]);
    line += buffer;
    // The line breaks after a comma and only when another byte follows, because the parser rejects
    // a file that ends in a continued line.
    if (i + 1 < v.data.size() && line.size() >= kHexLineWidth) {
      out += line + "\\\n";
      line = "  ";
    }
  }
  return out + line;
}

// Writes a key before its subkeys. A volatile key is left out with everything below it. A key
// without values still gets its section line, so it exists again after loading.
void saveKey(const Key& key, std::string& out) {
  if (key.isVolatile()) return;
  checkWritable(key.name(), key);
  out += "[" + key.path() + "]\n";
  for (const auto& v : key.values()) {
    checkWritable(v.name, key);
    out += valueLine(v) + "\n";
  }
  out += "\n";
  for (const auto& child : key.subkeys()) saveKey(*child, out);
}

// --- loading

struct Section {
  // The path is relative to the root and is empty when the section names the root key itself.
  Root root;
  std::string path;
  std::vector<Value> values;
};

class Parser {
 public:
  // Both arguments are kept as views, so the caller's text must outlive the parser.
  Parser(std::string_view text, std::string_view origin) : text_(text), origin_(origin) {}

  std::vector<Section> parse() {
    bool header = false;
    std::string line;
    while (nextLine(line)) {
      std::string_view l = trimLeft(line);
      if (l.empty() || l.front() == ';') continue;
      if (!header) {
        // The header has to be the first line that is neither blank nor a comment.
        if (trimRight(l) != kHeader) fail("the file does not begin with " + std::string(kHeader));
        header = true;
      } else if (l.front() == '[') {
        section(trimRight(l));
      } else if (l.front() == '"' || l.front() == '@') {
        if (sections_.empty()) fail("a value before the first [key] line");
        sections_.back().values.push_back(value(l));
      } else {
        fail("not a [key] line, nor a value line");
      }
    }
    // Reached by an empty file or one that holds only comments.
    if (!header) fail("the file does not begin with " + std::string(kHeader));
    // Moves the result out, so a parser is good for one call.
    return std::move(sections_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw FileError(std::string(origin_) + ":" + std::to_string(lineNumber_) + ": " + what, lineNumber_);
  }

  static std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }
  static std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // Accepts both \n and \r\n. The last line may lack its line end, and a final line end does not
  // produce an extra empty line.
  bool physicalLine(std::string& line) {
    if (pos_ >= text_.size()) return false;
    auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line.assign(text_.substr(pos_, end - pos_));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos_ = end + 1;
    ++physical_;
    return true;
  }

  // One logical line: a value line ending in '\' goes on on the next line.
  bool nextLine(std::string& line) {
    if (!physicalLine(line)) return false;
    // Taken before any continuation is read, so an error is reported at the line where the value
    // begins.
    lineNumber_ = physical_;
    // Key lines are not continued, so a backslash at the end of one cannot swallow the line after
    // it.
    if (auto t = trimLeft(line); !t.empty() && t.front() == '[') return true;
    std::string more;
    while (!trimRight(line).empty() && trimRight(line).back() == '\\') {
      // Cuts the backslash and any blanks after it: `"a"=hex:01,\` followed by `  02` becomes
      // `"a"=hex:01,02`.
      line.resize(trimRight(line).size() - 1);
      if (!physicalLine(more)) fail("the file ends inside a continued line");
      line += trimLeft(more);
    }
    return true;
  }

  void section(std::string_view l) {
    if (l.size() < 2 || l.back() != ']') fail("a [key] line without its closing ]");
    std::string_view path = l.substr(1, l.size() - 2);
    // A minus after the bracket is the format's notation for deleting a key. It gets a message of
    // its own instead of counting as an unknown root.
    if (!path.empty() && path.front() == '-') fail("deleting keys is not supported");
    auto end = path.find('\\');
    std::string_view rootName = path.substr(0, end);
    // "HKEY_USERS\A\B" splits into the root name and "A\B"; a root name alone leaves this empty.
    std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    static const std::pair<std::string_view, Root> roots[] = {
        {"HKEY_LOCAL_MACHINE", Root::LocalMachine},
        {"HKEY_USERS", Root::Users},
        {"HKEY_CLASSES_ROOT", Root::ClassesRoot},
        {"HKEY_CURRENT_USER", Root::CurrentUser},
    };
    for (auto& [name, root] : roots) {
      if (sameName(rootName, name)) {
        sections_.push_back(Section{root, std::string(rest), {}});
        return;
      }
    }
    fail("unknown root key \"" + std::string(rootName) + "\"");
  }

  // A quoted string at the front of `s`, with \\ and \" escapes; `s` moves past it.
  std::string quotedString(std::string_view& s) const {
    std::string out;
    // Starts past the opening quote, which the caller has already seen.
    std::size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        // Other escapes such as \n are refused instead of being taken literally.
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) fail("a \\ that is not \\\\ nor \\\"");
        ++i;
      }
      out += s[i];
    }
    if (i >= s.size()) fail("a string without its closing quote");
    s.remove_prefix(i + 1);
    return out;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Up to `maxDigits` hex digits, at least one.
  std::uint32_t hexNumber(std::string_view& s, std::size_t maxDigits, const char* what) const {
    std::uint32_t n = 0;
    std::size_t digits = 0;
    while (digits < s.size() && hexDigit(s[digits]) >= 0) {
      // Checked before the digit is added, so with the limits used here, 2 and 8, the number
      // cannot overflow 32 bits.
      if (++digits > maxDigits) fail(std::string("too many digits in ") + what);
      n = n * 16 + static_cast<std::uint32_t>(hexDigit(s[digits - 1]));
    }
    if (digits == 0) fail(std::string("expected hexadecimal digits for ") + what);
    s.remove_prefix(digits);
    return n;
  }

  // "01, 2" gives the bytes 1 and 2, and an empty list is a valid value without data. A trailing
  // comma is an error, since it suggests lost bytes.
  std::vector<BYTE> hexBytes(std::string_view s) const {
    std::vector<BYTE> bytes;
    s = trimLeft(trimRight(s));
    while (!s.empty()) {
      bytes.push_back(static_cast<BYTE>(hexNumber(s, 2, "a byte")));
      s = trimLeft(s);
      if (s.empty()) break;
      if (s.front() != ',') fail("bytes must be separated by commas");
      s = trimLeft(s.substr(1));
      if (s.empty()) fail("a comma after the last byte");
    }
    return bytes;
  }

  Value value(std::string_view l) {
    Value v;
    if (l.front() == '@') {
      l.remove_prefix(1);
    } else {
      v.name = quotedString(l);
      // This leaves @ as the single way to write the default value, which is stored under an empty
      // name.
      if (v.name.empty()) fail("an empty value name (the default value is written @)");
    }
    l = trimLeft(l);
    if (l.empty() || l.front() != '=') fail("expected = after the value name");
    l = trimLeft(l.substr(1));
    if (!l.empty() && l.front() == '"') {
      std::string text = quotedString(l);
      if (!trimRight(l).empty()) fail("text after the closing quote");
      v.type = REG_SZ;
      v.data.assign(text.begin(), text.end());
      // The stored data of a string includes its terminator, which the file does not show.
      v.data.push_back(0);
    } else if (l.starts_with("dword:")) {
      l.remove_prefix(6);
      DWORD d = hexNumber(l, 8, "a dword");
      if (!trimRight(l).empty()) fail("text after the dword");
      v.type = REG_DWORD;
      // Stored low byte first, as valueLine reads it: dword:00000001 becomes 01 00 00 00.
      v.data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                static_cast<BYTE>(d >> 24)};
    } else if (l.starts_with("hex:")) {
      v.type = REG_BINARY;
      v.data = hexBytes(l.substr(4));
    } else if (l.starts_with("hex(")) {
      l.remove_prefix(4);
      // The type is written in hexadecimal, so hex(10): means type 16.
      v.type = hexNumber(l, 8, "a type");
      if (!l.starts_with("):")) fail("expected ): after hex(type");
      v.data = hexBytes(l.substr(2));
    } else if (l == "-") {
      fail("deleting values is not supported");
    } else {
      fail("expected \"string\", dword:, hex: or hex(type): data");
    }
    return v;
  }

  std::string_view text_;
  std::string_view origin_;
  std::size_t pos_ = 0;
  int physical_ = 0;
  int lineNumber_ = 0;
  std::vector<Section> sections_;
};

}  // namespace

void loadText(std::string_view text, std::string_view origin) {
  // Parse all of it first, so that a malformed file changes nothing.
  auto sections = Parser(text, origin).parse();
  // The tree is not cleared first; the sections are applied on top of what it already holds.
  auto& t = tree();
  for (auto& s : sections) {
    auto key = t.create(t.root(s.root), s.path);
    for (auto& v : s.values) key->setValue(v.name, v.type, v.data);
  }
}

std::string saveText() {
  auto& t = tree();
  std::string out = std::string(kHeader) + "\n\n";
  // Only these two trees are written. On Windows the classes and current-user roots are views into
  // them.
  saveKey(*t.root(Root::LocalMachine), out);
  saveKey(*t.root(Root::Users), out);
  return out;
}

void loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot open the registry file", 0);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is not a read error here; the parser then rejects it because it has no header.
  if (in.bad()) throw FileError(path + ": cannot read the registry file", 0);
  loadText(text.str(), path);
}

void saveFile(const std::string& path) {
  // The text is built before the file is opened, because opening truncates it. If a name cannot be
  // written, saveText throws while the old file is still whole.
  std::string text = saveText();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw FileError(path + ": cannot create the registry file", 0);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing writes out what is still buffered, so the check after it also catches a disk that
  // fills up at the very end.
  out.close();
  if (!out) throw FileError(path + ": cannot write the registry file", 0);
}

}  // namespace win32::registry
