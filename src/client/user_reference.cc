#include "client/user_reference.h"

#include <boost/regex.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "client/mwsp_client.h"
#include "wire/named_value_scan.h"
#include "wire/number_text.h"

namespace {

constexpr char kLongName[] = "MarbleWick_UserReference";
constexpr char kShortName[] = "_UserReference";
// A tag or an address and port in front of the 24 digits of a reference.
constexpr uint32_t kTaggedLength = 28;
constexpr uint32_t kAddressedLength = 36;

static_assert(RequestRecord::BodyReference::kKept == kAddressedLength);

bool isReferenceLength(uint64_t n) {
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
// (0 when nothing is read), printed as "%u" reads the value back.
unsigned hexField(const char* text, size_t count) {
  char field[8] = {};
  std::memcpy(field, text, count < sizeof(field) ? count : sizeof(field) - 1);
  return static_cast<unsigned>(
      ReadLenientNumber(field, NumberOverflow::kWrap, 16).value);
}

}  // namespace

BodyReferenceSearch::BodyReferenceSearch()
    : scan_(kShortName, '&', RequestRecord::BodyReference::kKept) {}

bool BodyReferenceSearch::feed(const char* bytes, size_t count) {
  return scan_.feed(bytes, count);
}

void BodyReferenceSearch::finish(RequestRecord* request) {
  scan_.finish();
  RequestRecord::BodyReference& found = request->bodyReference;
  found.searched = true;
  found.length = scan_.valueLength();
  found.kept = static_cast<uint32_t>(scan_.value().size());
  std::memcpy(found.value, scan_.value().data(), found.kept);
}

bool MwspClient::readUserReference(RequestRecord* request) {
  if (!IsValidRequest(request)) return false;
  MwText value;
  getNamedValue(request->cookies[RequestRecord::kCookieIncoming].Value(),
                MwText(kLongName), value, ';');
  if (!isReferenceLength(value.length())) {
    getNamedValue(request->fields[RequestRecord::kQueryString].Value(),
                  MwText(kShortName), value, '&');
  }
  // The body is searched where it lies, in memory or in its spool (a copy
  // would double the memory a large body takes), unless the capture
  // searched it already.
  if (!isReferenceLength(value.length()) && request->BodyLength() > 0) {
    RequestRecord::BodyReference& found = request->bodyReference;
    if (!found.searched) {
      BodyReferenceSearch search;
      if (!request->ReadBody([&search](const char* bytes, uint32_t count) {
            return search.feed(bytes, count);
          })) {
        return false;
      }
      search.finish(request);
    }
    value.clear();
    if (isReferenceLength(found.length)) value.assign(found.value, found.kept);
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

// The user reference in [text, text + length) that a rewrite would strip.
// True when its length is that of a tagged or addressed reference.
bool findUserReference(const char* text, size_t length, char separator,
                       bool* longName, uint32_t* referenceLength) {
  ReferenceFormScan scan(separator);
  scan.feed(text, length);
  const ReferenceForm form = scan.finish();
  *longName = form.longName;
  *referenceLength = static_cast<uint32_t>(form.length);
  return form.rewrites();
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
  PrefixStripper stripper(ReferenceForm{longName, referenceLength});
  std::string result;
  stripper.feed(text.storage(), text.length(), &result);
  stripper.finish(&result);
  text.assign(result.data(), static_cast<uint32_t>(result.size()));
}

ReferenceFormScan::ReferenceFormScan(char separator)
    : long_(kLongName, separator, 0), short_(kShortName, separator, 0) {}

bool ReferenceFormScan::feed(const char* bytes, size_t count) {
  // Both scans see every piece until each is settled; the short name is
  // needed only when the long one has no value.
  const bool longOpen = long_.feed(bytes, count);
  if (!longOpen && long_.valueLength() > 0) return false;
  const bool shortOpen = short_.feed(bytes, count);
  return longOpen || shortOpen;
}

ReferenceForm ReferenceFormScan::finish() {
  long_.finish();
  short_.finish();
  ReferenceForm form;
  form.longName = long_.valueLength() > 0;
  form.length = form.longName ? long_.valueLength() : short_.valueLength();
  return form;
}

PrefixStripper::PrefixStripper(const ReferenceForm& form)
    : longName_(form.longName), length_(static_cast<uint32_t>(form.length)) {}

void PrefixStripper::feed(const char* bytes, size_t count, std::string* out) {
  if (failed_) {
    if (count > 0) out->append(bytes, count);
    return;
  }
  if (count > 0) pending_.append(bytes, count);
  const char* const begin = pending_.data();
  const char* const end = begin + pending_.size();
  const char* p = begin;       // the first byte not yet written out
  const char* waitFrom = end;  // the bytes from here wait for the next piece
  const char* replacement =
      longName_ ? "MarbleWick_UserReference=\\1" : "_UserReference=\\1";
  try {
    boost::match_results<const char*> match;
    // A partial match is a reference cut off by the end of the piece: it
    // waits, to be searched again with the next piece behind it.
    while (p < end &&
           boost::regex_search(p, end, match, prefixPattern(longName_, length_),
                               boost::match_default | boost::match_partial)) {
      if (!match[0].matched) {
        waitFrom = match[0].first;
        break;
      }
      out->append(p, match[0].first);
      match.format(std::back_inserter(*out), replacement, boost::format_sed);
      p = match[0].second;
    }
    out->append(p, waitFrom);
  } catch (const std::exception&) {
    // The patterns cannot fail on any input; should the library still give
    // up (out of memory), the rest of the text goes on as it is.
    failed_ = true;
    out->append(p, end);
    waitFrom = end;
  }
  pending_.erase(0, static_cast<size_t>(waitFrom - begin));
}

void PrefixStripper::finish(std::string* out) {
  // What waits is shorter than a reference: it cannot match.
  out->append(pending_);
  pending_.clear();
}
