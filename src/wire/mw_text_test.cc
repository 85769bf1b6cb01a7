/*
 * Exercises MwText with gtest cases, most of them tables of inputs and expected results run in a
 * loop under SCOPED_TRACE. ExpectText checks the stored-length and terminator invariant on every
 * result, so each case tests layout as well as content. Some tests put an AllocationProbe in
 * scope, reading calls() or calling failFromNowOn() before a mutator, and expect the text to stay
 * as it was. The cases cover lengths and capacity, in-place assignment, the two case-folding
 * rules, copying, replacing, name=value lookup and formatting.
 */
#include "wire/mw_text.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "testing/allocation_probe.h"

namespace {

// Returns the raw stored bytes, terminator included, so a test can see whether a zero was stored.
std::string Stored(const MwData& d) {
  return std::string(d.storage() == nullptr ? "" : d.storage(),
                     d.storedLength());
}

// Checks the text invariant: empty, or characters plus one stored zero.
void ExpectText(const MwText& t, const std::string& want) {
  // Stored lengths 0 and 1 both pass for the empty text; any other text must store exactly one
  // byte more than its characters.
  if (want.empty()) {
    EXPECT_LE(t.storedLength(), 1u);
  } else {
    EXPECT_EQ(want.size() + 1, t.storedLength());
  }
  EXPECT_LE(t.storedLength(), t.capacity());
  if (t.storedLength() > 0) {
    EXPECT_EQ('\0', t.storage()[t.storedLength() - 1]);
  }
  EXPECT_EQ(want.size(), t.length());
  // Reads length() bytes from cStr(), so the characters are checked independently of the stored
  // length.
  EXPECT_EQ(want, std::string(t.cStr(), t.length()));
}

TEST(MwText, StoredLengthCountsTheTerminator) {
  MwText t("abc");
  EXPECT_EQ(4u, t.storedLength());
  EXPECT_EQ(3u, t.length());
  EXPECT_EQ('\0', t.storage()[3]);
  // After clear the stored length is 0; setLength(0) then stores only the terminator, giving 1,
  // and both read as empty.
  t.clear();
  EXPECT_EQ(0u, t.storedLength());
  ExpectText(t, "");
  EXPECT_EQ(1u, t.setLength(0));
  ExpectText(t, "");
}

TEST(MwText, ConstructionAndCopy) {
  MwText none(nullptr);
  MwText blank("");
  // Neither null nor "" allocates, so no storage exists.
  EXPECT_EQ(nullptr, none.storage());
  EXPECT_EQ(nullptr, blank.storage());
  EXPECT_STREQ("", none.cStr());

  MwText abc("abc");
  MwText copy(abc);
  ExpectText(copy, "abc");
  EXPECT_EQ(4u, copy.capacity());  // exact size on a first allocation

  MwText onlyTerminator;
  onlyTerminator.setLength(0);
  MwText copyOfEmpty(onlyTerminator);
  EXPECT_EQ(1u, copyOfEmpty.storedLength());  // an exact copy of the bytes

  MwText assigned("something longer");
  assigned = abc;
  ExpectText(assigned, "abc");
}

TEST(MwText, SetLengthGrowsAndTerminates) {
  MwText t("abc");
  EXPECT_EQ(3u, t.setLength(2));
  ExpectText(t, "ab");
  // Reserves 11 bytes; only storage[10] is written and the first character survives, while
  // characters 2..9 are left unset.
  EXPECT_EQ(11u, t.setLength(10));  // grows; the new characters are raw
  EXPECT_EQ(10u, t.length());
  EXPECT_EQ('\0', t.storage()[10]);
  EXPECT_EQ('a', t.storage()[0]);
}

TEST(MwText, SetLengthFailureLeavesTextAlone) {
  MwText t("abc");
  {
    AllocationProbe probe;
    EXPECT_EQ(4u, t.setLength(UINT32_MAX));  // n + 1 would wrap to 0
    EXPECT_EQ(0, probe.calls());
  }
  ExpectText(t, "abc");
  AllocationProbe probe;
  probe.failFromNowOn();
  // With growth failing, the old stored length 4 comes back and the text is intact.
  EXPECT_EQ(4u, t.setLength(100));
  ExpectText(t, "abc");
}

TEST(MwText, ReserveCutKeepsTheTextTerminated) {
  MwText t(std::string(100, 'x').c_str());
  // Reserving 40 below the 101 stored bytes keeps 40 of them, and the last becomes the zero, so 39
  // 'x' remain.
  ASSERT_TRUE(t.reserve(40));
  EXPECT_EQ(40u, t.capacity());
  ExpectText(t, std::string(39, 'x'));
}

TEST(MwText, AssignShrinksAShortValue) {
  MwText t;
  ASSERT_TRUE(t.reserve(5120));
  // The return is the stored length: 10 characters plus the zero.
  EXPECT_EQ(11u, t.assign("0123456789", 10));
  EXPECT_EQ(11u, t.capacity());
  ExpectText(t, "0123456789");
}

TEST(MwText, AssignHintAndClear) {
  MwText t;
  t.assign("abc", 3, 50);
  EXPECT_EQ(50u, t.capacity());
  ExpectText(t, "abc");
  // Count 0 only clears: the storage stays.
  EXPECT_EQ(0u, t.assign("abc", 0, 0));
  EXPECT_EQ(0u, t.storedLength());
  EXPECT_EQ(50u, t.capacity());
  t.assign("x");
  t.assign(static_cast<const char*>(nullptr));
  EXPECT_EQ(0u, t.storedLength());
}

TEST(MwText, AssignInsideOwnStorage) {
  MwText t;
  t.assign("0123456789", 10, 200);
  // The source lies inside the text's own storage, at characters 4..6.
  t.assign(t.cStr() + 4, 3);
  ExpectText(t, "456");
  EXPECT_EQ(200u, t.capacity());  // moved in place
  // cStr() as the source assigns the same bytes onto themselves.
  t.assign(t.cStr());
  ExpectText(t, "456");
}

TEST(MwText, AssignInPlaceThatFillsTheStorageStaysInside) {
  // Eight characters in eight bytes of storage: the terminator can only take
  // the last character's place.
  MwText t;
  ASSERT_TRUE(t.reserve(8));
  std::memcpy(t.storage(), "abcdefgh", 8);
  // All eight bytes come back as stored length 8, and the last is turned into the zero, leaving
  // seven characters.
  EXPECT_EQ(8u, t.assign(t.storage(), 8));
  ExpectText(t, "abcdefg");
}

TEST(MwText, AssignWithFailingGrowthKeepsRoomForTheTerminator) {
  MwText t;
  t.assign("old", 3, 16);
  ASSERT_EQ(16u, t.capacity());
  std::string src(20, 'z');
  AllocationProbe probe;
  probe.failFromNowOn();
  // Twenty bytes into a 16-byte buffer that cannot grow keep 16, the last becoming the zero: 15
  // 'z'.
  t.assign(src.data(), 20);
  ExpectText(t, std::string(15, 'z'));
  EXPECT_EQ(16u, t.capacity());
}

TEST(MwText, AssignOfCountThatCannotBeTerminatedFails) {
  MwText t("keep");
  AllocationProbe probe;
  // The bytes are never read: the size check comes first.
  EXPECT_EQ(5u, t.assign("x", UINT32_MAX));
  EXPECT_EQ(0, probe.calls());
  ExpectText(t, "keep");
}

TEST(MwText, AssignTextTerminatesByteData) {
  MwData bytes;
  bytes.assign("abc", 3);
  MwText t;
  t.assignText(bytes);
  ExpectText(t, "ab");  // the last byte gives way to the terminator
  MwText other("xyz");
  t.assignText(other);
  ExpectText(t, "xyz");
  // An MwData with nothing stored gives length 0.
  t.assignText(MwData());
  EXPECT_EQ(0u, t.length());
}

TEST(MwText, Appends) {
  struct Case {
    const char* start;  // nullptr: never assigned
    const char* add;
    const char* want;
  };
  const Case kCases[] = {
      {"abc", "def", "abcdef"}, {"abc", "", "abc"}, {"abc", nullptr, "abc"},
      {nullptr, "def", "def"},  {"", "def", "def"}, {"a", "b", "ab"},
  };
  // Each case runs through both append overloads, so the C-string and MwText paths must agree.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    MwText viaString(c.start);
    viaString.append(c.add);
    ExpectText(viaString, c.want);

    MwText viaText(c.start);
    viaText.append(MwText(c.add));
    ExpectText(viaText, c.want);
  }
  MwText onlyTerminator;
  // Stored length 1 takes the empty-text path, which assigns instead of replacing the terminator.
  onlyTerminator.setLength(0);
  onlyTerminator.append("q");
  ExpectText(onlyTerminator, "q");
}

