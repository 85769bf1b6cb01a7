#pragma once

#include "config/attribute.h"
#include "config/lists.h"
#include "wire/mw_text.h"

// The attributes of one stanza, in insertion order. Names need not be
// unique; lookups by name take the first match in list order and follow the
// attribute-name rule of Attribute::NameIs (an empty name matches nothing).
// No lock of its own: used under the lock of the stanza that holds it.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList& other) = default;
  AttributeList& operator=(const AttributeList& other) = default;
  virtual ~AttributeList() = default;

  // Appends, whether or not the name is already present; line as for
  // Attribute. Always true.
  bool Add(const char* name, const char* value, uint32_t line = 0);
  // The first match takes the value; without a match (always for an empty
  // name) the pair is appended.
  void Set(const char* name, const char* value);
  // The first match, or null.
  const Attribute* Find(const char* name) const;
  Attribute* Find(const char* name);
  // The number of matches.
  int Count(const char* name) const;
  bool Has(const char* name) const;
  // The value of the n-th match, counted from 1; null when n < 1 or there
  // are fewer than n matches.
  const MwText* NthValue(const char* name, int n) const;
  // The attribute at 0-based position i; null outside 0..count-1.
  const Attribute* At(int i) const;
  // Removes every attribute. Always true.
  bool RemoveAll();
  // For each attribute of other, in order: a match here gets its value
  // (Set), otherwise a copy is appended. Always true.
  bool Merge(const AttributeList& other);

  const Lists<Attribute>& Attributes() const { return attributes; }

 private:
  Lists<Attribute> attributes;
};
