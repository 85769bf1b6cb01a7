#include "wire/number_text.h"

namespace {

// The value of c as a digit of base (10 or 16), or -1.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

LenientNumber ReadLenientNumber(const char* text, NumberOverflow overflow,
                                int base) {
  LenientNumber result;
  const char* p = text;
  while (IsWhiteSpace(*p, WhiteSpace::kC)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // "0x" without a hexadecimal digit after it is the number 0 followed by
  // an "x", as strtol() reads it.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      DigitValue(p[2], 16) >= 0) {
    p += 2;
  }
  if (DigitValue(*p, base) < 0) return result;

  // The magnitude is held at 2^32 once it passes UINT32_MAX, which every
  // variant can tell from a larger one; its low 32 bits run on.
  constexpr uint64_t kBeyond = uint64_t{UINT32_MAX} + 1;
  uint64_t magnitude = 0;
  uint32_t low = 0;
  for (int digit; (digit = DigitValue(*p, base)) >= 0; ++p) {
    low = low * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    magnitude =
        magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (magnitude > kBeyond) magnitude = kBeyond;
  }
  result.end = p;

  switch (overflow) {
    case NumberOverflow::kCap:
      if (magnitude > UINT32_MAX) {
        result.value = UINT32_MAX;
        break;
      }
      [[fallthrough]];
    case NumberOverflow::kWrap:
      result.value = negative ? 0u - low : low;
      break;
    case NumberOverflow::kRefuse: {
      // A negative value may reach one further than a positive one.
      const uint64_t most = negative ? uint64_t{INT32_MAX} + 1 : INT32_MAX;
      if (magnitude > most) {
        result.fits = false;
      } else {
        const int64_t signedMagnitude = static_cast<int64_t>(magnitude);
        result.value = negative ? -signedMagnitude : signedMagnitude;
      }
      break;
    }
  }
  return result;
}

WholeNumber ReadWholeNumber(std::string_view text, int base, uint64_t most,
                            uint64_t* out) {
  if (text.empty()) return WholeNumber::kNotANumber;
  const uint64_t radix = static_cast<uint64_t>(base);
  uint64_t value = 0;
  bool tooLarge = false;
  for (char c : text) {
    if (c < '0' || c >= '0' + base) return WholeNumber::kNotANumber;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (tooLarge || digit > most || value > (most - digit) / radix) {
      tooLarge = true;
    } else {
      value = value * radix + digit;
    }
  }
  if (tooLarge) return WholeNumber::kTooLarge;
  *out = value;
  return WholeNumber::kRead;
}
