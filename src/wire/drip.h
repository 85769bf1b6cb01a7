#pragma once

#include <cstdint>

#include "wire/mwsp_protocol.h"
#include "wire/net_base.h"

class Attribute;
class MwData;
class MwText;

// Message layer over NetBase. A message is the magic "MWSP", the marker and
// the kind (32-bit integers in wire order), the items of the kind, and the
// end mark "END!". Integers are converted with hostToWire()/wireToHost();
// the marks and the bytes of blocks and texts travel unconverted. A text
// travels as its character count and the characters, without terminator.
// Every operation fails by returning false; after a failure the conversation
// is over.
class Drip : public NetBase {
 public:
  // The longest text that readText accepts: 256 MiB. The length of a text
  // is the peer's word; a longer one ends the conversation before anything
  // is reserved. Header blocks, body chunks and file paths are far shorter.
  static constexpr uint32_t kMaxTextLength = 256u << 20;
  // The room that readText reserves before the first byte of a text
  // arrives; it grows, doubling, only as the bytes come.
  static constexpr uint32_t kTextFirstRoom = 1u << 20;

  ~Drip() override;

  // Writes "MWSP", the marker and the kind.
  [[nodiscard]] virtual bool writeHeader(uint32_t kind, uint32_t marker);
  // Writes "END!" and sends the whole buffered message.
  [[nodiscard]] virtual bool writeEndMark();
  // Reads a header. A wrong magic fails and clears healthy(); the
  // marker is handed out unchecked.
  [[nodiscard]] virtual bool readHeader(uint32_t* kind, uint32_t* marker);
  // Reads the end mark; a wrong one fails and clears healthy().
  [[nodiscard]] virtual bool readEndMark();

  [[nodiscard]] bool writeInt(uint32_t value);
  // The byte's unsigned value as an integer.
  [[nodiscard]] bool writeByteAsInt(uint8_t value);
  [[nodiscard]] bool readInt(uint32_t* out);
  // The stored length, then the stored bytes; given a text this also sends
  // its terminator.
  [[nodiscard]] bool writeData(const MwData& data);
  // The text length, then the characters.
  [[nodiscard]] bool writeText(const MwText& text);
  // The name, then the value, each as a text.
  [[nodiscard]] bool writeAttribute(const Attribute& attribute);
  // Reads a text whose length the peer sends, straight into text's storage.
  // The text may hold zero bytes; its length() is the count received. Fails
  // for a length above kMaxTextLength (nothing reserved), when the peer
  // sends less than its length (no more than twice the bytes received, or
  // kTextFirstRoom, reserved) or when the room cannot be had; the text's
  // contents are then unspecified.
  [[nodiscard]] bool readText(MwText* text);
};
