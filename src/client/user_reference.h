#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/mw_text.h"
#include "wire/named_value_scan.h"

struct RequestRecord;

// User references: the rewrite that strips a reference's server prefix,
// on a whole text or on one that arrives in pieces (a request body read
// back from its spool), and the search that chooses it. The client's own
// uses, MwspClient::readUserReference and decodeUserReference, are defined
// in user_reference.cc too.

// Strips the server prefix from the user references in text (in place).
void rewriteUserReference(MwText& text, char separator);
// True when rewriteUserReference would find a reference to strip in the
// `length` bytes at text (read in place, to the first zero byte).
bool hasUserReference(const char* text, size_t length, char separator);

// What a rewrite would strip in a text: the value of the long name
// ("MarbleWick_UserReference") when it has one, else that of the short name
// ("_UserReference"), and its length; a rewrite happens only for a length
// of 28 or 36.
struct ReferenceForm {
  bool longName = false;
  uint64_t length = 0;
  bool rewrites() const { return length == 28 || length == 36; }
};

// Finds the ReferenceForm of a text that arrives in pieces.
class ReferenceFormScan {
 public:
  explicit ReferenceFormScan(char separator);
  // Takes the next piece; false once the outcome is settled.
  bool feed(const char* bytes, size_t count);
  // Ends the text and gives the outcome.
  ReferenceForm finish();

 private:
  NamedValueScan long_;
  NamedValueScan short_;
};

// Strips the server prefix from every user reference of one form, as
// rewriteUserReference does on a whole text, wherever the pieces are cut.
class PrefixStripper {
 public:
  // REQUIRES: form.rewrites().
  explicit PrefixStripper(const ReferenceForm& form);
  PrefixStripper(const PrefixStripper&) = delete;
  PrefixStripper& operator=(const PrefixStripper&) = delete;

  // Appends to *out the rewritten text as far as it is decided; the start
  // of a reference cut off at the end of the piece waits for the next one.
  void feed(const char* bytes, size_t count, std::string* out);
  // Appends what still waits: the text has ended.
  void finish(std::string* out);

 private:
  bool longName_;
  uint32_t length_;
  bool failed_ = false;  // the engine gave up: the rest passes unchanged
  std::string pending_;
};

// The search of a request body for the user reference that
// readUserReference takes from it (the value of "_UserReference"), fed the
// body in pieces: by the capture as the body goes by, so that a large body
// is not read back for it, or by readUserReference itself.
class BodyReferenceSearch {
 public:
  BodyReferenceSearch();
  BodyReferenceSearch(const BodyReferenceSearch&) = delete;
  BodyReferenceSearch& operator=(const BodyReferenceSearch&) = delete;

  // Takes the next piece of the body; false once the outcome is settled.
  bool feed(const char* bytes, size_t count);
  // Ends the body and leaves the outcome in request->bodyReference.
  void finish(RequestRecord* request);

 private:
  NamedValueScan scan_;
};
