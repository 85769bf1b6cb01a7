#include <boost/regex.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "client/mwsp_client.h"

namespace {

constexpr char kLongName[] = "MarbleWick_UserReference";
constexpr char kShortName[] = "_UserReference";
// A tag or an address and port in front of the 24 digits of a reference.
constexpr uint32_t kTaggedLength = 28;
constexpr uint32_t kAddressedLength = 36;

bool isReferenceLength(uint32_t n) {
  return n == kTaggedLength || n == kAddressedLength;
}

// The patterns are plain ASCII, so the C library's character classes serve
// them; the C++ locale traits would bring every facet of the standard
// library into the program and its start-up.
using Pattern = boost::basic_regex<char, boost::c_regex_traits<char>>;

// The pattern that strips the prefix for a name and a reference length.
const Pattern& prefixPattern(bool longName, uint32_t length) {
  static const Pattern kLongTagged(
      "MarbleWick_UserReference=[0-9a-fA-F]{4}([0-9a-fA-F]{24})");
  static const Pattern kLongAddressed(
      "MarbleWick_UserReference=[0-9a-fA-F]{12}([0-9a-fA-F]{24})");
  static const Pattern kShortTagged(
      "_UserReference=[0-9a-fA-F]{4}([0-9a-fA-F]{24})");
  static const Pattern kShortAddressed(
      "_UserReference=[0-9a-fA-F]{12}([0-9a-fA-F]{24})");
  if (longName) {
    return length == kTaggedLength ? kLongTagged : kLongAddressed;
  }
  return length == kTaggedLength ? kShortTagged : kShortAddressed;
}

// The first `count` characters of text read as strtol reads them in base 16
// (leading blanks, a sign, an optional 0x, then hexadecimal digits; 0 when
// nothing is read), printed as "%u" reads the value back.
unsigned hexField(const char* text, size_t count) {
  char field[8] = {};
  std::memcpy(field, text, count < sizeof(field) ? count : sizeof(field) - 1);
  return static_cast<unsigned>(std::strtol(field, nullptr, 16));
}

}  // namespace

bool MwspClient::readUserReference(RequestRecord* request) {
  if (!IsValidRequest(request)) return false;
  MwText value;
  getNamedValue(request->cookies[RequestRecord::kCookieIncoming].Value(),
                MwText(kLongName), value, ';');
  if (!isReferenceLength(value.length())) {
    getNamedValue(request->fields[RequestRecord::kQueryString].Value(),
                  MwText(kShortName), value, '&');
  }
  // The body is searched where it lies: a copy of it would double the
  // memory a large body takes.
  if (!isReferenceLength(value.length()) && request->body.storedLength() > 0) {
    getNamedValue(request->body.storage(), request->body.storedLength(),
                  MwText(kShortName), value, '&');
  }
  if (!isReferenceLength(value.length())) return false;
  std::memcpy(userReference_, value.cStr(), value.length());
  userReference_[value.length()] = '\0';
  return true;
}

bool MwspClient::decodeUserReference(MwText* tagOut, MwText* addressOut,
                                     MwText* portOut) {
  const char* reference = userReference_;
  const size_t length = strnlen(reference, kUserReferenceSize);
  if (length == kTaggedLength) {
    if (tagOut != nullptr) tagOut->assign(reference, 4);
    return true;
  }
  if (length != kAddressedLength) return false;
  if (addressOut != nullptr) {
    addressOut->format("%u.%u.%u.%u", hexField(reference, 2),
                       hexField(reference + 2, 2), hexField(reference + 4, 2),
                       hexField(reference + 6, 2));
  }
  if (portOut != nullptr) portOut->format("%u", hexField(reference + 8, 4));
  return true;
}

namespace {

// The user reference in [text, text + length) that a rewrite would strip:
// the value of the long name when it has one, else that of the short name.
// True when its length is that of a tagged or addressed reference.
bool findUserReference(const char* text, size_t length, char separator,
                       bool* longName, uint32_t* referenceLength) {
  MwText value;
  getNamedValue(text, length, MwText(kLongName), value, separator);
  *longName = value.length() > 0;
  if (!*longName) {
    getNamedValue(text, length, MwText(kShortName), value, separator);
  }
  *referenceLength = value.length();
  return isReferenceLength(value.length());
}

}  // namespace

bool hasUserReference(const char* text, size_t length, char separator) {
  bool longName = false;
  uint32_t referenceLength = 0;
  return findUserReference(text, length, separator, &longName,
                           &referenceLength);
}

void rewriteUserReference(MwText& text, char separator) {
  bool longName = false;
  uint32_t referenceLength = 0;
  if (!findUserReference(text.cStr(), text.length(), separator, &longName,
                         &referenceLength)) {
    return;
  }

  const char* begin = text.storage();
  const char* end = begin + text.length();
  const char* replacement =
      longName ? "MarbleWick_UserReference=\\1" : "_UserReference=\\1";
  std::string result;
  try {
    boost::regex_replace(std::back_inserter(result), begin, end,
                         prefixPattern(longName, referenceLength), replacement,
                         boost::format_sed);
  } catch (const std::exception&) {
    // The patterns cannot fail on any input; should the library still give
    // up (out of memory), the text goes on as it was.
    return;
  }
  text.assign(result.data(), static_cast<uint32_t>(result.size()));
}
