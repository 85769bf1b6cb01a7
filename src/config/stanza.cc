#include "config/stanza.h"

#include <algorithm>
#include <vector>

namespace {

// What a token may hold so that the reader gives it back: a byte 0x1A ends
// the whole file, "]" ends a stanza name, and ";" and "=" end an attribute
// name (";" then starts a comment). A "[" also ends an attribute name, but
// the reader keeps it, and the backslash, when a backslash comes first.
enum class Token { kStanzaName, kAttributeName, kValue };

bool Representable(const MwText& text, Token token) {
  const char* p = text.cStr();
  for (uint32_t i = 0; i < text.length(); ++i) {
    const char c = p[i];
    if (c == 0x1A) return false;
    if (token == Token::kStanzaName && c == ']') return false;
    if (token != Token::kAttributeName) continue;
    if (c == ';' || c == '=') return false;
    if (c == '[' && (i == 0 || p[i - 1] != '\\')) return false;
  }
  return true;
}

// Writes bytes with CR, LF and backslash escaped; every other byte, "=",
// ";", "[" and "]" included, goes out as it is. In an attribute name a
// backslash before "[" goes out alone: the reader keeps that pair as it
// is, while an escaped backslash would leave the "[" to end the name.
bool PutEscaped(ConfigOutput& out, const MwText& text, Token token) {
  const char* p = text.cStr();
  for (uint32_t i = 0; i < text.length(); ++i) {
    char c = p[i];
    const bool keptPair = token == Token::kAttributeName && c == '\\' &&
                          i + 1 < text.length() && p[i + 1] == '[';
    if ((c == '\r' || c == '\n' || c == '\\') && !keptPair) {
      if (!out.PutByte('\\')) return false;
      c = c == '\r' ? 'r' : (c == '\n' ? 'n' : '\\');
    }
    if (!out.PutByte(c)) return false;
  }
  return true;
}

bool PutByte(ConfigOutput& out, char c) { return out.PutByte(c); }

bool PutLineEnd(ConfigOutput& out) {
  return out.PutByte('\r') && out.PutByte('\n');
}

}  // namespace

Stanza::Stanza(const char* name) : name(name) {}

Stanza::Stanza(const char* name, const AttributeList& attributes, uint32_t line)
    : name(name), line(line), attributes(attributes) {}

Stanza::Stanza(const Stanza& other)
    : name(other.name), line(other.line), attributes(other.attributes) {}

Stanza::~Stanza() = default;

int Stanza::Count(const char* attributeName) const {
  TLockGuard guard(lock);
  return attributes.Count(attributeName);
}

bool Stanza::Has(const char* attributeName) const {
  TLockGuard guard(lock);
  return attributes.Has(attributeName);
}

bool Stanza::GetNth(const char* attributeName, int n, MwText& out) const {
  TLockGuard guard(lock);
  out.clear();
  const MwText* value = attributes.NthValue(attributeName, n);
  if (value == nullptr) return false;
  out.assign(*value);
  return true;
}

bool Stanza::Get(const char* attributeName, MwData& out) const {
  TLockGuard guard(lock);
  out.clear();
  const Attribute* a = attributes.Find(attributeName);
  if (a == nullptr) return false;
  a->GetValue(out);
  return true;
}

bool Stanza::ValueAt(int i, MwText& out) const {
  TLockGuard guard(lock);
  out.clear();
  const Attribute* a = attributes.At(i);
  if (a == nullptr) return false;
  out.assign(a->Value());
  return true;
}

bool Stanza::NameAt(int i, MwText& out) const {
  TLockGuard guard(lock);
  out.clear();
  const Attribute* a = attributes.At(i);
  if (a == nullptr) return false;
  out.assign(a->Name());
  return true;
}

uint32_t Stanza::LineAt(int i) const {
  TLockGuard guard(lock);
  const Attribute* a = attributes.At(i);
  return a != nullptr ? a->Line() : 0;
}

bool Stanza::NameIs(const MwText& otherName) const {
  TLockGuard guard(lock);
  return name.equals(otherName);
}

bool Stanza::GetAttribute(const char* attributeName, Attribute& out) const {
  TLockGuard guard(lock);
  const Attribute* a = attributes.Find(attributeName);
  if (a == nullptr) return false;
  out = *a;
  return true;
}

bool Stanza::Add(const char* attributeName, const char* value) {
  TLockGuard guard(lock);
  return attributes.Add(attributeName, value);
}

int Stanza::AttributeCount() const {
  TLockGuard guard(lock);
  return attributes.Attributes().Count();
}

bool Stanza::MergeAttributes(const Stanza& other) {
  TLockGuard guard(lock);
  return attributes.Merge(other.attributes);
}

bool Stanza::ReplaceAttributes(Stanza& other) {
  TLockGuard guard(lock);
  if (other.lock.TryEnter() != 0) return false;
  // Assignment removes this list's attributes first and leaves a list
  // assigned to itself as it was.
  attributes = other.attributes;
  other.lock.Leave();
  return true;
}

bool Stanza::WriteTo(ConfigOutput& out) const {
  TLockGuard guard(lock);
  // A name or value that would not read back is refused before anything is
  // written: the file would otherwise stop parsing, for every client.
  if (!Representable(name, Token::kStanzaName)) return false;
  for (ListIterators<Attribute> c(attributes.Attributes()); !c.AtEnd();
       c.Next()) {
    if (!Representable(c.Current().Name(), Token::kAttributeName) ||
        !Representable(c.Current().Value(), Token::kValue)) {
      return false;
    }
  }
  if (!PutByte(out, '[') || !PutEscaped(out, name, Token::kStanzaName) ||
      !PutByte(out, ']') || !PutLineEnd(out)) {
    return false;
  }
  // The write order sorts a copy; stable_sort keeps attributes that compare
  // equal (same name but for ASCII case) in their stored order.
  std::vector<const Attribute*> order;
  for (ListIterators<Attribute> c(attributes.Attributes()); !c.AtEnd();
       c.Next()) {
    order.push_back(&c.Current());
  }
  std::stable_sort(
      order.begin(), order.end(),
      [](const Attribute* a, const Attribute* b) { return *a < *b; });
  for (const Attribute* a : order) {
    // A line whose first byte is "=" does not read back, so an empty name is
    // written as one blank, which the reader skips; the name stays empty.
    if (a->Name().length() == 0 && !PutByte(out, ' ')) return false;
    if (!PutEscaped(out, a->Name(), Token::kAttributeName) ||
        !PutByte(out, '=') || !PutEscaped(out, a->Value(), Token::kValue) ||
        !PutLineEnd(out)) {
      return false;
    }
  }
  return PutLineEnd(out);
}
