/*
 * Implements CString on one std::string, s_: comparing, searching, slicing, formatting and loading
 * of resource strings. Printf formats go through vformat and numbered insertions through
 * formatMessage, while ids are looked up in the module that AfxGetResourceHandle names. Searches
 * report -1 when nothing is found. GetBuffer hands out s_'s own storage, and ReleaseBuffer must
 * follow to set the length again.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

#include "afx/app.h"
#include "afx/string.h"

namespace {

std::string lowerOf(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string vformat(LPCSTR format, va_list args) {
  va_list copy;
  // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
  // leaves args for the second.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // One extra byte holds the terminating null that vsnprintf writes; the resize below drops it
  // again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string loaded(UINT id) {
  char buffer[4096];
  int n = LoadStringA(AfxGetResourceHandle(), id, buffer, sizeof buffer);
  return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
}

// "%1".."%9" insertions, each a string unless "%n!fmt!" names a printf
// conversion; "%%" is a percent sign, "%n" a line break.
std::string formatMessage(const std::string& format, va_list args) {
  std::string conversions[10];
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char d = format[i + 1];
    if (d < '1' || d > '9') {
      // Both characters are skipped, so that in "%%1" the second percent sign does not begin an
      // insertion.
      ++i;
      continue;
    }
    std::string conversion = "s";
    if (i + 2 < format.size() && format[i + 2] == '!') {
      auto close = format.find('!', i + 3);
      if (close != std::string::npos) conversion = format.substr(i + 3, close - i - 3);
    }
    conversions[d - '0'] = conversion;
  }
  std::string values[10];
  for (int k = 1; k <= 9; ++k) {
    // Reading stops at the first unused number: the type of that argument is unknown, so those
    // after it cannot be reached.
    if (conversions[k].empty()) break;
    std::string conv = "%" + conversions[k];
    char last = conversions[k].back();
    char buffer[512];
    if (last == 's') {
      const char* s = va_arg(args, const char*);
      std::snprintf(buffer, sizeof buffer, conv.c_str(), s ? s : "");
    } else {
      int v = va_arg(args, int);
      std::snprintf(buffer, sizeof buffer, conv.c_str(), v);
    }
    values[k] = buffer;
  }
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char d = format[++i];
    if (d >= '1' && d <= '9') {
      out += values[d - '0'];
      if (i + 1 < format.size() && format[i + 1] == '!') {
        auto close = format.find('!', i + 2);
        // The conversion between the exclamation marks was used in the first pass and is not part
        // of the output.
        if (close != std::string::npos) i = close;
      }
    } else if (d == 'n') {
      out += "\r\n";
    } else if (d == '0') {
      // "%0" ends the message, and whatever follows it is dropped.
      break;
    } else {
      out += d;
    }
  }
  return out;
}

}  // namespace

int CString::Compare(LPCSTR other) const { return std::strcmp(s_.c_str(), other ? other : ""); }

int CString::CompareNoCase(LPCSTR other) const {
  return lowerOf(s_).compare(lowerOf(other ? other : "")) < 0 ? -1 : (lowerOf(s_) == lowerOf(other ? other : "") ? 0 : 1);
}

int CString::Find(char c, int start) const {
  // A negative start counts as 0, and a start beyond the end finds nothing.
  auto at = s_.find(c, static_cast<std::size_t>(std::max(start, 0)));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCSTR sub, int start) const {
  auto at = s_.find(sub ? sub : "", static_cast<std::size_t>(std::max(start, 0)));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char c) const {
  auto at = s_.rfind(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const { return CString(s_.substr(0, static_cast<std::size_t>(std::max(count, 0)))); }

CString CString::Right(int count) const {
  std::size_t n = std::min(s_.size(), static_cast<std::size_t>(std::max(count, 0)));
  return CString(s_.substr(s_.size() - n));
}

CString CString::Mid(int first, int count) const {
  // The start is held to the length because substr throws beyond it; a negative count means the
  // rest of the string.
  std::size_t from = std::min(s_.size(), static_cast<std::size_t>(std::max(first, 0)));
  return CString(s_.substr(from, count < 0 ? std::string::npos : static_cast<std::size_t>(count)));
}

CString& CString::MakeUpper() {
  std::transform(s_.begin(), s_.end(), s_.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return *this;
}

CString& CString::MakeLower() {
  s_ = lowerOf(s_);
  return *this;
}

CString& CString::TrimLeft() {
  // On a string of blanks only, the search gives npos and the erase removes everything.
  s_.erase(0, s_.find_first_not_of(" \t\r\n"));
  return *this;
}

CString& CString::TrimRight() {
  auto last = s_.find_last_not_of(" \t\r\n");
  s_.erase(last == std::string::npos ? 0 : last + 1);
  return *this;
}

int CString::Replace(LPCSTR oldText, LPCSTR newText) {
  std::string from = oldText ? oldText : "";
  std::string to = newText ? newText : "";
  if (from.empty()) return 0;
  int count = 0;
  // The search resumes behind the inserted text, so replacing "a" by "aa" turns "a" into "aa" once
  // and ends.
  for (std::size_t at = s_.find(from); at != std::string::npos; at = s_.find(from, at + to.size())) {
    s_.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

void CString::Format(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  // The result is built apart from s_ and then assigned, so an argument may point into this
  // string's own text.
  s_ = vformat(format, args);
  va_end(args);
}

void CString::FormatV(LPCSTR format, va_list args) { s_ = vformat(format, args); }

void CString::Format(UINT formatId, ...) {
  std::string format = loaded(formatId);
  va_list args;
  va_start(args, formatId);
  s_ = vformat(format.c_str(), args);
  va_end(args);
}

void CString::FormatMessage(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  s_ = formatMessage(format ? format : "", args);
  va_end(args);
}

void CString::FormatMessage(UINT formatId, ...) {
  std::string format = loaded(formatId);
  va_list args;
  va_start(args, formatId);
  s_ = formatMessage(format, args);
  va_end(args);
}

BOOL CString::LoadString(UINT id) {
  char buffer[4096];
  int n = LoadStringA(AfxGetResourceHandle(), id, buffer, sizeof buffer);
  // A missing resource empties the string as well as returning FALSE; the old text is not kept.
  s_.assign(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  return n > 0;
}

LPSTR CString::GetBuffer(int minLength) {
  // The string only grows here. The added characters are nulls and count towards the length until
  // ReleaseBuffer is called.
  if (static_cast<std::size_t>(std::max(minLength, 0)) > s_.size()) s_.resize(static_cast<std::size_t>(minLength));
  return s_.data();
}

LPSTR CString::GetBufferSetLength(int length) {
  s_.resize(static_cast<std::size_t>(std::max(length, 0)));
  return s_.data();
}

void CString::ReleaseBuffer(int newLength) {
  // A negative length means up to the first null: after GetBuffer(10) and a caller writing
  // "hello", the length goes from 10 to 5.
  if (newLength < 0) newLength = static_cast<int>(std::strlen(s_.c_str()));
  s_.resize(static_cast<std::size_t>(newLength));
}

/* AfxFormatString1 (afx) */
void AfxFormatString1(CString& rString, UINT nIDS, LPCSTR lpsz1) {
  rString.LoadString(nIDS);
  rString.Replace("%1", lpsz1);
}

/* AfxFormatString2 (afx) */
void AfxFormatString2(CString& rString, UINT nIDS, LPCSTR lpsz1, LPCSTR lpsz2) {
  rString.LoadString(nIDS);
  rString.Replace("%1", lpsz1);
  rString.Replace("%2", lpsz2);
}
