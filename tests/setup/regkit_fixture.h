// A machine on which the setup program loads "Regkit.dll" by name: C: with a
// Windows folder, the registry seeded by each test as REGEDIT4 text, and the
// player's system ready to plug a player in.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/machine_fixture.h"

namespace regkit_test {

using machine::OsVersion;

using NoArgs = LONG(WINAPI*)();
using OneText = LONG(WINAPI*)(LPCSTR);
using TwoTexts = LONG(WINAPI*)(LPCSTR, LPCSTR);

const char* OsName(OsVersion os);
std::string OsParamName(const testing::TestParamInfo<OsVersion>& info);

class RegkitTest : public testing_support::MachineTest {
 protected:
  explicit RegkitTest(OsVersion os) : MachineTest(machine::Machine::Options{0, os, false}), os_(os) {}
  void SetUp() override;
  void TearDown() override;

  template <typename F>
  F proc(const char* name) {
    auto address = GetProcAddress(library_, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F>(address);
  }

  // Adds REGEDIT4 sections (without the header line) to the registry.
  static void seed(const std::string& sections);
  static bool keyExists(HKEY root, const std::string& path);
  static std::optional<std::string> text(HKEY root, const std::string& path, const char* value);
  // A file below C: ("WINDOWS\\INF\\oem0.inf"), and one written there.
  std::filesystem::path onC(const std::string& relative) const;
  void putFile(const std::string& relative, const std::string& contents = "x") const;
  std::string traceText() const;

  OsVersion os_;
  std::filesystem::path root_;
  HMODULE library_ = nullptr;
};

class RegkitOsTest : public RegkitTest, public testing::WithParamInterface<OsVersion> {
 protected:
  RegkitOsTest() : RegkitTest(GetParam()) {}
};

}  // namespace regkit_test
