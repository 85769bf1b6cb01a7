#include "wire/drip.h"

#include <algorithm>
#include <cstring>

#include "config/attribute.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

Drip::~Drip() = default;

bool Drip::writeHeader(uint32_t kind, uint32_t marker) {
  if (!write(kMessageMagic, sizeof kMessageMagic)) return false;
  if (!writeInt(marker)) return false;
  return writeInt(kind);
}

bool Drip::writeEndMark() {
  if (!write(kMessageEndMark, sizeof kMessageEndMark)) return false;
  return finishWrite();
}

bool Drip::readHeader(uint32_t* kind, uint32_t* marker) {
  char magic[4];
  if (!read(magic, sizeof magic)) return false;
  if (std::memcmp(magic, kMessageMagic, sizeof kMessageMagic) != 0) {
    markUnhealthy();
    return false;
  }
  if (!readInt(marker)) return false;
  return readInt(kind);
}

bool Drip::readEndMark() {
  char mark[4];
  if (!read(mark, sizeof mark)) return false;
  if (std::memcmp(mark, kMessageEndMark, sizeof kMessageEndMark) != 0) {
    markUnhealthy();
    return false;
  }
  return true;
}

bool Drip::writeInt(uint32_t value) {
  const uint32_t wire = hostToWire(value);
  char bytes[4];
  std::memcpy(bytes, &wire, sizeof bytes);
  return write(bytes, sizeof bytes);
}

bool Drip::writeByteAsInt(uint8_t value) { return writeInt(value); }

bool Drip::readInt(uint32_t* out) {
  if (out == nullptr) return false;
  char bytes[4];
  if (!read(bytes, sizeof bytes)) return false;
  uint32_t wire;
  std::memcpy(&wire, bytes, sizeof wire);
  *out = wireToHost(wire);
  return true;
}

bool Drip::writeData(const MwData& data) {
  const uint32_t n = data.storedLength();
  if (!writeInt(n)) return false;
  if (n == 0) return true;
  return write(data.storage(), n);
}

bool Drip::writeText(const MwText& text) {
  const uint32_t n = text.length();
  if (!writeInt(n)) return false;
  if (n == 0) return true;
  return write(text.storage(), n);
}

bool Drip::writeAttribute(const Attribute& attribute) {
  if (!writeText(attribute.Name())) return false;
  return writeText(attribute.Value());
}

bool Drip::readText(MwText* text) {
  if (text == nullptr) return false;
  uint32_t n = 0;
  if (!readInt(&n)) return false;
  // The length is the peer's word. Above the bound it is refused before
  // anything is reserved; below it the room grows with the bytes that
  // actually arrive, so a length that the peer never follows up costs one
  // step of memory, not the length it claimed. Every step has room for the
  // terminator, and the capacity obtained is checked rather than assumed.
  if (n > kMaxTextLength) return false;
  uint32_t received = 0;
  uint32_t room = std::min(n, kTextFirstRoom);
  for (;;) {
    if (!text->reserve(room + 1)) return false;
    if (text->storage() == nullptr || text->capacity() < room + 1) {
      return false;
    }
    if (room > received && !read(text->storage() + received, room - received)) {
      return false;
    }
    received = room;
    if (received == n) break;
    room = n - received <= received ? n : 2 * received;
  }
  text->setLength(n);
  return true;
}
