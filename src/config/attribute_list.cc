/*
 * Keeps a stanza's attributes in one Lists<Attribute> and answers every lookup by walking it from
 * the front with a cursor, matching through Attribute::NameIs. Set and Merge reuse Find, so they
 * too change only the first match.
 */
#include "config/attribute_list.h"

namespace {

using Cursor = ListIterators<Attribute>;

}  // namespace

bool AttributeList::Add(const char* name, const char* value, uint32_t line) {
  attributes.Append(Attribute(name, value, line));
  return true;
}

void AttributeList::Set(const char* name, const char* value) {
  Attribute* match = Find(name);
  if (match != nullptr) {
    match->SetValue(value);
  } else {
    Add(name, value);
  }
}

const Attribute* AttributeList::Find(const char* name) const {
  for (Cursor c(attributes); !c.AtEnd(); c.Next()) {
    if (c.Current().NameIs(name)) return &c.Current();
  }
  return nullptr;
}

// Reuses the const walk and casts the constness away, which is sound because this object is not
// const here.
Attribute* AttributeList::Find(const char* name) {
  return const_cast<Attribute*>(
      static_cast<const AttributeList*>(this)->Find(name));
}

int AttributeList::Count(const char* name) const {
  int count = 0;
  for (Cursor c(attributes); !c.AtEnd(); c.Next()) {
    if (c.Current().NameIs(name)) ++count;
  }
  return count;
}

bool AttributeList::Has(const char* name) const {
  return Find(name) != nullptr;
}

const MwText* AttributeList::NthValue(const char* name, int n) const {
  if (n < 1) return nullptr;
  for (Cursor c(attributes); !c.AtEnd(); c.Next()) {
    // n drops only on a match and the match that brings it to 0 is returned, so n = 2 skips the
    // first match and returns the second.
    if (c.Current().NameIs(name) && --n == 0) return &c.Current().Value();
  }
  return nullptr;
}

const Attribute* AttributeList::At(int i) const {
  if (i < 0) return nullptr;
  for (Cursor c(attributes); !c.AtEnd(); c.Next()) {
    if (i-- == 0) return &c.Current();
  }
  return nullptr;
}

bool AttributeList::RemoveAll() {
  attributes.RemoveAll();
  return true;
}

bool AttributeList::Merge(const AttributeList& other) {
  // Merging a list into itself would append its empty-named attributes
  // while walking them, without end; walk a copy instead.
  if (&other == this) {
    AttributeList copy(other);
    return Merge(copy);
  }
  for (Cursor c(other.attributes); !c.AtEnd(); c.Next()) {
    const Attribute& a = c.Current();
    // Find also sees what earlier entries of other appended, so duplicates in other collapse into
    // one attribute holding the last value.
    Attribute* match = Find(a.Name().cStr());
    if (match != nullptr) {
      match->SetValue(a.Value().cStr());
    } else {
      attributes.Append(a);
    }
  }
  return true;
}
