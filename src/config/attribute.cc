/*
 * Implements the name/value pair: names are compared through MwText::compareNoCase once empty
 * names are ruled out, and the ':'-separated parts of a value are counted and fetched by walking
 * its characters in place, without splitting the value.
 */
#include "config/attribute.h"

#include <cstring>

Attribute::Attribute(const char* name, const char* value, uint32_t line)
    : name(name), value(value), line(line) {}

bool Attribute::NameIs(const char* otherName) const {
  if (name.length() == 0 || otherName == nullptr || *otherName == '\0') {
    return false;
  }
  return name.compareNoCase(otherName) == 0;
}

MwData& Attribute::GetValue(MwData& out) const {
  out.clear();
  if (value.length() != 0) out.assign(value);
  return out;
}

bool Attribute::SetValue(const char* newValue) {
  value.assign(newValue);
  return true;
}

uint32_t Attribute::ValuePartCount() const {
  if (value.length() == 0) return 0;
  uint32_t count = 1;
  // Each separator adds one, and empty parts count too: "a::b" gives 3 and ":" gives 2.
  for (const char* p = value.cStr(); *p != '\0'; ++p) {
    if (*p == ':') ++count;
  }
  return count;
}

bool Attribute::ValuePart(int i, MwText& out) const {
  // Every ':' passed brings i one closer to 0; a walk that ends at the end
  // of the value finds nothing, which also covers an empty last part.
  const char* p = value.cStr();
  while (i != 0 && *p != '\0') {
    if (*p++ == ':') --i;
  }
  if (*p == '\0') return false;
  const char* end = std::strchr(p, ':');
  uint32_t n = end ? static_cast<uint32_t>(end - p)
                   : static_cast<uint32_t>(std::strlen(p));
  out.assign(p, n, 0);
  return true;
}

bool Attribute::operator<(const Attribute& other) const {
  bool mineEmpty = name.length() == 0;
  bool otherEmpty = other.name.length() == 0;
  // With an empty name on either side, only empty before non-empty is less, so two empty names are
  // neither less than the other.
  if (mineEmpty || otherEmpty) return mineEmpty && !otherEmpty;
  return name.compareNoCase(other.name.cStr()) < 0;
}
