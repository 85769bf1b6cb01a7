/*
 * Implements a zero-terminated text buffer on top of MwData, plus byte helpers for case folding,
 * case-insensitive search and name=value lookup. Most mutators hand the byte work to MwData
 * (assign, replace, reserve, copyTo). Afterwards they restore the rule that the last stored byte
 * is a zero counted by the stored length. Two case rules run side by side. FoldUpper, used by
 * toUpper and so by case-insensitive replaceAll and by startsWith, also folds 0xE0..0xFF.
 * CompareAsciiNoCase and findNoCase fold only 'A'..'Z'. The replace loops re-derive their search
 * position from storage_ or from a fixed copy after each replace, rather than holding a pointer
 * across it.
 */
#include "wire/mw_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "wire/named_value_scan.h"
#include "wire/number_text.h"

namespace {

// Lower-cases only 'A'..'Z' by adding 0x20; every other byte, 0xC0..0xDE included, comes back
// unchanged, so comparisons built on it do not depend on the locale.
unsigned char FoldLowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

// Case-insensitive comparison of at most n characters, stopping at the
// first zero; only ASCII letters fold, whatever the locale.
int CompareAsciiNoCase(const char* a, const char* b, size_t n) {
  // Unsigned views rank bytes from 0x80 up above ASCII. A zero in a ends the loop only after the
  // difference check, so when b runs on, the non-zero difference is returned: "ab" against "abc"
  // with n 3 returns 0 - 'c', a negative value.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    int d = FoldLowerAscii(p[i]) - FoldLowerAscii(q[i]);
    if (d != 0 || p[i] == 0) return d;
  }
  return 0;
}

