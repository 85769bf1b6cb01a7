#pragma once

#include <cstdint>
#include <string_view>

// Which characters count as white space.
enum class WhiteSpace {
  kBlank,  // space and tab
  kC,      // as isspace() in the "C" locale: also \n, \v, \f and \r
};

constexpr bool IsWhiteSpace(char c, WhiteSpace set) {
  if (c == ' ' || c == '\t') return true;
  return set == WhiteSpace::kC &&
         (c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

// What a lenient reading makes of a number beyond 32 bits.
enum class NumberOverflow {
  // Unsigned, modulo 2^32; a minus negates modulo 2^32 (as "%u" and the low
  // bits of atoi read).
  kWrap,
  // Unsigned; a magnitude beyond UINT32_MAX reads as UINT32_MAX whatever
  // the sign, a smaller one as kWrap reads it.
  kCap,
  // Signed; a value outside [INT32_MIN, INT32_MAX] is not read.
  kRefuse,
};

struct LenientNumber {
  // Just past the last digit; null when no digit follows the white space
  // and the sign.
  const char* end = nullptr;
  // 0 when no digit was read or the value did not fit; otherwise within
  // [0, UINT32_MAX] for kWrap and kCap, within the int32_t range for
  // kRefuse.
  int64_t value = 0;
  // False only for kRefuse and a value outside the int32_t range.
  bool fits = true;
};

// Reads the number at the start of `text` (zero-terminated) as the C
// library's lenient readers do: white space (WhiteSpace::kC), an optional
// sign, in base 16 an optional "0x" or "0X" that a hexadecimal digit
// follows, then the digits (base 10 or 16) up to the first other character.
// Any number of digits can be read; nothing overflows.
LenientNumber ReadLenientNumber(const char* text, NumberOverflow overflow,
                                int base = 10);

// How a strict reading of a whole text as one number ended.
enum class WholeNumber {
  kRead,
  kTooLarge,    // only digits, but more than `most`
  kNotANumber,  // empty, or a character that is not a digit of the base
};

// Reads `text` that must be nothing but digits of `base` (2 to 10): no white
// space, no sign. *out is set only when the result is kRead.
WholeNumber ReadWholeNumber(std::string_view text, int base, uint64_t most,
                            uint64_t* out);
