#pragma once

#include "wire/mw_data.h"

// Where Stanza::WriteTo puts the bytes of a stanza in file syntax. The
// writer of a file uses a BufferOutput: the whole file's image stays in
// memory until it is written at once.
class ConfigOutput {
 public:
  virtual ~ConfigOutput() = default;
  // False when the byte could not be stored; the writer stops there.
  [[nodiscard]] virtual bool PutByte(char c) = 0;
};

// Appends to a byte buffer (not owned). Fails, leaving the buffer as it
// was, when the buffer cannot grow.
class BufferOutput : public ConfigOutput {
 public:
  explicit BufferOutput(MwData& buffer) : buffer(buffer) {}
  [[nodiscard]] bool PutByte(char c) override;

 private:
  MwData& buffer;
};