// The length of a zero-terminated string, or false when it does not fit a
// stored length together with its terminator.
bool TextLength(const char* str, uint32_t* out) {
  size_t n = std::strlen(str);
  // A length of UINT32_MAX would make count + 1 wrap to 0 in assign, so it is refused here.
  if (n >= UINT32_MAX) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

unsigned char FoldUpper(unsigned char c) {
  // E.g. 0xE9 becomes 0xC9 and 0xF7 becomes 0xD7, while 0xC0..0xDF stay as they are.
  if ((c >= 'a' && c <= 'z') || c >= 0xE0) {
    return static_cast<unsigned char>(c - 0x20);
  }
  return c;
}

const char* findNoCase(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  // Brute force: every start from 0 to haystackLength - needleLength gets an n-byte ASCII-folded
  // compare. The length check first keeps that subtraction from wrapping. An empty needle compares
  // zero bytes and so matches at offset 0.
  size_t haystackLength = std::strlen(haystack);
  size_t needleLength = std::strlen(needle);
  if (needleLength > haystackLength) return nullptr;
  for (size_t p = 0; p <= haystackLength - needleLength; ++p) {
    if (CompareAsciiNoCase(haystack + p, needle, needleLength) == 0) {
      return haystack + p;
    }
  }
  return nullptr;
}

MwText& getNamedValue(const char* text, size_t length, const MwText& name,
                      MwText& out, char separator) {
  // Clearing first means every early return below yields an empty out, so a stale value never
  // survives a lookup.
  out.clear();
  if (text == nullptr || length == 0) return out;
  // An empty name, or one whose characters start with a zero byte, would
  // match at every position, and at a separator the search would not move on.
  const std::string_view key(name.cStr());
  if (key.empty()) return out;
  // The scanner is fed the whole range in one call and then finished. out is written only when the
  // scanner's value is non-empty, so an empty value and no match both leave it cleared.
  NamedValueScan scan(key, separator);
  (void)scan.feed(text, length);  // the whole text: nothing follows
  scan.finish();
  if (!scan.value().empty()) {
    out.assign(scan.value().data(), static_cast<uint32_t>(scan.value().size()));
  }
  return out;
}

MwText& getNamedValue(const MwText& text, const MwText& name, MwText& out,
                      char separator) {
  // cStr() is never null, so an empty text reaches the early return through its length of 0.
  return getNamedValue(text.cStr(), text.length(), name, out, separator);
}

MwText::MwText() = default;

// The base is default-constructed and then filled by assign(other). A text holding only its
// terminator therefore copies to stored length 1, not 0.
MwText::MwText(const MwText& other) : MwData() { assign(other); }

MwText::MwText(const char* str) : MwData() { assign(str); }

MwText& MwText::operator=(const MwText& other) {
  MwData::operator=(other);
  return *this;
}

MwText::~MwText() { release(); }

uint32_t MwText::setLength(uint32_t n) {
  // n + 1 must not wrap to 0, which would release the storage.
  if (n == UINT32_MAX) return storedLength_;
  // Growth asks for n + 1 bytes so the terminator fits; on failure the old stored length is
  // returned and nothing changes. E.g. "abc" (capacity 4) with n 10 reserves 11, sets stored
  // length 11 and writes storage_[10]; bytes 3..9 are not set here.
  if (n >= capacity_ && !reserve(n + 1)) return storedLength_;
  // Shrinking needs no allocation: "abc" to n 2 sets stored length 3 and makes storage_[2] the new
  // terminator.
  if (n + 1 <= capacity_) {
    storedLength_ = n + 1;
    storage_[n] = '\0';
  }
  return storedLength_;
}

uint32_t MwText::length() const {
  return storedLength_ == 0 ? 0 : storedLength_ - 1;
}

bool MwText::reserve(uint32_t size) {
  // MwData::reserve can keep fewer stored bytes than before. When it does, the last byte kept
  // becomes the terminator, so 100 characters reserved to 40 leave 39 characters and a zero.
  uint32_t before = storedLength_;
  if (!MwData::reserve(size)) return false;
  if (storedLength_ < before && storedLength_ > 0) {
    storage_[storedLength_ - 1] = '\0';
  }
  return true;
}

bool MwText::equals(const char* bytes, uint32_t count) const {
  // compareNoCase looks at only count bytes, so this is a prefix test: "ABCdef" equals ("abc", 3).
  return compareNoCase(bytes, count) == 0;
}

bool MwText::equals(const MwData& other) const {
  // Stored lengths 0 and 1 are both the empty text here, so an unassigned text equals a buffer
  // that holds only a zero, and the reverse.
  if (length() == 0) {
    return other.storedLength() == 0 || other.storage()[0] == '\0';
  }
  // Equal stored lengths are required first. The compare then covers the terminator as well, so
  // "abc" against the bytes "ABCD" differs at the fourth byte, zero against 'd'.
  if (other.storedLength() != storedLength_) return false;
  // Bounded by the stored length, so an unterminated byte buffer is never
  // read past its end.
  return CompareAsciiNoCase(storage_, other.storage(), storedLength_) == 0;
}

uint32_t MwText::assign(const char* bytes, uint32_t count,
                        uint32_t capacityHint) {
  // Count 0 goes through clear() rather than storing a lone terminator.
  if (count == 0) {
    clear();
    return 0;
  }
  // The terminator needs count + 1 bytes; a count that leaves no room for it
  // cannot be stored.
  if (count == UINT32_MAX) return storedLength_;
  // The hint is raised to count + 1 so the terminator has room: ("abc", 3, 50) keeps 50, stores
  // "abc" and then the zero at index 3, and returns 4. If MwData::assign stores fewer bytes than
  // count, the branch below turns the last of them into the terminator. So 20 bytes into a 16-byte
  // buffer that cannot grow leave 15 characters.
  MwData::assign(bytes, count, std::max(capacityHint, count + 1));
  if (storedLength_ != 0) {
    if (storedLength_ < capacity_) {
      storage_[storedLength_++] = '\0';
    } else {
      // Bytes moved in place can fill the whole storage; the last one gives
      // way to the terminator.
      storage_[storedLength_ - 1] = '\0';
    }
  }
  return storedLength_;
}

uint32_t MwText::copyTo(char* dst, uint32_t dstSize, uint32_t offset,
                        uint32_t count) const {
  if (dst == nullptr || dstSize == 0) return 0;
  // n counts the bytes copied from offset. For "hello" (stored 6): offset 1, count 3 copies "ell"
  // with no zero and returns 3. Offset 3, count 100 copies "lo\0", and 3 + 3 reaches 6, so 2 is
  // returned. dstSize 3 at offset 1 fills dst, and its last byte is overwritten, giving "el" and
  // 2.
  uint32_t n = MwData::copyTo(dst, dstSize, offset, count);
  if (n == 0) {
    dst[0] = '\0';
    return 0;
  }
  if (n == dstSize) {
    dst[n - 1] = '\0';
    return n - 1;
  }
  // Only a range that reached the end brought the terminator along.
  bool reachedEnd = std::min(offset, storedLength_) + n == storedLength_;
  return reachedEnd ? n - 1 : n;
}

uint32_t MwText::copyTo(char* dst, uint32_t dstSize) const {
  if (dst == nullptr || dstSize == 0) return 0;
  // The stored bytes, terminator included, are copied when they fit: "hello" into 9 copies 6 and
  // returns 5. When n equals dstSize the copy may be cut, so the last byte is forced to zero:
  // "hello" into 4 gives "hel" and 3.
  uint32_t n = MwData::copyTo(dst, dstSize);
  if (n == 0) {
    dst[0] = '\0';
    return 0;
  }
  if (n == dstSize) dst[n - 1] = '\0';
  return n - 1;
}

uint32_t MwText::copyToCounted(char* dst, uint32_t dstSize, uint32_t offset,
                               uint32_t count) const {
  if (dst == nullptr) return 0;
  // This range form stores n, the bytes copied, in dst[0]. The whole-text form below stores n - 1,
  // because its copy includes the terminator when it fits. Only the low 8 bits fit in dst[0].
  uint32_t n = MwData::copyTo(dst + 1, dstSize, offset, count);
  dst[0] = static_cast<char>(n & 0xFF);
  return n;
}

uint32_t MwText::copyToCounted(char* dst, uint32_t dstSize) const {
  if (dst == nullptr) return 0;
  uint32_t n = MwData::copyTo(dst + 1, dstSize);
  // "hi" into 10 copies 3 bytes and stores 2. Into 2 the terminator is left out, so n is 2 and
  // dst[0] is 1.
  dst[0] = static_cast<char>(n == 0 ? 0 : (n - 1) & 0xFF);
  return n;
}

void MwText::replaceText(uint32_t pos, uint32_t count, const MwText& other) {
  // An empty text has no terminator to keep in place, so it takes other whole. Otherwise only
  // other's characters are spliced in, and this text's terminator stays.
  if (length() == 0) {
    assignText(other);
    return;
  }
  replace(pos, count, other.storage(), other.length());
}

void MwText::replaceAll(const MwText& pattern, const MwText& replacement,
                        bool caseSensitive) {
  if (pattern.length() == 0 || length() == 0) return;
  if (caseSensitive) {
    replaceAllExact(pattern, replacement);
    return;
  }
  // Matches are found in upper-cased copies that never change, so inserted text is never searched;
  // growth maps an offset in the copy to the live text. E.g. "aa" with pattern "A" and replacement
  // "aA": the copy "AA" matches at 0, the text becomes "aAa" and growth is 1. The match at 1 then
  // lands at 2, giving "aAaA".
  MwText upperPattern(pattern);
  MwText upperText(*this);
  upperPattern.toUpper();
  upperText.toUpper();
  // The lengths were non-zero above, so an empty copy here means the copy was not made, and the
  // text is left unchanged.
  if (upperPattern.length() == 0 || upperText.length() == 0) return;
  // The replacement may be this text itself; keep what it held at the start.
  MwText holder;
  const MwText* with = &replacement;
  if (with == this) {
    holder = replacement;
    // If the held copy does not have the replacement's full length, nothing is replaced.
    if (holder.length() != replacement.length()) return;
    with = &holder;
  }
  const char* needle = upperPattern.cStr();
  uint32_t patternLength = upperPattern.length();
  uint32_t withLength = with->length();
  const char* copy = upperText.cStr();
  int64_t growth = 0;
  const char* match = std::strstr(copy, needle);
  while (match != nullptr) {
    int64_t at = (match - copy) + growth;
    // Cutting at most what remains keeps the terminator out of the cut.
    uint32_t cut =
        std::min<uint32_t>(patternLength, length() - static_cast<uint32_t>(at));
    replace(static_cast<uint32_t>(at), cut, with->storage(), withLength);
    // A replacement that empties the text ends the loop, as "abab" with "AB" and "" does.
    if (length() == 0) return;
    growth += static_cast<int64_t>(withLength) - cut;
    // The next search starts past the match in the copy, so matches never overlap: "aaa" with "aa"
    // is replaced once, giving "ba".
    uint32_t next = static_cast<uint32_t>(match - copy) + patternLength;
    if (next > upperText.length()) return;
    match = std::strstr(copy + next, needle);
  }
}

void MwText::replaceAllExact(const MwText& pattern, const MwText& replacement) {
  if (pattern.length() == 0 || length() == 0) return;
  // When either argument is this text, both are copied before any byte changes and the call
  // repeats on the copies; a copy of the wrong length stops it.
  if (&pattern == this || &replacement == this) {
    MwText patternCopy(pattern);
    MwText replacementCopy(replacement);
    if (patternCopy.length() != pattern.length() ||
        replacementCopy.length() != replacement.length()) {
      return;
    }
    replaceAllExact(patternCopy, replacementCopy);
    return;
  }
  uint32_t patternLength = pattern.length();
  uint32_t withLength = replacement.length();
  const char* match = std::strstr(cStr(), pattern.cStr());
  while (match != nullptr) {
    // The offset is measured against storage_, and the next search restarts from storage_ + next
    // instead of keeping match across the replace.
    uint32_t at = static_cast<uint32_t>(match - storage_);
    // A pattern with a zero inside matches only up to that zero; never cut
    // away the terminator.
    uint32_t cut = std::min(patternLength, length() - at);
    replace(at, cut, replacement.storage(), withLength);
    if (length() == 0) return;
    // Skipping withLength bytes past the match keeps inserted text out of the search. "aa" with
    // "a" to "aa" gives "aaaa" and ends when next reaches the end.
    uint32_t next = at + withLength;
    if (next > length()) return;
    match = std::strstr(storage_ + next, pattern.cStr());
  }
}

void MwText::replaceNth(const MwText& pattern, const MwText& replacement,
                        uint32_t n, bool caseSensitive) {
  if (n == 0 || pattern.length() == 0 || length() == 0) return;
  const char* text = cStr();
  const char* needle = pattern.cStr();
  uint32_t patternLength = pattern.length();
  uint32_t offset = 0;
  // offset jumps past each match, so matches are counted without overlap: in "aaaa" with "aa" the
  // second match is at 2, giving "aaX". text and needle are only read before the single replace,
  // after which the method returns.
  for (uint32_t found = 1;; ++found) {
    const char* match = caseSensitive ? std::strstr(text + offset, needle)
                                      : findNoCase(text + offset, needle);
    if (match == nullptr) return;
    uint32_t at = static_cast<uint32_t>(match - text);
    if (found == n) {
      uint32_t cut = std::min(patternLength, length() - at);
      // replace() copies a source that lies in this text's own storage.
      replace(at, cut, replacement.storage(), replacement.length());
      return;
    }
    offset = at + patternLength;
    if (offset > length()) return;
  }
}

bool MwText::equals(const char* str, uint32_t count, bool caseSensitive) const {
  if (!caseSensitive) return equals(str, count);
  // MwData::equals is asked for zero bytes, which the tests show holds only for a text with no
  // stored bytes.
  if (count == 0) return MwData::equals(str, 0);
  // No text holds UINT32_MAX characters, and count + 1 would wrap to 0.
  if (count == UINT32_MAX) return false;
  // count + 1 bytes include str[count], which must be the zero that matches this text's
  // terminator. So ("abcd", 3) differs from "abc".
  return MwData::equals(str, count + 1);
}

bool MwText::equals(const MwText& other, bool caseSensitive) const {
  if (caseSensitive) return MwData::equals(static_cast<const MwData&>(other));
  return equals(static_cast<const MwData&>(other));
}

bool MwText::startsWith(const char* str, uint32_t count,
                        bool caseSensitive) const {
  // An empty text starts only with an empty prefix.
  if (length() == 0) return count == 0;
  if (count == 0 || str == nullptr) return false;
  // Only min(count, length()) bytes are compared, so a text shorter than str that matches str's
  // start passes too: "abc" starts with ("abcdef", 6).
  uint32_t n = std::min(count, length());
  const unsigned char* a = reinterpret_cast<const unsigned char*>(storage_);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(str);
  for (uint32_t i = 0; i < n; ++i) {
    // Without case both sides go through FoldUpper, so 0xE9 and 0xC9 are equal here, although
    // equalsNoCase tells them apart.
    unsigned char x = caseSensitive ? a[i] : FoldUpper(a[i]);
    unsigned char y = caseSensitive ? b[i] : FoldUpper(b[i]);
    if (x != y) return false;
  }
  return true;
}

// Callers can hand the result to C string functions without a null check; an empty text yields a
// literal, not storage_.
const char* MwText::cStr() const { return length() == 0 ? "" : storage_; }

uint32_t MwText::toUnsigned() const {
  // The value read is cast to 32 bits; the tests expect "4294967296" to give 0 and "-1" to give
  // 4294967295.
  return static_cast<uint32_t>(
      ReadLenientNumber(cStr(), NumberOverflow::kWrap).value);
}

void MwText::assignText(const MwData& other) {
  // The last stored byte is overwritten with zero, so three bytes "abc" with no terminator become
  // "ab". With nothing stored but storage present, the first byte is zeroed so the buffer reads as
  // empty.
  assign(other);
  if (storedLength_ > 0) {
    storage_[storedLength_ - 1] = '\0';
  } else if (capacity_ > 0) {
    storage_[0] = '\0';
  }
}

void MwText::assign(const char* str) {
  if (str == nullptr || *str == '\0') {
    clear();
    return;
  }
  uint32_t n = 0;
  // A string too long to count leaves the text as it was.
  if (!TextLength(str, &n)) return;
  assign(str, n, 0);
}

void MwText::append(const char* str) {
  uint32_t n = 0;
  if (str == nullptr || *str == '\0' || !TextLength(str, &n)) return;
  if (length() == 0) {
    assign(str, n, 0);
    return;
  }
  // The old terminator at storedLength_ - 1 is replaced by str's n characters plus its zero, n + 1
  // bytes. "abc" (stored 4) plus "def" ends at stored 7.
  replace(storedLength_ - 1, 1, str, n + 1);
}

void MwText::append(const MwText& other) {
  if (other.length() == 0) return;
  if (length() == 0) {
    assign(other);
    return;
  }
  // other's stored bytes, its terminator included, take the place of this text's terminator.
  replace(storedLength_ - 1, 1, other);
}

void MwText::append(char c) {
  if (c == '\0') return;
  if (length() == 0) {
    assign(&c, 1, 0);
    return;
  }
  // c goes in at the terminator's position and nothing is removed, so the zero moves one place on.
  replaceWithChar(storedLength_ - 1, 0, c);
}

int MwText::compareNoCase(const char* str, uint32_t count) const {
  // A null str ranks below a text that has storage and equals one that has none.
  if (str == nullptr) return storage_ != nullptr ? -1 : 0;
  if (length() == 0) return count > 0 ? -1 : 0;
  if (count == 0) return 1;
  // Only the first count characters decide: "abc" and "ABD" are equal for count 2.
  return CompareAsciiNoCase(cStr(), str, count);
}

int MwText::compareNoCase(const char* str) const {
  // SIZE_MAX leaves the terminators to end the compare. So "Hello" against "hello!" is negative,
  // and a null str compares as "".
  return CompareAsciiNoCase(cStr(), str != nullptr ? str : "", SIZE_MAX);
}

bool MwText::equalsNoCase(const char* str) const {
  return compareNoCase(str) == 0;
}

void MwText::trimSpaces(bool trailing) {
  // Only 0x20 bytes are counted, from the end or from the start; a tab ends the run.
  uint32_t n = length();
  uint32_t spaces = 0;
  if (trailing) {
    while (spaces < n && storage_[n - 1 - spaces] == ' ') ++spaces;
  } else {
    while (spaces < n && storage_[spaces] == ' ') ++spaces;
  }
  // When every character is a space, n - spaces is 0, and assign turns that into a clear with
  // stored length 0.
  if (spaces == 0) return;
  // Both reassignments move bytes inside the storage, which never grows.
  assign(trailing ? storage_ : storage_ + spaces, n - spaces, 0);
}

void MwText::toUpper() {
  uint32_t n = length();
  for (uint32_t i = 0; i < n; ++i) {
    storage_[i] =
        static_cast<char>(FoldUpper(static_cast<unsigned char>(storage_[i])));
  }
}

void MwText::left(MwData& target, uint32_t count) const {
  // Clamping to length() keeps the terminator out of the range. target gets the characters without
  // a zero, unlike mid run to the end.
  mid(target, 0, std::min(count, length()));
}

void MwText::appendFormatV(const char* fmt, va_list args) {
  if (fmt == nullptr || *fmt == '\0') return;
  // kMwFormatLimit + 1 bytes hold at most 1024 characters and a zero; vsnprintf cuts longer
  // output. A negative return means an output error, and then nothing is appended.
  char scratch[kMwFormatLimit + 1];
  int n = std::vsnprintf(scratch, sizeof scratch, fmt, args);
  if (n < 0) return;
  scratch[kMwFormatLimit] = '\0';
  // append reads up to the first zero, so a %c of '\0' ends the appended text there.
  append(scratch);
}

void MwText::formatV(const char* fmt, va_list args) {
  clear();
  // Clearing first makes formatV replace the text rather than add to it.
  appendFormatV(fmt, args);
}

MwText& MwText::format(const char* fmt, ...) {
  // Null or "" clears before va_start, so the argument list is never touched.
  if (fmt == nullptr || *fmt == '\0') {
    clear();
    return *this;
  }
  va_list args;
  va_start(args, fmt);
  formatV(fmt, args);
  va_end(args);
  return *this;
}
