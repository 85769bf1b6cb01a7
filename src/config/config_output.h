#pragma once

#include <cstdio>

#include "wire/mw_data.h"

// Where Stanza::WriteTo puts the bytes of a stanza in file syntax: an open
// file stream, or a memory buffer that holds a whole file's image until it
// is written at once.
class ConfigOutput {
 public:
  virtual ~ConfigOutput() = default;
  // False when the byte could not be stored; the writer stops there.
  [[nodiscard]] virtual bool PutByte(char c) = 0;
};

// Writes to an open stdio stream (not owned). The bytes go out as they are;
// line ends are the CR LF that the writer emits.
class FileOutput : public ConfigOutput {
 public:
  explicit FileOutput(FILE* stream) : stream(stream) {}
  [[nodiscard]] bool PutByte(char c) override;
  // Pushes the stream's buffer to the file; false when that fails.
  [[nodiscard]] bool Flush();

 private:
  FILE* stream;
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
