#include "wire/mw_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MwText, StoredLengthCountsTheTerminator) {
  MwText t("abc");
  EXPECT_EQ(4u, t.storedLength());
  EXPECT_EQ(3u, t.length());
  EXPECT_EQ('\0', t.storage()[3]);
  EXPECT_STREQ("abc", t.cStr());
  t.clear();
  EXPECT_EQ(0u, t.storedLength());
  EXPECT_EQ(1u, t.setLength(0));
  EXPECT_EQ(0u, t.length());
  EXPECT_STREQ("", t.cStr());
}

TEST(MwText, AppendKeepsTheTerminator) {
  MwText t("abc");
  t.append("def");
  EXPECT_STREQ("abcdef", t.cStr());
  EXPECT_EQ(7u, t.storedLength());
  MwText x;
  x.append('x');
  EXPECT_STREQ("x", x.cStr());
}

}  // namespace
