#pragma once

#include "config/attribute.h"
#include "config/attribute_list.h"
#include "config/config_output.h"
#include "runtime/t_lock.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

// One named section of a configuration file: a name and its attributes.
// Every operation but the constructors and Name() holds the stanza's own
// re-entrant lock for its whole duration. Owned by the ConfigFile that holds
// it.
class Stanza {
 public:
  // The name (null gives an empty name) and no attributes.
  explicit Stanza(const char* name);
  // The name and a copy of attributes; line: the line of the file its
  // header began on, 0 for a stanza that was not read from a file.
  Stanza(const char* name, const AttributeList& attributes, uint32_t line = 0);
  // Copies other's name, line and attributes without taking other's lock.
  Stanza(const Stanza& other);
  Stanza& operator=(const Stanza&) = delete;

  virtual ~Stanza();
  // The number of attributes of that name.
  virtual int Count(const char* attributeName) const;
  // Whether an attribute of that name exists.
  virtual bool Has(const char* attributeName) const;
  // Empties out, then copies the value of the n-th attribute of that name
  // (counted from 1). False when there is none.
  virtual bool GetNth(const char* attributeName, int n, MwText& out) const;
  // Empties out, then copies the value of the first attribute of that
  // name. False when there is none; true with an empty out for an empty
  // value.
  virtual bool Get(const char* attributeName, MwData& out) const;
  // Empties out, then copies the value at 0-based position i.
  virtual bool ValueAt(int i, MwText& out) const;
  // Empties out, then copies the name at 0-based position i.
  virtual bool NameAt(int i, MwText& out) const;

  // Never change after construction; taken without the lock.
  const MwText& Name() const { return name; }
  uint32_t Line() const { return line; }
  // The line of the attribute at 0-based position i (Attribute::Line); 0
  // when there is none or it was not read from a file.
  uint32_t LineAt(int i) const;
  // Case-insensitive (ASCII) equality; an empty name matches an empty one.
  bool NameIs(const MwText& otherName) const;
  // Copies the first attribute of that name into out; false, with out
  // untouched, when there is none.
  bool GetAttribute(const char* attributeName, Attribute& out) const;
  // Appends, even when the name exists. Always true.
  bool Add(const char* attributeName, const char* value);
  int AttributeCount() const;
  // AttributeList::Merge with other's attributes; other's lock is not taken.
  bool MergeAttributes(const Stanza& other);
  // Replaces this stanza's attributes by a copy of other's. Tries other's
  // lock without waiting: false, with nothing changed, when it is busy.
  [[nodiscard]] bool ReplaceAttributes(Stanza& other);
  // Writes the stanza in file syntax: the header, the attributes in the
  // write order (a sorted copy; the stored order is kept), one empty line.
  // Stops at the first byte that cannot be written and returns false.
  // Writes nothing and returns false for a stanza the reader could not
  // give back: a name holding "]", an attribute name holding ";", "=" or a
  // "[" without a backslash before it, or a byte 0x1A anywhere.
  [[nodiscard]] bool WriteTo(ConfigOutput& out) const;

 private:
  MwText name;
  uint32_t line = 0;
  AttributeList attributes;
  mutable TLock lock;  // guards attributes
};