TEST(MwText, AppendChar) {
  MwText t;
  t.append('x');
  ExpectText(t, "x");
  t.append('y');
  ExpectText(t, "xy");
  t.append('\0');
  ExpectText(t, "xy");
}

TEST(MwText, AppendToItself) {
  MwText t("abc");
  // Appending the text to itself reads from its own storage while that storage changes.
  t.append(t);
  ExpectText(t, "abcabc");
  t.append(t.cStr());
  ExpectText(t, "abcabcabcabc");
}

TEST(MwText, AppendGrowsStepwise) {
  MwText t("0123456789");  // exact: capacity 11
  ASSERT_EQ(11u, t.capacity());
  t.append('a');
  EXPECT_EQ(16u, t.capacity());  // asked for 12, rounded up
  // Four more characters bring the stored length to 16, which still fits; 'c' needs 17 bytes and
  // the capacity becomes 32.
  for (int i = 0; i < 4; ++i) t.append('b');
  EXPECT_EQ(16u, t.capacity());
  t.append('c');
  EXPECT_EQ(32u, t.capacity());
  ExpectText(t, "0123456789abbbbc");
}

TEST(MwText, AppendFailureLeavesTextUnchanged) {
  MwText t("abc");
  MwText more("zz");
  AllocationProbe probe;
  probe.failFromNowOn();
  // Every append form, appending to itself included, is tried while growth fails.
  t.append("defgh");
  t.append('x');
  t.append(more);
  t.append(t);
  ExpectText(t, "abc");
}

