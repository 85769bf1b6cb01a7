#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Finds the value of a name in a list of name=value items (a cookie header,
// a query string, a form body) that may arrive in pieces: the first
// occurrence of the name (anywhere, not anchored to an item) followed by
// optional spaces and "=" gives the characters up to the next separator,
// CR, LF or the end of the text; an occurrence without "=" moves the search
// to the next separator. A zero byte ends the text. The outcome does not
// depend on where the pieces are cut. getNamedValue is the one-piece use.
class NamedValueScan {
 public:
  // REQUIRES: name is not empty and holds no zero byte. Only the first
  // keepLimit characters of the value are kept.
  NamedValueScan(std::string_view name, char separator,
                 size_t keepLimit = SIZE_MAX);
  NamedValueScan(const NamedValueScan&) = delete;
  NamedValueScan& operator=(const NamedValueScan&) = delete;

  // Takes the next piece of the text. False once the outcome is settled
  // (the value is complete, or the text has ended): later pieces change
  // nothing.
  bool feed(const char* bytes, size_t count);
  // Ends the text.
  void finish();

  // The length of the value found; 0 when there is none or it is empty.
  uint64_t valueLength() const { return length_; }
  // Its first keepLimit characters.
  const std::string& value() const { return value_; }

 private:
  enum class State { kSearch, kAfterName, kSkip, kValue, kDone };

  std::string name_;
  // failure_[i]: the length of the longest proper prefix of the name that
  // also ends its first i + 1 characters, where a broken match resumes.
  std::vector<uint32_t> failure_;
  char separator_;
  size_t keepLimit_;
  State state_ = State::kSearch;
  uint32_t matched_ = 0;  // characters of the name matched so far
  uint64_t length_ = 0;
  std::string value_;
};
