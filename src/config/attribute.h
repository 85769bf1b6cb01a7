#pragma once

#include <cstdint>

#include "wire/mw_text.h"

// One name/value pair of a configuration stanza, also used for the fields
// of a captured request. Names compare case-insensitively (ASCII letters);
// an empty name is stored and written but never found by name. A value may
// hold parts separated by ':'.
class Attribute {
 public:
  Attribute() = default;
  // Null or empty strings give empty texts. line: the line of the file the
  // pair was read from, 0 for one that was not read from a file.
  Attribute(const char* name, const char* value, uint32_t line = 0);
  Attribute(const Attribute& other) = default;
  Attribute& operator=(const Attribute& other) = default;
  virtual ~Attribute() = default;

  const MwText& Name() const { return name; }
  const MwText& Value() const { return value; }
  // The line of the file the name began on; 0 when not read from a file.
  // A new value keeps it.
  uint32_t Line() const { return line; }

  // True when both names are non-empty and equal after folding A-Z to a-z.
  bool NameIs(const char* otherName) const;
  // Empties out, then copies a non-empty value into it. Returns out.
  MwData& GetValue(MwData& out) const;
  // Null or "" empties the value. Always true.
  bool SetValue(const char* newValue);
  // 0 for an empty value, else one more than the number of ':'.
  uint32_t ValuePartCount() const;
  // The part with 0-based index i, up to the next ':' or the end. False, with
  // out untouched, when the walk to part i reaches the end of the value (so
  // an empty last part after a trailing ':' cannot be fetched).
  bool ValuePart(int i, MwText& out) const;

  // The write order: empty names first; others byte by byte after folding
  // A-Z to lower case.
  bool operator<(const Attribute& other) const;

 private:
  MwText name;
  MwText value;
  uint32_t line = 0;
};
