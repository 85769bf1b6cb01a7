#include "config/attribute_list.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs All(const AttributeList& list) {
  Pairs out;
  // At is called until it returns null, which also checks that At gives null just past the last
  // attribute.
  for (int i = 0; list.At(i) != nullptr; ++i) {
    out.emplace_back(list.At(i)->Name().cStr(), list.At(i)->Value().cStr());
  }
  return out;
}

AttributeList Make(const Pairs& pairs) {
  AttributeList list;
  for (const auto& [name, value] : pairs) list.Add(name.c_str(), value.c_str());
  return list;
}

std::string Nth(const AttributeList& list, const char* name, int n) {
  const MwText* value = list.NthValue(name, n);
  return value != nullptr ? value->cStr() : "<none>";
}

TEST(AttributeList, LookupsTakeTheFirstMatchIgnoringAsciiCase) {
  AttributeList list =
      Make({{"documentpath", "1"}, {"other", "x"}, {"DocumentPath", "2"}});
  ASSERT_NE(nullptr, list.Find("DOCUMENTPATH"));
  EXPECT_STREQ("1", list.Find("DOCUMENTPATH")->Value().cStr());
  EXPECT_TRUE(list.Has("documentPATH"));
  EXPECT_FALSE(list.Has("document"));
  EXPECT_EQ(2, list.Count("DOCUMENTPATH"));
  EXPECT_EQ(0, list.Count("missing"));
  EXPECT_EQ("1", Nth(list, "documentpath", 1));
  EXPECT_EQ("2", Nth(list, "documentpath", 2));
  EXPECT_EQ("<none>", Nth(list, "documentpath", 0));
  EXPECT_EQ("<none>", Nth(list, "documentpath", -1));
  EXPECT_EQ("<none>", Nth(list, "documentpath", 3));
}

TEST(AttributeList, EmptyNamesAreStoredButNeverFound) {
  AttributeList list;
  // Set with an empty or null name finds no match, so each call appends instead of replacing.
  list.Set("", "a");
  list.Set("", "b");
  list.Set(nullptr, "c");
  EXPECT_EQ((Pairs{{"", "a"}, {"", "b"}, {"", "c"}}), All(list));
  EXPECT_EQ(nullptr, list.Find(""));
  EXPECT_EQ(nullptr, list.Find(nullptr));
  EXPECT_FALSE(list.Has(""));
  EXPECT_EQ(0, list.Count(""));
  EXPECT_EQ("<none>", Nth(list, "", 1));
}

TEST(AttributeList, AddKeepsDuplicatesAndSetChangesOnlyTheFirst) {
  AttributeList list;
  list.Add("k", "1");
  list.Add("K", "2");
  // Set changes the first case-insensitive match, "k", and leaves the later "K" alone.
  list.Set("k", "3");
  list.Set("new", "4");
  EXPECT_EQ((Pairs{{"k", "3"}, {"K", "2"}, {"new", "4"}}), All(list));
}

TEST(AttributeList, AtCountsFromZeroWithinTheList) {
  AttributeList list = Make({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(nullptr, list.At(-1));
  ASSERT_NE(nullptr, list.At(0));
  EXPECT_STREQ("a", list.At(0)->Name().cStr());
  ASSERT_NE(nullptr, list.At(1));
  EXPECT_STREQ("b", list.At(1)->Name().cStr());
  EXPECT_EQ(nullptr, list.At(2));
  EXPECT_TRUE(list.RemoveAll());
  EXPECT_EQ(nullptr, list.At(0));
}

TEST(AttributeList, MergeSetsMatchesAndAppendsTheRest) {
  struct Case {
    const char* what;
    Pairs here;
    Pairs other;
    Pairs want;
  };
  const Case kCases[] = {
      {"match takes the value, first match only",
       {{"a", "1"}, {"A", "2"}, {"keep", "k"}},
       {{"a", "new"}},
       {{"a", "new"}, {"A", "2"}, {"keep", "k"}}},
      {"new names are appended in order",
       {{"a", "1"}},
       {{"b", "2"}, {"c", "3"}},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"duplicates in other end as one attribute with the last value",
       {},
       {{"d", "1"}, {"D", "2"}, {"d", "3"}},
       {{"d", "3"}}},
      {"empty names are always appended",
       {{"", "x"}},
       {{"", "y"}, {"", "z"}},
       {{"", "x"}, {"", "y"}, {"", "z"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AttributeList here = Make(c.here);
    // Make(c.other) is a temporary, so Merge here always gets a list other than itself.
    EXPECT_TRUE(here.Merge(Make(c.other)));
    EXPECT_EQ(c.want, All(here));
  }
}

TEST(AttributeList, MergeWithItselfEnds) {
  AttributeList list = Make({{"a", "1"}, {"", "e"}, {"A", "2"}});
  // Traced over the copy: "a" takes "1", the empty name is appended, and "A" matches the first
  // "a", which takes "2"; the original "A" keeps "2".
  EXPECT_TRUE(list.Merge(list));
  EXPECT_EQ((Pairs{{"a", "2"}, {"", "e"}, {"A", "2"}, {"", "e"}}), All(list));
}

TEST(AttributeList, CopiesAreIndependent) {
  AttributeList a = Make({{"x", "1"}});
  AttributeList b(a);
  b.Set("x", "2");
  AttributeList c;
  c.Add("gone", "");
  // c holds an entry of its own before the assignment, which must replace it rather than add to
  // it.
  c = a;
  // a grows only after c was assigned from it, so c shows whether the assignment copied the list.
  a.Add("y", "3");
  EXPECT_EQ((Pairs{{"x", "2"}}), All(b));
  EXPECT_EQ((Pairs{{"x", "1"}}), All(c));
  // Self-assignment must leave the list as it was.
  c = c;
  EXPECT_EQ((Pairs{{"x", "1"}}), All(c));
}

}  // namespace