TEST(MwText, EqualsVariants) {
  struct Case {
    const char* text;
    const char* str;
    uint32_t count;
    bool caseSensitive;
    bool want;
  };
  // Without case, count characters of str are compared with the start of the text; with case,
  // count + 1 bytes are compared, so str[count] must be the zero.
  const Case kCases[] = {
      // Without case: the text begins with count characters of str.
      {"ABCdef", "abc", 3, false, true},
      {"abc", "ABC", 3, false, true},
      {"ab", "abc", 3, false, false},
      {"abc", "abd", 3, false, false},
      {"", "", 0, false, true},
      {"", "a", 1, false, false},
      {"abc", "x", 0, false, false},  // count 0 on a non-empty text
      // With case: exactly count characters and the terminator.
      {"abc", "abc", 3, true, true},
      {"abcd", "abc", 3, true, false},
      {"ab", "abc", 3, true, false},
      {"ABC", "abc", 3, true, false},
      {"abc", "abcd", 3, true, false},  // str[3] must be the zero
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.text << " / " << c.str << " " << c.caseSensitive);
    MwText t(c.text);
    EXPECT_EQ(c.want, t.equals(c.str, c.count, c.caseSensitive));
  }
  // With case and count 0: only a text with no stored bytes.
  MwText empty;
  // With case and count 0, an unassigned text (stored 0) matches; after setLength(0) the stored
  // zero makes it differ.
  EXPECT_TRUE(empty.equals("", 0, true));
  empty.setLength(0);
  EXPECT_FALSE(empty.equals("", 0, true));
  MwText abc("abc");
  // UINT32_MAX is refused before count + 1 could wrap to 0.
  EXPECT_FALSE(abc.equals("abc", UINT32_MAX, true));
}

