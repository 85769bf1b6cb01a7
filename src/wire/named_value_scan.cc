#include "wire/named_value_scan.h"

#include <cstring>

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
          p = static_cast<const char*>(std::memchr(p, name_[0], end - p));
          if (p == nullptr) {
            p = end;
            break;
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
