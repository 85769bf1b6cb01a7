#pragma once

#include <cstdarg>
#include <cstdint>

#include "wire/mw_data.h"

// Text buffer: an MwData whose stored bytes end in a zero that the stored
// length counts. Stored length 0 (never assigned, or cleared) and 1 (only the
// terminator) are both the empty text. Characters are single bytes.
class MwText : public MwData {
 public:
  MwText();
  MwText(const MwText& other);
  // Empty for null or "".
  explicit MwText(const char* str);
  MwText& operator=(const MwText& other);

  ~MwText() override;
  // Sets the text length to n characters (growing when needed) and
  // writes the terminator; returns the stored length.
  uint32_t setLength(uint32_t n) override;
  // The number of characters (stored length - 1, or 0).
  uint32_t length() const override;
  // As MwData; a cut keeps the text terminated.
  [[nodiscard]] bool reserve(uint32_t size) override;
  // True when the text begins with those count characters, ignoring
  // ASCII case.
  bool equals(const char* bytes, uint32_t count) const override;
  // Case-insensitive equality (ASCII letters only).
  bool equals(const MwData& other) const override;
  // count 0 clears; otherwise copies and appends the terminator.
  uint32_t assign(const char* bytes, uint32_t count,
                  uint32_t capacityHint = 0) override;
  using MwData::assign;
  // Range copy; dst is terminated only when the range includes the
  // text's terminator, fills dstSize or copies nothing. Returns the
  // characters now in dst.
  uint32_t copyTo(char* dst, uint32_t dstSize, uint32_t offset,
                  uint32_t count) const override;
  // Copies the text with its terminator when it fits; dst is always
  // terminated when dstSize > 0. Returns the characters now in dst.
  uint32_t copyTo(char* dst, uint32_t dstSize) const override;

  // Counted-string range copy into dst + 1; dst[0] holds the low 8
  // bits of the bytes copied. dst needs dstSize + 1 bytes.
  virtual uint32_t copyToCounted(char* dst, uint32_t dstSize, uint32_t offset,
                                 uint32_t count) const;
  // Counted-string copy into dst + 1; dst[0] holds the low 8 bits
  // of bytes copied - 1. dst needs dstSize + 1 bytes.
  virtual uint32_t copyToCounted(char* dst, uint32_t dstSize) const;
  // Replaces [pos, pos + count) by other's characters.
  virtual void replaceText(uint32_t pos, uint32_t count, const MwText& other);
  // Replaces every non-overlapping match of pattern, left to right.
  virtual void replaceAll(const MwText& pattern, const MwText& replacement,
                          bool caseSensitive);
  // Case-sensitive replaceAll; inserted text is never searched.
  virtual void replaceAllExact(const MwText& pattern,
                               const MwText& replacement);
  // Replaces the n-th match (counted from 1) only.
  virtual void replaceNth(const MwText& pattern, const MwText& replacement,
                          uint32_t n, bool caseSensitive);
  // Case-sensitive: the text is exactly str[0, count). Otherwise as
  // equals(str, count).
  virtual bool equals(const char* str, uint32_t count,
                      bool caseSensitive) const;
  // Case-sensitive: exact bytes. Otherwise as equals(other).
  virtual bool equals(const MwText& other, bool caseSensitive) const;
  // Compares the first min(count, length()) characters.
  virtual bool startsWith(const char* str, uint32_t count,
                          bool caseSensitive) const;

  using MwData::copyTo;
  using MwData::equals;

  // The characters, or "" when the text is empty. Never null.
  const char* cStr() const;
  // The text read as "%u"; 0 when no number can be read.
  uint32_t toUnsigned() const;
  // assign(other), then the last stored byte becomes the terminator.
  void assignText(const MwData& other);
  // Null or "" clears.
  void assign(const char* str);
  void append(const char* str);
  void append(const MwText& other);
  // A zero byte appends nothing.
  void append(char c);
  int compareNoCase(const char* str, uint32_t count) const;
  int compareNoCase(const char* str) const;
  bool equalsNoCase(const char* str) const;
  // Removes the run of spaces (0x20 only) at the end when trailing, else at
  // the start.
  void trimSpaces(bool trailing);
  // Folds every character with FoldUpper().
  void toUpper();
  // target gets the first count characters, without terminator.
  void left(MwData& target, uint32_t count) const;
  // Appends at most 1024 formatted characters.
  void appendFormatV(const char* fmt, va_list args);
  void formatV(const char* fmt, va_list args);
  // Null or "" clears. Returns *this, so callers can format and take cStr()
  // in one expression.
  MwText& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The formatting limit of appendFormatV and everything built on it.
inline constexpr uint32_t kMwFormatLimit = 1024;

// Upper-case folding of the buffers: 'a'..'z' and 0xE0..0xFF map to the byte
// 0x20 lower; every other byte maps to itself.
unsigned char FoldUpper(unsigned char c);

// First position of needle in haystack under ASCII case folding; null when
// either is null or needle is longer. An empty needle is found at the start.
const char* findNoCase(const char* haystack, const char* needle);

// The value of `name` in a list of name=value items separated by `separator`
// (a cookie header with ';', a query string with '&'). The name is searched
// anywhere, case-sensitively, and must be followed (after spaces) by '='; the
// value runs to the next separator, CR or LF. out is cleared first and stays
// empty when nothing is found. Returns out.
MwText& getNamedValue(const MwText& text, const MwText& name, MwText& out,
                      char separator);
// The same over `length` bytes that need no terminator (a request body): the
// items end at the first zero byte or after `length` bytes, whichever comes
// first, and nothing past them is read.
MwText& getNamedValue(const char* text, size_t length, const MwText& name,
                      MwText& out, char separator);
