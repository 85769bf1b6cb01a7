#include <windows.h>

#include <string>

#include "gateway/cgi_io.h"
#include "gtest/gtest.h"

namespace {

// Sets (or, with null, removes) a variable of the process's environment
// block for one test.
class ScopedWideVariable {
 public:
  ScopedWideVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedWideVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedWideVariable(const ScopedWideVariable&) = delete;
  ScopedWideVariable& operator=(const ScopedWideVariable&) = delete;

 private:
  const wchar_t* name_;
};

// The value as Windows keeps it, in UTF-16, comes out as UTF-8 whatever the
// ANSI code page holds: Latin, CJK, a surrogate pair, the euro sign (0x80 in
// code page 1252, absent from 932).
TEST(Win32CgiIo, VariablesComeOutAsUtf8) {
  struct Case {
    const wchar_t* value;
    std::string utf8;
  };
  const Case cases[] = {
      {L"plain", "plain"},
      {L"caf\u00e9", "caf\xc3\xa9"},
      {L"/\u65e5\u672c/", "/\xe6\x97\xa5\xe6\x9c\xac/"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
      {L"\u20ac \u00ff", "\xe2\x82\xac \xc3\xbf"},
      // An unpaired surrogate cannot be UTF-8: U+FFFD stands for it.
      {L"a\xd800z", "a\xef\xbf\xbdz"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    ScopedWideVariable variable(L"MW_TEST_TEXT", c.value);
    const char* got = ProcessCgiIo().getEnv("MW_TEST_TEXT");
    ASSERT_NE(got, nullptr) << c.utf8;
    EXPECT_EQ(std::string(got), c.utf8);
  }
}

TEST(Win32CgiIo, UnsetVariableIsNull) {
  ScopedWideVariable variable(L"MW_TEST_UNSET", nullptr);
  EXPECT_EQ(ProcessCgiIo().getEnv("MW_TEST_UNSET"), nullptr);
}

// Longer than the first buffer the value is read into.
TEST(Win32CgiIo, LongValueIsWhole) {
  const std::wstring wide(5000, L'\u00e9');
  ScopedWideVariable variable(L"MW_TEST_LONG", wide.c_str());
  const char* got = ProcessCgiIo().getEnv("MW_TEST_LONG");
  ASSERT_NE(got, nullptr);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(std::string(got), expected);
}

// A pointer stays valid while the variable keeps its value, however often
// it and other variables are read; a changed value is seen.
TEST(Win32CgiIo, PointerStaysWhileValueDoes) {
  ScopedWideVariable a(L"MW_TEST_A", L"first");
  ScopedWideVariable b(L"MW_TEST_B", L"other");
  const char* first = ProcessCgiIo().getEnv("MW_TEST_A");
  ASSERT_NE(first, nullptr);
  ProcessCgiIo().getEnv("MW_TEST_B");
  EXPECT_EQ(ProcessCgiIo().getEnv("MW_TEST_A"), first);
  EXPECT_STREQ(first, "first");

  SetEnvironmentVariableW(L"MW_TEST_A", L"second");
  const char* second = ProcessCgiIo().getEnv("MW_TEST_A");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "second");
}

}  // namespace