TEST(MwText, EqualsOtherText) {
  struct Case {
    const char* a;
    const char* b;
    bool noCase;
    bool exact;
  };
  // 0xE9 and 0xC9 are not ASCII letters, so the last case differs under both rules.
  const Case kCases[] = {
      {"abc", "abc", true, true},    {"abc", "ABC", true, false},
      {"abc", "abcd", false, false}, {"abc", "abd", false, false},
      {"", "", true, true},          {"a\xE9", "A\xC9", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    MwText a(c.a);
    MwText b(c.b);
    EXPECT_EQ(c.noCase, a.equals(b, false));
    EXPECT_EQ(c.exact, a.equals(b, true));
  }
  // Without case, the empty text equals any empty buffer.
  MwText never;
  MwText onlyTerminator;
  onlyTerminator.setLength(0);
  EXPECT_TRUE(never.equals(onlyTerminator, false));
  EXPECT_TRUE(onlyTerminator.equals(never, false));
  // The exact comparison sees stored length 0 against 1 and fails.
  EXPECT_FALSE(never.equals(onlyTerminator, true));
}

TEST(MwText, CaseInsensitiveEqualsNeverReadsPastUnterminatedBytes) {
  MwData bytes;
  bytes.assign("ABCD", 4);
  MwText t("abc");  // stored length 4, like the bytes
  // Both stored lengths are 4; the compare reaches the fourth byte, zero against 'D', and fails
  // without reading a fifth.
  EXPECT_FALSE(t.equals(bytes));
  bytes.assign("ABC", 4);  // "ABC" and its zero
  EXPECT_TRUE(t.equals(bytes));
}

TEST(MwText, StartsWith) {
  struct Case {
    const char* text;
    const char* str;
    uint32_t count;
    bool caseSensitive;
    bool want;
  };
  // Comparison covers min(count, length()) bytes. An empty text matches only count 0, and a
  // non-empty text never matches count 0.
  const Case kCases[] = {
      {"abc", "abcdef", 6, true, true},  // a shorter text that is a prefix
      {"abcdef", "abc", 3, true, true},
      {"abcdef", "abd", 3, true, false},
      {"ABCdef", "abc", 3, true, false},
      {"ABCdef", "abc", 3, false, true},
      {"\xC9t\xC9", "\xE9T\xE9", 3, false, true},  // folds 0xE0-0xFF too
      {"\xC9", "\xE9", 1, true, false},
      {"", "", 0, true, true},
      {"", "a", 1, true, false},
      {"abc", "", 0, true, false},
      {"abc", "xbc", 1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.str);
    MwText t(c.text);
    EXPECT_EQ(c.want, t.startsWith(c.str, c.count, c.caseSensitive));
  }
}

// Two case rules: folding (toUpper, replaceAll and startsWith without case)
// covers 0xE0-0xFF; the comparisons fold ASCII letters only.
TEST(MwText, FoldingAndComparingDiffer) {
  struct Case {
    unsigned char in, folded;
  };
  // The neighbours of 'a'..'z' ('`' and '{') and bytes in 0xC0..0xDF stay as they are; 0xE0..0xFF
  // drop by 0x20.
  const Case kCases[] = {{'a', 'A'},   {'z', 'Z'},   {'A', 'A'},
                         {'`', '`'},   {'{', '{'},   {'@', '@'},
                         {0xE0, 0xC0}, {0xF7, 0xD7}, {0xFF, 0xDF},
                         {0xDF, 0xDF}, {0xC0, 0xC0}, {0x9A, 0x9A}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(c.folded, FoldUpper(c.in));
    char one[2] = {static_cast<char>(c.in), '\0'};
    MwText t(one);
    t.toUpper();
    EXPECT_EQ(static_cast<char>(c.folded), t.cStr()[0]);
  }
  MwText accented("caf\xE9");
  EXPECT_TRUE(accented.startsWith("CAF\xC9", 4, false));
  // startsWith and replaceAll without case fold 0xE9 to 0xC9 and match; equalsNoCase and
  // findNoCase fold ASCII only and do not.
  EXPECT_FALSE(accented.equalsNoCase("CAF\xC9"));
  EXPECT_TRUE(accented.equalsNoCase("CAF\xE9"));
  EXPECT_EQ(nullptr, findNoCase("caf\xE9", "F\xC9"));
  MwText replaced("caf\xE9");
  // The pattern 0xC9 matches the upper-cased copy, so the original 0xE9 byte is what gets
  // replaced.
  replaced.replaceAll(MwText("\xC9"), MwText("e"), false);
  ExpectText(replaced, "cafe");
}

TEST(MwText, CompareNoCase) {
  struct Case {
    const char* text;  // nullptr: never assigned
    const char* str;
    uint32_t count;
    int wantSign;
  };
  // Only the sign of each result is checked.
  const Case kCases[] = {
      {"abc", nullptr, 3, -1},   // str none, text has storage
      {nullptr, nullptr, 3, 0},  // str none, no storage
      {nullptr, "a", 1, -1},     // empty text
      {"", "", 0, 0},            // empty text, count 0
      {"abc", "x", 0, 1},        // count 0 on a non-empty text
      {"abc", "ABD", 2, 0},      // at most count characters
      {"abc", "ABD", 3, -1},     //
      {"abd", "ABC", 3, 1},      //
      {"ab", "abc", 3, -1},      // the shorter text is less
      {"[", "a", 1, -1},         // letters fold to lower case: '[' < 'a'
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(none)") << " / "
                                    << (c.str ? c.str : "(none)"));
    MwText t(c.text);
    int got = t.compareNoCase(c.str, c.count);
    EXPECT_EQ(c.wantSign, (got > 0) - (got < 0));
  }
  MwText t("Hello");
  EXPECT_EQ(0, t.compareNoCase("hELLO"));
  // Without a count, the shorter text compares less once its terminator meets '!'.
  EXPECT_LT(t.compareNoCase("hello!"), 0);
  EXPECT_GT(t.compareNoCase(nullptr), 0);
  EXPECT_TRUE(t.equalsNoCase("HELLO"));
  EXPECT_FALSE(t.equalsNoCase("HELL"));
  // An unassigned text has no storage, so a null str compares as 0 and counts as equal.
  EXPECT_TRUE(MwText().equalsNoCase(nullptr));
}

