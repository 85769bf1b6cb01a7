/*
 * Drives the configuration lexer over byte strings and checks its tokens. Tokens wraps a stream on
 * the bytes in a ConfigInput and calls NextToken until EndOfFile, collecting kind and text.
 * TokenSequences compares those sequences with expected tables. NeverWritesPastItsBuffer makes one
 * NextToken call with a buffer smaller than the token, to check cutting and termination.
 */
#include "config/config_input.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "gtest/gtest.h"
#include "testing/config_fixture.h"

namespace {

using config_test::StreamOf;

// Kind and text together, so whole sequences compare with the defaulted == inside EXPECT_EQ.
struct Token {
  ConfigToken kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

// Used only for failure output; "?" covers a value outside the six enumerators.
std::string Name(ConfigToken kind) {
  switch (kind) {
    case ConfigToken::EndOfFile:
      return "EndOfFile";
    case ConfigToken::AttributeName:
      return "AttributeName";
    case ConfigToken::EndOfLine:
      return "EndOfLine";
    case ConfigToken::Header:
      return "Header";
    case ConfigToken::AttributeValue:
      return "AttributeValue";
    case ConfigToken::Equals:
      return "Equals";
  }
  return "?";
}

void PrintTo(const Token& t, std::ostream* os) {
  *os << Name(t.kind) << "(" << t.text << ")";
}

// Tokens until EndOfFile; a value is read after every Equals.
std::vector<Token> Tokens(const std::string& bytes) {
  FILE* stream = StreamOf(bytes);
  EXPECT_NE(nullptr, stream);
  if (stream == nullptr) return {};
  ConfigInput in(stream);
  // One byte more than the whole input; cutting a token short is left to the test below.
  std::vector<char> buffer(bytes.size() + 1);
  std::vector<Token> out;
  bool value = false;
  // Caps the loop at 100 tokens, so a lexer that never reports EndOfFile fails the comparison
  // instead of hanging; the longest case needs 7.
  for (int guard = 0; guard < 100; ++guard) {
    uint32_t length = 0;
    ConfigToken kind =
        NextToken(in, buffer.data(), static_cast<uint32_t>(buffer.size()),
                  value, &length);
    out.push_back({kind, std::string(buffer.data(), length)});
    if (kind == ConfigToken::EndOfFile) break;
    // Only the token right after Equals is read in value mode: in "k=v", Equals switches the mode
    // on for v, and v switches it off again.
    value = kind == ConfigToken::Equals;
  }
  std::fclose(stream);
  return out;
}

TEST(ConfigLexer, TokenSequences) {
  using K = ConfigToken;
  struct Case {
    std::string in;
    std::vector<Token> want;
  };
  // The table pins down these rules: leading blanks are dropped and trailing ones kept ("k x "),
  // and ";" comments out the rest of a line. A header runs across CR LF, read as LF. A lone CR
  // joins the text, a value takes its line end with it, and the byte 0x1A ends the input.
  const Case kCases[] = {
      {"", {{K::EndOfFile, ""}}},
      {"[a b]\r\n",
       {{K::Header, "a b"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"  k x =v \r\n",
       {{K::AttributeName, "k x "},
        {K::Equals, ""},
        {K::AttributeValue, "v "},
        {K::EndOfFile, ""}}},
      // "=" and a line end after blanks end an empty name.
      {"  =v",
       {{K::AttributeName, ""},
        {K::Equals, ""},
        {K::AttributeValue, "v"},
        {K::EndOfFile, ""}}},
      {" \t\n",
       {{K::AttributeName, ""}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"=x\n", {{K::Equals, ""}, {K::AttributeValue, "x"}, {K::EndOfFile, ""}}},
      {" ; note\r\n; end",
       {{K::EndOfLine, ""}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"name", {{K::EndOfFile, ""}}},
      {"a;b",
       {{K::AttributeName, "a"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"a[b]", {{K::AttributeName, "a"}, {K::Header, "b"}, {K::EndOfFile, ""}}},
      {"[open", {{K::Header, "open"}, {K::EndOfFile, ""}}},
      {"[two\r\nlines]", {{K::Header, "two\nlines"}, {K::EndOfFile, ""}}},
      {"[a\\]", {{K::Header, "a\\"}, {K::EndOfFile, ""}}},
      {"[a\\", {{K::Header, "a\\"}, {K::EndOfFile, ""}}},
      {"[a\\\r\nb]", {{K::Header, "a\\\nb"}, {K::EndOfFile, ""}}},
      {"k\\=v",
       {{K::AttributeName, "k\\"},
        {K::Equals, ""},
        {K::AttributeValue, "v"},
        {K::EndOfFile, ""}}},
      {"k\\;",
       {{K::AttributeName, "k\\"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"k\\[x=",
       {{K::AttributeName, "k\\[x"},
        {K::Equals, ""},
        {K::AttributeValue, ""},
        {K::EndOfFile, ""}}},
      {"a\\r\\n\\\\\\x=v\\",
       {{K::AttributeName, "a\r\n\\\\x"},
        {K::Equals, ""},
        {K::AttributeValue, "v\\"},
        {K::EndOfFile, ""}}},
      {"k=a\\\r\nb=",
       {{K::AttributeName, "k"},
        {K::Equals, ""},
        {K::AttributeValue, "a\\"},
        {K::AttributeName, "b"},
        {K::Equals, ""},
        {K::AttributeValue, ""},
        {K::EndOfFile, ""}}},
      {"x\ry=1\r",
       {{K::AttributeName, "x\ry"},
        {K::Equals, ""},
        {K::AttributeValue, "1\r"},
        {K::EndOfFile, ""}}},
      {"a=1\x1A"
       "b=2",
       {{K::AttributeName, "a"},
        {K::Equals, ""},
        {K::AttributeValue, "1"},
        {K::EndOfFile, ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, Tokens(c.in));
  }
}

// The buffer holds 16 bytes filled with '#', but NextToken is told it holds 8. Each text is longer
// than that, and each is tried in both modes. The token must be cut to at most 7 bytes plus a
// terminator, and bytes 8 to 15 must stay '#'.
TEST(ConfigLexer, NeverWritesPastItsBuffer) {
  for (bool valueMode : {false, true}) {
    for (const char* text : {"[0123456789abcdef]", "0123456789abcdef=",
                             "\\\\\\\\\\\\\\\\\\\\\\\\\\\\"}) {
      SCOPED_TRACE(text);
      FILE* stream = StreamOf(text);
      ASSERT_NE(nullptr, stream);
      ConfigInput in(stream);
      char buffer[16];
      std::memset(buffer, '#', sizeof buffer);
      // 99 is out of range, so a call that leaves length unset fails below.
      uint32_t length = 99;
      NextToken(in, buffer, 8, valueMode, &length);
      std::fclose(stream);
      EXPECT_LE(length, 7u);
      // Equal only when no NUL comes before buffer[length] and one is there.
      EXPECT_EQ(length, std::strlen(buffer));
      for (size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ('#', buffer[i]);
    }
  }
}

}  // namespace
