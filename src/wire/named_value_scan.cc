#include "wire/named_value_scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first place in [p, end) where first is followed by second, or where
// first is the last byte (a pair that the next piece may complete); end
// when there is none. Every match of a name begins with such a pair, and a
// body of arbitrary bytes holds a lone first character every 256 bytes, so
// the pair passes over far more than the first character alone.
const char* FindPair(const char* p, const char* end, char first, char second) {
#if defined(__SSE2__)
  const __m128i wantFirst = _mm_set1_epi8(first);
  const __m128i wantSecond = _mm_set1_epi8(second);
  // Sixteen places at a time, while their seventeen bytes are there.
  while (end - p > 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const int hits = _mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(here, wantFirst), _mm_cmpeq_epi8(next, wantSecond)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, first, end - p));
    if (p == nullptr) return end;
    if (p + 1 == end || p[1] == second) return p;
    ++p;
  }
  return end;
}

}  // namespace

NamedValueScan::NamedValueScan(std::string_view name, char separator,
                               size_t keepLimit)
    : name_(name),
      failure_(name.size(), 0),
      separator_(separator),
      keepLimit_(keepLimit) {
  uint32_t k = 0;
  for (size_t i = 1; i < name_.size(); ++i) {
    while (k > 0 && name_[i] != name_[k]) k = failure_[k - 1];
    if (name_[i] == name_[k]) ++k;
    failure_[i] = k;
  }
}

void NamedValueScan::finish() { state_ = State::kDone; }

bool NamedValueScan::feed(const char* bytes, size_t count) {
  if (state_ == State::kDone || name_.empty()) return false;
  if (count == 0) return true;
  const char* zero = static_cast<const char*>(std::memchr(bytes, '\0', count));
  const char* const end = zero != nullptr ? zero : bytes + count;
  const char* p = bytes;
  while (p < end && state_ != State::kDone) {
    switch (state_) {
      case State::kSearch: {
        if (matched_ == 0) {
          // No match can begin before the name's first two characters.
          if (name_.size() >= 2) {
            p = FindPair(p, end, name_[0], name_[1]);
            if (p == end) break;
          } else {
            p = static_cast<const char*>(std::memchr(p, name_[0], end - p));
            if (p == nullptr) {
              p = end;
              break;
            }
          }
        }
        const char c = *p++;
        while (matched_ > 0 && c != name_[matched_]) {
          matched_ = failure_[matched_ - 1];
        }
        if (c == name_[matched_]) ++matched_;
        if (matched_ == name_.size()) {
          matched_ = 0;
          state_ = State::kAfterName;
        }
        break;
      }
      case State::kAfterName:
        if (*p == ' ') {
          ++p;
        } else if (*p == '=') {
          ++p;
          state_ = State::kValue;
        } else {
          // The search goes on from the next separator, this character
          // included.
          state_ = State::kSkip;
        }
        break;
      case State::kSkip: {
        const char* at =
            static_cast<const char*>(std::memchr(p, separator_, end - p));
        if (at == nullptr) {
          p = end;
        } else {
          p = at;
          state_ = State::kSearch;
        }
        break;
      }
      case State::kValue: {
        const char* stop = p;
        while (stop < end && *stop != separator_ && *stop != '\r' &&
               *stop != '\n') {
          ++stop;
        }
        const size_t run = static_cast<size_t>(stop - p);
        const size_t room = keepLimit_ - value_.size();
        value_.append(p, run < room ? run : room);
        length_ += run;
        p = stop;
        if (stop < end) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  if (zero != nullptr) state_ = State::kDone;
  return state_ != State::kDone;
}