TEST(MwText, FindNoCase) {
  struct Case {
    const char* haystack;
    const char* needle;
    int want;  // offset, -1 for none
  };
  // An empty needle is found at offset 0; "CA" in "abcabc" is found at 2 after folding.
  const Case kCases[] = {
      {"Hello World", "WORLD", 6}, {"Hello", "", 0},    {"Hello", "hello", 0},
      {"Hello", "helloo", -1},     {"abcabc", "CA", 2}, {"abc", "x", -1},
      {nullptr, "a", -1},          {"a", nullptr, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.haystack ? c.haystack : "(none)"));
    const char* got = findNoCase(c.haystack, c.needle);
    if (c.want < 0) {
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_EQ(c.haystack + c.want, got);
    }
  }
}

TEST(MwText, CopyTo) {
  struct Case {
    const char* text;
    uint32_t dstSize;
    const char* wantDst;
    uint32_t want;
  };
  const Case kCases[] = {
      {"hello", 4, "hel", 3},    // filled: the last byte becomes the zero
      {"hello", 6, "hello", 5},  // the terminator came along
      {"hello", 9, "hello", 5},  //
      {"hello", 1, "", 0},       //
      {"", 4, "", 0},            // nothing copied: dst becomes ""
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " into " << c.dstSize);
    MwText t(c.text);
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(c.want, t.copyTo(dst, c.dstSize));
    EXPECT_STREQ(c.wantDst, dst);
  }
  MwText t("hello");
  char untouched[2] = {'#', '#'};
  // dstSize 0 returns before any write, so the buffer keeps its '#'.
  EXPECT_EQ(0u, t.copyTo(untouched, 0));
  EXPECT_EQ('#', untouched[0]);
  EXPECT_EQ(0u, t.copyTo(nullptr, 5));
}

TEST(MwText, RangeCopyTo) {
  struct Case {
    uint32_t dstSize, offset, count;
    const char* wantDst;  // up to the first zero
    bool terminated;
    uint32_t want;  // characters now in dst
  };
  // The text "hello": stored bytes h e l l o \0.
  const Case kCases[] = {
      {16, 1, 3, "ell", false, 3},  // no terminator in the range
      {16, 3, 100, "lo", true, 2},  // the range reaches the terminator
      {3, 1, 100, "el", true, 2},   // fills dstSize
      {16, 6, 5, "", true, 0},      // nothing copied
      {16, 50, 5, "", true, 0},     // offset past the end: cut
  };
  MwText t("hello");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(c.want, t.copyTo(dst, c.dstSize, c.offset, c.count));
    EXPECT_EQ(c.wantDst, std::string(dst, std::strlen(c.wantDst)));
    // Checks the byte after the expected characters: it is zero only when the range reached the
    // terminator, filled dst or copied nothing.
    EXPECT_EQ(c.terminated, dst[std::strlen(c.wantDst)] == '\0');
  }
}

