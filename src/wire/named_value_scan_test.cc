#include "wire/named_value_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The search as the whole-text lookup describes it, written out plainly:
// the oracle the scanner is held to.
std::string Lookup(const std::string& whole, const std::string& name,
                   char separator) {
  const std::string text = whole.substr(0, whole.find('\0'));
  size_t p = 0;
  while (p < text.size()) {
    const size_t at = text.find(name, p);
    if (at == std::string::npos) return "";
    size_t q = at + name.size();
    while (q < text.size() && text[q] == ' ') ++q;
    if (q < text.size() && text[q] == '=') {
      const size_t stop =
          text.find_first_of(std::string{separator, '\r', '\n'}, q + 1);
      return text.substr(
          q + 1, stop == std::string::npos ? std::string::npos : stop - q - 1);
    }
    p = text.find(separator, q);
    if (p == std::string::npos) return "";
  }
  return "";
}

// Feeds text in pieces that end at the given cut positions.
std::string Scan(const std::string& text, const std::string& name,
                 char separator, const std::vector<size_t>& cuts,
                 uint64_t* length = nullptr, size_t keep = SIZE_MAX) {
  NamedValueScan scan(name, separator, keep);
  size_t from = 0;
  for (size_t cut : cuts) {
    scan.feed(text.data() + from, cut - from);
    from = cut;
  }
  scan.feed(text.data() + from, text.size() - from);
  scan.finish();
  if (length != nullptr) *length = scan.valueLength();
  return scan.value();
}

TEST(NamedValueScan, FindsWhatTheWholeTextLookupFinds) {
  struct Case {
    std::string text;
    const char* name;
    char separator;
    const char* want;
  };
  const Case kCases[] = {
      {"a=1; colour =blue; b=2", "colour", ';', "blue"},
      {"a=1; colour =blue; b=2", "lour", ';', "blue"},  // not anchored
      {"x=1&name&name=2", "name", '&', "2"},
      // After an occurrence without "=" the search resumes at the next
      // separator: the second name, glued to the first, is passed over.
      {"namename=1&name=2", "name", '&', "2"},
      {"name=&name=2", "name", '&', ""},  // an empty value ends the search
      {"name=a b\r\nc", "name", '&', "a b"},
      {"name=ab", "name", '&', "ab"},
      {std::string("name=a\0b", 8), "name", '&', "a"},  // zero byte ends it
      {std::string("na\0me=1", 7), "name", '&', ""},
      {"aaab=1", "aab", '&', "1"},  // a broken match resumes inside itself
      {"abab abaca=1", "abaca", '&', "1"},
      {"name x=1&y", "name", '&', ""},
      {"", "name", '&', ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, Lookup(c.text, c.name, c.separator));
    EXPECT_EQ(c.want, Scan(c.text, c.name, c.separator, {}));
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(c.want, Scan(c.text, c.name, c.separator, {cut}))
          << "cut at " << cut;
    }
  }
}

// Texts made of the pieces that matter (names, partial names, "=", spaces,
// separators, line ends, zero bytes), cut at random places, byte by byte
// included: the scanner must agree with the oracle on every one.
TEST(NamedValueScan, PiecesCutAnywhereGiveTheSameValue) {
  const std::string kParts[] = {"_UserReference",
                                "_User",
                                "Reference",
                                "=",
                                " ",
                                "&",
                                ";",
                                "\r",
                                "\n",
                                "0123456789abcdef0123456789ab",
                                "x",
                                std::string(1, '\0'),
                                "_UserReference=",
                                "_",
                                "__U",
                                "U",
                                "_Us"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i)
      text += kParts[random() % std::size(kParts)];
    const char separator = random() % 2 ? '&' : ';';
    const std::string want = Lookup(text, "_UserReference", separator);
    std::vector<size_t> cuts;
    if (random() % 4 == 0) {
      for (size_t i = 1; i < text.size(); ++i) cuts.push_back(i);
    } else {
      for (size_t i = 1; i < text.size(); ++i) {
        if (random() % 5 == 0) cuts.push_back(i);
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    uint64_t length = 0;
    ASSERT_EQ(want, Scan(text, "_UserReference", separator, cuts, &length));
    EXPECT_EQ(want.size(), length);
  }
}

// Long texts are searched in blocks: the name must be found at every place
// of one, among lone first characters that lead nowhere, whole or cut.
TEST(NamedValueScan, FindsTheNameAtEveryPlaceOfALongText) {
  std::string filler(80, 'x');
  for (size_t i = 3; i < filler.size(); i += 7) filler[i] = '_';
  for (size_t at = 0; at + 20 <= filler.size(); ++at) {
    std::string text = filler;
    text.replace(at, 20, "_UserReference=v&yyy");
    SCOPED_TRACE(at);
    EXPECT_EQ("v", Scan(text, "_UserReference", '&', {}));
    EXPECT_EQ("v", Scan(text, "_UserReference", '&', {at + 1}));
  }
}

TEST(NamedValueScan, KeepsOnlyTheFirstCharactersButCountsThemAll) {
  const std::string text = "name=" + std::string(1000, 'v') + "&b=1";
  uint64_t length = 0;
  EXPECT_EQ(std::string(64, 'v'),
            Scan(text, "name", '&', {7, 500}, &length, 64));
  EXPECT_EQ(1000u, length);
}

TEST(NamedValueScan, SettledOutcomeIgnoresLaterPieces) {
  NamedValueScan scan("name", '&');
  EXPECT_TRUE(scan.feed("xx name", 7));
  EXPECT_TRUE(scan.feed("=ab", 3));        // the value may go on
  EXPECT_FALSE(scan.feed("c&name=z", 8));  // ended by the separator
  EXPECT_FALSE(scan.feed("more", 4));
  EXPECT_EQ("abc", scan.value());
}

}  // namespace
