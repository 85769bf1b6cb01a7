#include "config/config_output.h"

bool FileOutput::PutByte(char c) {
  return std::fputc(static_cast<unsigned char>(c), stream) != EOF;
}

bool FileOutput::Flush() { return std::fflush(stream) == 0; }

bool BufferOutput::PutByte(char c) {
  uint32_t before = buffer.storedLength();
  if (before == UINT32_MAX) return false;
  buffer.replace(before, 0, &c, 1);
  return buffer.storedLength() == before + 1;
}