TEST(MwText, CopyToCounted) {
  MwText hi("hi");
  char dst[16];
  std::memset(dst, '#', sizeof dst);
  // The three bytes "hi\0" go to dst + 1, and dst[0] holds 2, one less than the bytes copied.
  EXPECT_EQ(3u, hi.copyToCounted(dst, 10));
  EXPECT_EQ(2, dst[0]);
  EXPECT_STREQ("hi", dst + 1);

  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(2u, hi.copyToCounted(dst, 2));  // the terminator did not fit
  EXPECT_EQ(1, dst[0]);
  EXPECT_EQ("hi#", std::string(dst + 1, 3));

  MwText empty;
  dst[0] = '#';
  EXPECT_EQ(0u, empty.copyToCounted(dst, 10));
  EXPECT_EQ(0, dst[0]);

  // The range form counts the bytes copied, not minus one.
  MwText hello("hello");
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(3u, hello.copyToCounted(dst, 10, 1, 3));
  EXPECT_EQ(3, dst[0]);
  EXPECT_EQ("ell#", std::string(dst + 1, 4));
  // Offset 99 is past the 6 stored bytes, so nothing is copied and the count byte is 0.
  EXPECT_EQ(0u, hello.copyToCounted(dst, 10, 99, 3));
  EXPECT_EQ(0, dst[0]);

  // Only the low 8 bits of the count fit.
  MwText longer(std::string(300, 'x').c_str());
  std::string big(400, '#');
  // 301 bytes are copied, 300 characters and the zero; only the low byte of 300 fits in big[0].
  EXPECT_EQ(301u, longer.copyToCounted(big.data(), 399));
  EXPECT_EQ(static_cast<char>(300 & 0xFF), big[0]);
}

TEST(MwText, MidAndLeft) {
  MwText t("hello");
  MwText target;
  t.mid(target, 1, 3);  // a range without the terminator, assigned as text
  ExpectText(target, "ell");
  t.left(target, 2);
  ExpectText(target, "he");
  t.left(target, 99);
  ExpectText(target, "hello");
  MwData bytes;
  t.mid(bytes, 3, 99);  // reaches the end: the terminator comes along
  EXPECT_EQ(std::string("lo\0", 3), Stored(bytes));
  // left clamps to the 5 characters, so bytes ends up with no zero.
  t.left(bytes, 99);
  EXPECT_EQ("hello", Stored(bytes));
}

TEST(MwText, TrimSpaces) {
  struct Case {
    const char* text;
    bool trailing;
    const char* want;
  };
  const Case kCases[] = {
      {"  a ", false, "a "}, {"  a ", true, "  a"},    {"   ", true, ""},
      {"   ", false, ""},    {"a", true, "a"},         {"\ta\t", true, "\ta\t"},
      {"", true, ""},        {" a b ", false, "a b "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' " << c.trailing);
    MwText t(c.text);
    t.trimSpaces(c.trailing);
    ExpectText(t, c.want);
  }
  // Trimming every character clears the text to stored length 0, not to a lone terminator.
  MwText spaces("   ");
  spaces.trimSpaces(true);
  EXPECT_EQ(0u, spaces.storedLength());
}

TEST(MwText, ToUnsigned) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // Leading whitespace and a sign are accepted. A space after the sign or the lack of any digit
  // gives 0, and values beyond 32 bits wrap.
  const Case kCases[] = {
      {nullptr, 0},
      {"", 0},
      {"42", 42},
      {"  17abc", 17},
      {"\t\n+5", 5},
      {"abc", 0},
      {"+ 5", 0},
      {"-1", 4294967295u},
      {"4294967295", 4294967295u},
      {"4294967296", 0},  // wraps like unsigned arithmetic
      {"99999999999999999999999999", 3825205247u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    EXPECT_EQ(c.want, MwText(c.text).toUnsigned());
  }
}

TEST(MwText, ReplaceText) {
  MwText t("hello world");
  // Characters 6..10, "world", give way to "there", and the terminator stays.
  t.replaceText(6, 5, MwText("there"));
  ExpectText(t, "hello there");
  t.replaceText(5, 6, MwText());
  ExpectText(t, "hello");
  MwText empty;
  // An empty text ignores pos and count and takes the other text whole.
  empty.replaceText(3, 3, MwText("new"));
  ExpectText(empty, "new");
}

TEST(MwText, ReplaceAll) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    bool caseSensitive;
    const char* want;
  };
  // Case-insensitive cases search an upper-cased copy, so matches are found whatever the case on
  // either side.
  const Case kCases[] = {
      {"AbcaB", "ab", "x", false, "xcx"},
      {"AbcaB", "ab", "x", true, "AbcaB"},
      {"abcab", "ab", "x", true, "xcx"},
      {"aa", "a", "aa", true, "aaaa"},  // inserted text is not searched
      {"aa", "A", "aA", false, "aAaA"},
      {"aaa", "aa", "b", false, "ba"},  // non-overlapping, left to right
      {"xAx", "a", "LONGER", false, "xLONGERx"},
      {"abab", "AB", "", false, ""},  // the text becomes empty
      {"abc", "", "x", false, "abc"},
      {"", "a", "x", false, ""},
      {"abc", "abcd", "x", false, "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << ": " << c.pattern << " -> "
                                    << c.replacement << " " << c.caseSensitive);
    MwText t(c.text);
    t.replaceAll(MwText(c.pattern), MwText(c.replacement), c.caseSensitive);
    ExpectText(t, c.want);
  }
}

