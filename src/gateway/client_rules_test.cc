/*
 * Table-driven checks of the client rules: each test builds a small stanza or text, calls one rule
 * and compares its result and outputs, with preset sentinel values that show a failing call leaves
 * its outputs unchanged.
 */
#include "gateway/client_rules.h"

#include <cstdint>

#include "config/stanza.h"
#include "gtest/gtest.h"
#include "wire/mw_text.h"

namespace {

TEST(BuildServerFromHostPort, MissingOrEmptyKeysChangeNothing) {
  struct Case {
    const char* host;  // null: no key
    const char* port;
  };
  // Each case lacks one key or leaves it empty; the last lacks both.
  const Case kCases[] = {{nullptr, "80"},
                         {"h", nullptr},
                         {"", "80"},
                         {"h", ""},
                         {nullptr, nullptr}};
  for (const Case& c : kCases) {
    Stanza stanza("gw");
    if (c.host != nullptr) stanza.Add("MARBLEWICK_HOST", c.host);
    if (c.port != nullptr) stanza.Add("MARBLEWICK_PORT", c.port);
    // The attribute count before and after shows that a failed call adds nothing.
    const int before = stanza.AttributeCount();
    EXPECT_FALSE(BuildServerFromHostPort(&stanza));
    EXPECT_EQ(before, stanza.AttributeCount());
    EXPECT_FALSE(stanza.Has("MARBLEWICK_SERVER"));
  }
  // A null stanza is refused before any key is read.
  EXPECT_FALSE(BuildServerFromHostPort(nullptr));
}

TEST(ParseBodySize, BytesOrAUnitOf1024) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  // The first group reads plain sizes and units. The second reaches the cap through 0, through a
  // unit that pushes past it, or through digits beyond any 64-bit value. The last group holds
  // texts that are no size: a sign, a two-letter unit, a fraction, hex or two numbers.
  const Case kCases[] = {
      {"8388608", true, 8388608},
      {"1", true, 1},
      {"100k", true, 100u << 10},
      {"100K", true, 100u << 10},
      {"8M", true, 8u << 20},
      {"8m", true, 8u << 20},
      {"1G", true, 1u << 30},
      {" 16 M ", true, 16u << 20},
      {"\t512\t", true, 512},
      // No limit of the client's own: the largest body the protocol carries.
      {"0", true, kMaxBodyLength},
      {"0M", true, kMaxBodyLength},
      {"2G", true, kMaxBodyLength},
      {"2147483647", true, kMaxBodyLength},
      {"2147483646", true, 2147483646},
      {"99999999999999999999999", true, kMaxBodyLength},
      {"99999999999999999999999G", true, kMaxBodyLength},
      {"", false, 0},
      {"   ", false, 0},
      {"M", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"8MB", false, 0},
      {"8 MiB", false, 0},
      {"8T", false, 0},
      {"1.5M", false, 0},
      {"0x10", false, 0},
      {"8 8", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // 12345 is a sentinel that a failing parse must leave in place.
    uint64_t bytes = 12345;
    EXPECT_EQ(c.ok, ParseBodySize(c.text, &bytes));
    EXPECT_EQ(c.ok ? c.bytes : 12345u, bytes);
  }
}

TEST(MaxRequestBody, DefaultUnlessTheKeyHoldsASize) {
  EXPECT_EQ(kDefaultMaxRequestBody, MaxRequestBody(nullptr));
  EXPECT_EQ(uint64_t{8} << 20, kDefaultMaxRequestBody);
  Stanza none("shop");
  EXPECT_EQ(kDefaultMaxRequestBody, MaxRequestBody(&none));
  Stanza set("shop");
  set.Add("MAXREQUESTBODY", "64k");
  EXPECT_EQ(uint64_t{64} << 10, MaxRequestBody(&set));
  Stanza unreadable("shop");
  unreadable.Add("MAXREQUESTBODY", "lots");
  // A value that is no size falls back to the default rather than failing.
  EXPECT_EQ(kDefaultMaxRequestBody, MaxRequestBody(&unreadable));
  Stanza empty("shop");
  empty.Add("MAXREQUESTBODY", "");
  EXPECT_EQ(kDefaultMaxRequestBody, MaxRequestBody(&empty));
}

TEST(IsOptionTrue, FirstCharacterDecides) {
  struct Case {
    const char* value;
    bool want;
  };
  // Only the first character counts, so "true" is true, while " yes", with its leading blank, and
  // "on" are false.
  const Case kCases[] = {{"Yes", true},    {"yes", true}, {"true", true},
                         {"T", true},      {"1", true},   {"no", false},
                         {"0", false},     {"", false},   {" yes", false},
                         {"false", false}, {"on", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, IsOptionTrue(MwText(c.value)));
  }
}

TEST(SwappedServerList, RecognisesHostColonPortLists) {
  struct Case {
    const char* server;
    bool swapped;
    const char* want;
  };
  // The want of a false case is not compared; only swapped results are checked.
  const Case kCases[] = {
      {"h:80,g:81", true, "h,80:g,81"},
      {"h:80", true, "h,80"},
      {"h,80:g,81", false, ""},
      {"t,h,80", false, ""},
      {"h", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server);
    MwText swapped;
    EXPECT_EQ(c.swapped, SwappedServerList(MwText(c.server), &swapped));
    if (c.swapped) {
      EXPECT_STREQ(c.want, swapped.cStr());
    }
  }
}

// The gateway and mwcgi-check both read the time-out through this rule.
TEST(ReadIoTimeout, WholeSecondsInThirtyTwoBitMilliseconds) {
  struct Case {
    const char* value;  // null: no key
    bool found;
    uint32_t seconds;
    uint32_t ms;
  };
  const Case kCases[] = {
      {"30", true, 30, 30000},
      {"abc", true, 0, 0},
      {"", true, 0, 0},
      {" 7s", true, 7, 7000},
      // 4294968 s is 4294968000 ms, which wraps to 704 in 32 bits.
      {"4294968", true, 4294968, 704},
      {nullptr, false, 11, 22},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "no key" : c.value);
    Stanza stanza("gw");
    stanza.Add("MARBLEWICK_SERVER", "h,1");
    // The key is added in lower case, and the expectations need ReadIoTimeout to find it under
    // kIoTimeoutKey all the same.
    if (c.value != nullptr) stanza.Add("clientiotimeout", c.value);
    // 11 and 22 are sentinels: the no-key case expects both outputs to keep them.
    uint32_t seconds = 11;
    uint32_t ms = 22;
    EXPECT_EQ(c.found, ReadIoTimeout(stanza, &seconds, &ms));
    EXPECT_EQ(c.seconds, seconds);
    EXPECT_EQ(c.ms, ms);
  }
}

}  // namespace
