/*
 * Appends one byte to an MwData buffer, false when it did not grow.
 */
#include "config/config_output.h"

bool BufferOutput::PutByte(char c) {
  uint32_t before = buffer.storedLength();
  if (before == UINT32_MAX) return false;
  buffer.replace(before, 0, &c, 1);
  return buffer.storedLength() == before + 1;
}