TEST(MwText, ReplaceAllExact) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* want;
  };
  // The search goes on after each inserted replacement, so "bc" to "BCBC" in "abcabc" replaces
  // just the two original matches.
  const Case kCases[] = {
      {"aa", "a", "aa", "aaaa"}, {"a-b-c", "-", "", "abc"},
      {"Aa", "a", "b", "Ab"},    {"abcabc", "bc", "BCBC", "aBCBCaBCBC"},
      {"xyz", "q", "r", "xyz"},  {"", "a", "b", ""},
      {"aaa", "", "b", "aaa"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.text << ": " << c.pattern << " -> " << c.replacement);
    MwText t(c.text);
    t.replaceAllExact(MwText(c.pattern), MwText(c.replacement));
    ExpectText(t, c.want);
  }
}

TEST(MwText, ReplaceAllWithItself) {
  MwText t("ab");
  // The replacement is the text itself. The case-sensitive path copies both arguments first, the
  // case-insensitive one keeps a copy of the replacement, and both insert the original "ab".
  t.replaceAll(MwText("b"), t, true);
  ExpectText(t, "aab");
  MwText u("ab");
  u.replaceAll(MwText("B"), u, false);
  ExpectText(u, "aab");
  MwText v("ab");
  // The pattern is the text itself, so the whole text matches once.
  v.replaceAll(v, MwText("x"), false);
  ExpectText(v, "x");
}

TEST(MwText, ReplaceNth) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    uint32_t n;
    bool caseSensitive;
    const char* want;
  };
  // n counts matches from 1; 0, or a value past the last match, leaves the text as it was.
  const Case kCases[] = {
      {"aaa", "a", "b", 2, true, "aba"},
      {"aaa", "a", "b", 4, true, "aaa"},  // fewer matches: unchanged
      {"aaa", "a", "b", 0, true, "aaa"},
      {"aaaa", "aa", "X", 2, true, "aaX"},  // counted without overlap
      {"AaA", "a", "x", 1, true, "AxA"},
      {"AaA", "a", "x", 3, false, "Aax"},
      {"one two", "TWO", "three", 1, false, "one three"},
      {"", "a", "b", 1, true, ""},
      {"abc", "", "b", 1, true, "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << ": " << c.pattern << " #"
                                    << c.n << " " << c.caseSensitive);
    MwText t(c.text);
    t.replaceNth(MwText(c.pattern), MwText(c.replacement), c.n,
                 c.caseSensitive);
    ExpectText(t, c.want);
  }
  MwText self("xay");
  // The replacement is the text, read while the text changes; the original "xay" takes the place
  // of 'a'.
  self.replaceNth(MwText("a"), self, 1, true);
  ExpectText(self, "xxayy");
}

TEST(MwText, GetNamedValue) {
  struct Case {
    const char* text;
    const char* name;
    char separator;
    const char* want;
  };
  // The name is found anywhere, so "lour" matches inside "colour". Spaces between the name and '='
  // are passed over, and spaces after '=' are kept.
  const Case kCases[] = {
      {"a=1; colour =blue; b=2", "colour", ';', "blue"},
      {"a=1; colour =blue; b=2", "lour", ';', "blue"},  // not anchored
      {"a=1; colour =blue; b=2", "b", ';', "2"},
      {"a=1; colour =blue; b=2", "a", ';', "1"},
      {"x=1&y=two words &z=3", "y", '&', "two words "},  // keeps spaces
      {"x=&y=2", "x", '&', ""},                          // empty value
      {"a=1\r\nb=2", "a", ';', "1"},                     // CR ends
      {"a=1\nb=2", "a", ';', "1"},                       // LF ends
      {"name;name=v", "name", ';', "v"},  // no '=': go on after ';'
      {"nameX=1;name=2", "name", ';', "2"},
      {"name", "name", ';', ""},
      {"name  ", "name", ';', ""},
      {"a=1", "b", ';', ""},
      {"", "a", ';', ""},
      {"a=1", "", ';', ""},
      {"k=v", "k", ';', "v"},
      {"k = v", "k", ';', " v"},  // spaces after '=' stay
      {"x=name;name=v", "name", ';', "v"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.name);
    MwText out("stale");
    MwText& got =
        getNamedValue(MwText(c.text), MwText(c.name), out, c.separator);
    EXPECT_EQ(&out, &got);
    ExpectText(out, c.want);

    // The counted form gives the same over bytes with no terminator, and
    // reads nothing past them: what follows would change every answer.
    const std::string bytes =
        std::string(c.text) + "=past" + c.separator + c.name + "=past";
    // The bytes carry "=past" items beyond the given length. A scan that read past length would
    // return "past" for a case such as "name", which has no value inside the range.
    MwText counted("stale");
    MwText& gotCounted = getNamedValue(bytes.data(), std::strlen(c.text),
                                       MwText(c.name), counted, c.separator);
    EXPECT_EQ(&counted, &gotCounted);
    ExpectText(counted, c.want);
  }
}

