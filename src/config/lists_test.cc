/*
 * Tests the singly linked list and its cursor: append order and counting, deep copies and
 * assignment, element copying, and the exceptions thrown at either edge. Elements gathers a list
 * through a cursor so each test compares whole contents with one EXPECT_EQ.
 */
#include "config/lists.h"

#include <string>
#include <vector>

#include "config/attribute.h"
#include "gtest/gtest.h"

namespace {

// Next is only called while not AtEnd, so it never throws here.
std::vector<int> Elements(const Lists<int>& list) {
  std::vector<int> out;
  for (ListIterators<int> c(list); !c.AtEnd(); c.Next()) {
    out.push_back(c.Current());
  }
  return out;
}

TEST(Lists, AppendKeepsOrderAndCountWalksTheChain) {
  Lists<int> list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(0, list.Count());
  // Count has no stored total; reaching 4 shows each Append linked after the last node.
  for (int i = 1; i <= 4; ++i) list.Append(i);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_EQ(4, list.Count());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Elements(list));
  list.RemoveFirst();
  EXPECT_EQ((std::vector<int>{2, 3, 4}), Elements(list));
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  // Appending after RemoveAll shows head was reset to null.
  list.Append(9);
  EXPECT_EQ((std::vector<int>{9}), Elements(list));
}

TEST(Lists, CopiesAreDeepAndAssignmentReplaces) {
  Lists<int> a;
  for (int i = 1; i <= 3; ++i) a.Append(i);
  // b gets its own nodes, so appending 4 to it leaves a untouched.
  Lists<int> b(a);
  b.Append(4);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Elements(a));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Elements(b));

  Lists<int> c;
  c.Append(7);
  // c's old element 7 is removed before a's are copied in.
  c = a;
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Elements(c));
  c = c;  // self-assignment changes nothing
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Elements(c));
  // Assigning from an empty temporary empties c.
  c = Lists<int>();
  EXPECT_TRUE(c.IsEmpty());
}

TEST(Lists, ElementsAreCopiesOfWhatWasAppended) {
  Lists<Attribute> list;
  Attribute a("name", "one");
  list.Append(a);
  // The list holds a copy of a, so changing a afterwards leaves the stored value at one.
  a.SetValue("two");
  ListIterators<Attribute> c(list);
  EXPECT_STREQ("one", c.Current().Value().cStr());
}

TEST(Lists, RemoveFirstOnEmptyListThrowsEmptyError) {
  Lists<Attribute> list;
  EXPECT_THROW(list.RemoveFirst(), Lists<Attribute>::EmptyError);
  list.Append(Attribute("a", "b"));
  list.RemoveFirst();
  // Removing the only element leaves the list empty again, so the next call throws too.
  EXPECT_THROW(list.RemoveFirst(), Lists<Attribute>::EmptyError);
}

TEST(ListIterators, NextAtTheEndThrowsEndOfListError) {
  Lists<Attribute> attributes;
  // On an empty list the cursor starts at the end.
  ListIterators<Attribute> empty(attributes);
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_THROW(empty.Next(), ListIterators<Attribute>::EndOfListError);

  int x = 0;
  // int* elements show that Current gives back the stored pointer itself.
  Lists<int*> pointers;
  pointers.Append(&x);
  ListIterators<int*> c(pointers);
  ASSERT_FALSE(c.AtEnd());
  EXPECT_EQ(&x, c.Current());
  c.Next();
  EXPECT_TRUE(c.AtEnd());
  EXPECT_THROW(c.Next(), ListIterators<int*>::EndOfListError);
}

}  // namespace
