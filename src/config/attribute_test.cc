/*
 * Tests Attribute one behaviour at a time, mostly from tables of cases traced with SCOPED_TRACE:
 * null and empty strings, the ASCII-only name match, the ':' parts of a value, GetValue, the write
 * order and independent copies.
 */
#include "config/attribute.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

namespace {

TEST(Attribute, NullOrEmptyStringsGiveEmptyTexts) {
  Attribute a(nullptr, nullptr);
  EXPECT_EQ(0u, a.Name().length());
  EXPECT_EQ(0u, a.Value().length());
  Attribute b("n", "v");
  EXPECT_TRUE(b.SetValue(nullptr));
  EXPECT_EQ(0u, b.Value().length());
  EXPECT_TRUE(b.SetValue("w"));
  EXPECT_STREQ("w", b.Value().cStr());
}

TEST(Attribute, NameIsFoldsAsciiLettersOnlyAndNeverMatchesEmpty) {
  struct Case {
    const char* name;
    const char* asked;
    bool match;
  };
  const Case kCases[] = {
      {"documentPath", "DOCUMENTPATH", true},
      {"DOCUMENTPATH", "documentpath", true},
      {"a_b", "A_B", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "", false},
      {"", nullptr, false},
      {"a", "", false},
      {"a", nullptr, false},
      {"", "a", false},
      // Only A-Z fold: a Latin-1 letter matches only the same byte.
      {"\xC4x", "\xE4x", false},
      {"\xC4x", "\xC4X", true},
      // '[' and '{' differ from each other by the same 0x20 as letters.
      {"[", "{", false},
  };
  for (const Case& c : kCases) {
    // A null asked name is shown as "null", since a std::string cannot be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.name) + " / " + (c.asked ? c.asked : "null"));
    EXPECT_EQ(c.match, Attribute(c.name, "v").NameIs(c.asked));
  }
}

TEST(Attribute, ValuePartsSplitAtColons) {
  struct Case {
    const char* value;
    unsigned count;
    int i;
    bool found;
    const char* part;
  };
  // An empty part between colons or before the first one is found as "", unlike an empty last
  // part.
  const Case kCases[] = {
      {"", 0, 0, false, nullptr},
      {"127.0.0.1,18155", 1, 0, true, "127.0.0.1,18155"},
      {"127.0.0.1,18155", 1, 1, false, nullptr},
      {"a,1:b,2", 2, 0, true, "a,1"},
      {"a,1:b,2", 2, 1, true, "b,2"},
      {"a,1:b,2", 2, 2, false, nullptr},
      {"a,1:b,2", 2, -1, false, nullptr},
      // A trailing colon counts an empty last part that cannot be fetched.
      {"a,1:", 2, 0, true, "a,1"},
      {"a,1:", 2, 1, false, nullptr},
      {"a::b", 3, 1, true, ""},
      {"a::b", 3, 2, true, "b"},
      {":a", 2, 0, true, ""},
      {":", 2, 0, true, ""},
      {":", 2, 1, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + " #" + std::to_string(c.i));
    Attribute a("servers", c.value);
    EXPECT_EQ(c.count, a.ValuePartCount());
    // out starts as "untouched", so a failed ValuePart is checked to leave it as it was.
    MwText out("untouched");
    EXPECT_EQ(c.found, a.ValuePart(c.i, out));
    EXPECT_STREQ(c.found ? c.part : "untouched", out.cStr());
  }
}

TEST(Attribute, GetValueEmptiesTheOutputFirst) {
  MwData out;
  out.assign("old", 3);
  Attribute("k", "").GetValue(out);
  EXPECT_EQ(0u, out.length());

  MwText text("old");
  // The same call takes an MwText; "old" is replaced, not added to, so the length is that of
  // "new", 3.
  Attribute("k", "new").GetValue(text);
  EXPECT_STREQ("new", text.cStr());
  EXPECT_EQ(3u, text.length());
}

TEST(Attribute, WriteOrderPutsEmptyNamesFirstAndIgnoresAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // '_' (0x5F) lies below the folded 'a' (0x61) but above 'A' (0x41), so "_x" before "A" shows
  // that folding happens before the compare; "z" before "\xE0" shows that bytes above 127 compare
  // above ASCII letters.
  const Case kCases[] = {
      {"", "a", true},       {"a", "", false},    {"", "", false},
      {"a", "B", true},      {"B", "a", false},   {"abc", "ABC", false},
      {"ABC", "abc", false}, {"_x", "a", true},   {"_x", "A", true},
      {"ab", "abc", true},   {"z", "\xE0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(c.less, Attribute(c.a, "") < Attribute(c.b, ""));
  }
}

TEST(Attribute, CopiesAreIndependent) {
  Attribute a("name", "value");
  // b is copy-constructed and c assigned; the later changes to a and b must not reach the others.
  Attribute b(a);
  b.SetValue("other");
  Attribute c;
  c = a;
  a.SetValue("changed");
  EXPECT_STREQ("other", b.Value().cStr());
  EXPECT_STREQ("value", c.Value().cStr());
  EXPECT_STREQ("name", c.Name().cStr());
}

}  // namespace
