/*
 * Tracks the current CgiIo, falling back to the process's own when none is set, and supplies a
 * default moveInputTo that moves nothing and a read loop that works with any CgiIo.
 */
#include "gateway/cgi_io.h"

#include <cerrno>

namespace {

CgiIo* currentIo = nullptr;  // null: the process's own

}  // namespace

CgiIo& CurrentCgiIo() {
  return currentIo != nullptr ? *currentIo : ProcessCgiIo();
}

CgiIo* SetCurrentCgiIo(CgiIo* io) {
  // Never null: with nothing set, this returns the process object.
  CgiIo* previous = &CurrentCgiIo();
  currentIo = io;
  return previous;
}

int64_t CgiIo::moveInputTo(BodySpool& /*spool*/, uint64_t /*n*/,
                           bool* readRest) {
  *readRest = true;
  return 0;
}

long ReadFully(CgiIo& io, char* buffer, uint32_t size) {
  long total = 0;
  while (size > 0) {
    long got = io.read(buffer + total, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += got;
    size -= static_cast<uint32_t>(got);
  }
  return total;
}
