/*
 * Table-driven tests of the number readers in wire/number_text.h. Each test lists rows of input
 * and expected results, and a loop runs the function on every row, with SCOPED_TRACE naming the
 * failing row. The whitespace rows include a control byte and two bytes above 0x7F to show that
 * only the six listed characters count as white space. The lenient rows cover sign, base-16 prefix
 * and the three overflow rules. The strict rows cover the limit and reject anything but digits.
 */
#include "wire/number_text.h"

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace {

TEST(IsWhiteSpace, BlankIsSpaceAndTabAndCAddsTheLineControls) {
  struct Case {
    char c;
    bool blank;
    bool cSpace;
  };
  const Case kCases[] = {
      {' ', true, true},      {'\t', true, true},     {'\n', false, true},
      {'\v', false, true},    {'\f', false, true},    {'\r', false, true},
      {'\0', false, false},   {'a', false, false},    {'\x1c', false, false},
      {'\x85', false, false}, {'\xa0', false, false},
  };
  for (const Case& c : kCases) {
    // Printed as an unsigned number so that unprintable characters show in the trace.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(c.blank, IsWhiteSpace(c.c, WhiteSpace::kBlank));
    EXPECT_EQ(c.cSpace, IsWhiteSpace(c.c, WhiteSpace::kC));
  }
}

// No real offset is negative, so -1 can mark rows whose end must be null.
constexpr int kNoDigit = -1;

TEST(ReadLenientNumber, ReadsAsTheCLibraryWithEachOverflowRule) {
  using enum NumberOverflow;
  struct Case {
    const char* text;
    NumberOverflow overflow;
    int base;
    int64_t value;
    bool fits;
    int end;  // offset of the end, or kNoDigit
  };
  // Worked rows: "-4294967295" under kCap has magnitude 4294967295, which is not above UINT32_MAX,
  // so it wraps to 0 - 4294967295 mod 2^32 = 1. "123456789" in base 16 has nine hex digits; kWrap
  // keeps the low 32 bits, 0x23456789, while kCap sees a magnitude beyond UINT32_MAX. "0x" ends at
  // offset 1 because the prefix is taken only when a hex digit follows.
  const Case kCases[] = {
      {"42", kWrap, 10, 42, true, 2},
      {"  17abc", kWrap, 10, 17, true, 4},
      {" \t\n\v\f\r+5", kWrap, 10, 5, true, 8},
      {"", kWrap, 10, 0, true, kNoDigit},
      {"abc", kWrap, 10, 0, true, kNoDigit},
      {"+ 5", kWrap, 10, 0, true, kNoDigit},
      {"-", kRefuse, 10, 0, true, kNoDigit},
      {"\x85"
       "5",
       kWrap, 10, 0, true, kNoDigit},
      {"00000000000000000000012", kRefuse, 10, 12, true, 23},
      // A minus negates modulo 2^32 in the unsigned variants.
      {"-1", kWrap, 10, 4294967295, true, 2},
      {"-1", kCap, 10, 4294967295, true, 2},
      {"-1", kRefuse, 10, -1, true, 2},
      {"-4294967295", kCap, 10, 1, true, 11},
      // Past 32 bits: wrapped, capped whatever the sign, or not read.
      {"4294967295", kWrap, 10, 4294967295, true, 10},
      {"4294967295", kCap, 10, 4294967295, true, 10},
      {"4294967296", kWrap, 10, 0, true, 10},
      {"4294967296", kCap, 10, 4294967295, true, 10},
      {"-4294967296", kWrap, 10, 0, true, 11},
      {"-4294967296", kCap, 10, 4294967295, true, 11},
      {"99999999999999999999999999", kWrap, 10, 3825205247, true, 26},
      {"99999999999999999999999999", kCap, 10, 4294967295, true, 26},
      {"99999999999999999999999999x", kRefuse, 10, 0, false, 26},
      {"2147483647", kRefuse, 10, INT32_MAX, true, 10},
      {"-2147483648", kRefuse, 10, INT32_MIN, true, 11},
      {"2147483648", kRefuse, 10, 0, false, 10},
      {"-2147483649", kRefuse, 10, 0, false, 11},
      // Base 16, with strtol()'s optional prefix.
      {"ff", kWrap, 16, 255, true, 2},
      {"10a", kWrap, 16, 266, true, 3},
      {"10a", kWrap, 10, 10, true, 2},
      {"-F", kWrap, 16, 4294967281, true, 2},
      {"0x1F", kWrap, 16, 31, true, 4},
      {" -0X1f", kWrap, 16, 4294967265, true, 6},
      {"0x", kWrap, 16, 0, true, 1},
      {"0xg", kWrap, 16, 0, true, 1},
      {"0x1", kWrap, 10, 0, true, 1},
      {"x1", kWrap, 16, 0, true, kNoDigit},
      {"1g", kWrap, 16, 1, true, 1},
      {"123456789", kWrap, 16, 0x23456789, true, 9},
      {"123456789", kCap, 16, 4294967295, true, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << '"' << c.text << "\" overflow "
                 << static_cast<int>(c.overflow) << " base " << c.base);
    const LenientNumber got = ReadLenientNumber(c.text, c.overflow, c.base);
    EXPECT_EQ(c.value, got.value);
    EXPECT_EQ(c.fits, got.fits);
    // The end is compared by address, so an offset into c.text checks both where reading stopped
    // and that it stayed inside the text.
    if (c.end == kNoDigit) {
      EXPECT_EQ(nullptr, got.end);
    } else {
      EXPECT_EQ(c.text + c.end, got.end);
    }
  }
}

TEST(ReadWholeNumber, TakesDigitsOnlyWithinTheLimit) {
  using enum WholeNumber;
  struct Case {
    const char* text;
    int base;
    uint64_t most;
    WholeNumber result;
    uint64_t value;  // when read
  };
  // "9" with most 5 fails on the digit check alone. "0778" fails because '8' is not an octal
  // digit. The last row shows that scanning continues past the overflow, so a trailing 'x' turns
  // kTooLarge into kNotANumber.
  const Case kCases[] = {
      {"0", 10, 0, kRead, 0},
      {"65535", 10, 65535, kRead, 65535},
      {"65536", 10, 65535, kTooLarge, 0},
      {"9", 10, 5, kTooLarge, 0},
      {"007", 10, 10, kRead, 7},
      {"18446744073709551615", 10, UINT64_MAX, kRead, UINT64_MAX},
      {"18446744073709551616", 10, UINT64_MAX, kTooLarge, 0},
      {"0660", 8, 0777, kRead, 0660},
      {"1000", 8, 0777, kTooLarge, 0},
      {"0778", 8, 0777, kNotANumber, 0},
      {"", 10, 100, kNotANumber, 0},
      {"+5", 10, 100, kNotANumber, 0},
      {"-5", 10, 100, kNotANumber, 0},
      {" 5", 10, 100, kNotANumber, 0},
      {"5 ", 10, 100, kNotANumber, 0},
      {"0x10", 10, 100, kNotANumber, 0},
      {"99999999999999999999999x", 10, UINT64_MAX, kNotANumber, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base
                                    << " most " << c.most);
    // The seed value proves that *out stays untouched unless the result is kRead.
    uint64_t got = 12345;
    EXPECT_EQ(c.result, ReadWholeNumber(c.text, c.base, c.most, &got));
    EXPECT_EQ(c.result == kRead ? c.value : 12345u, got);
  }
}

}  // namespace