// In the counted form the items end at the first zero byte, as the text
// form's do; a null or empty range finds nothing.
TEST(MwText, CountedGetNamedValueStopsAtAZeroByte) {
  const char kBytes[] = {'a', '=', '1', '\0', 'b', '=', '2'};
  MwText out;
  // The zero after "a=1" ends the items, so "b=2" is not found even though the length covers it.
  ExpectText(getNamedValue(kBytes, sizeof kBytes, MwText("a"), out, '&'), "1");
  ExpectText(getNamedValue(kBytes, sizeof kBytes, MwText("b"), out, '&'), "");
  // A null pointer or a length of 0 finds nothing and leaves out empty.
  ExpectText(getNamedValue(nullptr, 5, MwText("a"), out, '&'), "");
  ExpectText(getNamedValue(kBytes, 0, MwText("a"), out, '&'), "");
}

// A name text whose characters begin with a zero byte reads as empty and
// finds nothing; it used to match at a separator forever.
TEST(MwText, GetNamedValueWithNameStartingWithZeroByteEnds) {
  MwText name;
  // The name's first byte is zero, so cStr() reads as empty and the lookup returns at once.
  name.assign("\0ab", 3);
  for (const char* text : {";a=1", "a=1;b", ";;", "x"}) {
    SCOPED_TRACE(text);
    MwText out("stale");
    getNamedValue(MwText(text), name, out, ';');
    ExpectText(out, "");
  }
}

// Wraps appendFormatV in a variadic function so the tests can hand it a va_list.
MwText& AppendFormatted(MwText& t, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  t.appendFormatV(fmt, args);
  va_end(args);
  return t;
}

TEST(MwText, Format) {
  MwText t;
  EXPECT_STREQ("7-a", t.format("%u-%s", 7u, "a").cStr());
  ExpectText(t, "7-a");
  AppendFormatted(t, "[%d]", -3);
  ExpectText(t, "7-a[-3]");
  EXPECT_STREQ("x", t.format("%c", 'x').cStr());  // format starts over

  const char* none = nullptr;
  const char* blank = "";
  t.format("%s", "abc");
  // Null and "" formats append nothing.
  AppendFormatted(t, blank);
  AppendFormatted(t, none);
  ExpectText(t, "abc");
  t.format(blank, 0);  // the argument only keeps -Wformat-security quiet
  ExpectText(t, "");
  t.format("%s", "abc");
  // A null format clears, as "" does.
  t.format(none, 0);
  ExpectText(t, "");
}

TEST(MwText, FormatCutsAt1024Characters) {
  std::string longText(2000, 'x');
  MwText t;
  t.format("%s", longText.c_str());
  // Only 1024 of the 2000 characters fit the scratch buffer.
  ExpectText(t, std::string(1024, 'x'));
  // The limit applies per call, not to the whole text.
  AppendFormatted(t, "%s", longText.c_str());
  ExpectText(t, std::string(2048, 'x'));
  // %1023d of 1 is 1022 spaces and '1'; "yz" brings the output to 1025, which is cut to 1024, so
  // the last character is 'y'.
  t.format("%1023d%s", 1, "yz");
  EXPECT_EQ(1024u, t.length());
  EXPECT_EQ('y', t.cStr()[1023]);
}

TEST(MwText, FormatStopsAtAnEmbeddedZero) {
  MwText t;
  // vsnprintf writes "ab", a zero and "de"; append stops at the zero.
  t.format("ab%cde", '\0');
  ExpectText(t, "ab");
}

}  // namespace
