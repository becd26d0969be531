// CString: the class library's string, with its conversions to LPCSTR,
// printf formatting, string resources and "%1" insertions.
#pragma once

#include <cstdarg>
#include <string>

#include <windows.h>

class CString {
 public:
  CString() = default;
  CString(LPCSTR text) : s_(text ? text : "") {}  // NOLINT: converts like the platform's
  CString(const std::string& text) : s_(text) {}  // NOLINT
  CString(char c, int count = 1) : s_(static_cast<std::size_t>(count > 0 ? count : 0), c) {}
  CString(LPCSTR text, int length) : s_(text ? std::string(text, static_cast<std::size_t>(length)) : "") {}

  int GetLength() const { return static_cast<int>(s_.size()); }
  BOOL IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  char GetAt(int i) const { return s_.at(static_cast<std::size_t>(i)); }
  void SetAt(int i, char c) { s_.at(static_cast<std::size_t>(i)) = c; }
  char operator[](int i) const { return GetAt(i); }
  operator LPCSTR() const { return s_.c_str(); }  // NOLINT
  const std::string& str() const { return s_; }

  CString& operator=(LPCSTR text) {
    s_ = text ? text : "";
    return *this;
  }
  CString& operator+=(const CString& other) {
    s_ += other.s_;
    return *this;
  }
  CString& operator+=(LPCSTR text) {
    s_ += text ? text : "";
    return *this;
  }
  CString& operator+=(char c) {
    s_ += c;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
  friend CString operator+(const CString& a, LPCSTR b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(LPCSTR a, const CString& b) { return CString((a ? a : "") + b.s_); }
  friend CString operator+(const CString& a, char b) { return CString(a.s_ + b); }
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, LPCSTR b) { return a.s_ == (b ? b : ""); }
  friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }

  int Compare(LPCSTR other) const;
  int CompareNoCase(LPCSTR other) const;
  int Find(char c, int start = 0) const;
  int Find(LPCSTR sub, int start = 0) const;
  int ReverseFind(char c) const;
  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first, int count = -1) const;
  CString& MakeUpper();
  CString& MakeLower();
  CString& TrimLeft();
  CString& TrimRight();
  int Replace(LPCSTR oldText, LPCSTR newText);

  // printf formatting, as the platform's Format does; pass strings as LPCSTR.
  void Format(LPCSTR format, ...);
  void FormatV(LPCSTR format, va_list args);
  void Format(UINT formatId, ...);
  // "%1".."%9" insertions; an insertion is a string unless "%n!fmt!" says
  // otherwise (as "%1!d!").
  void FormatMessage(LPCSTR format, ...);
  void FormatMessage(UINT formatId, ...);
  // Loads string `id` of the program's own resources; FALSE when missing.
  BOOL LoadString(UINT id);

  LPSTR GetBuffer(int minLength);
  LPSTR GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

 private:
  std::string s_;
};

// Loads string `id` and replaces "%1" (and "%2") with the texts given.
void AfxFormatString1(CString& rString, UINT nIDS, LPCSTR lpsz1);
void AfxFormatString2(CString& rString, UINT nIDS, LPCSTR lpsz1, LPCSTR lpsz2);
