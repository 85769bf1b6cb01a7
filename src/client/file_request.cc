#include <algorithm>
#include <cstdint>
#include <string>

#include "client/local_file.h"
#include "client/mwsp_client.h"
#include "log/event_log.h"
#include "wire/mw_data.h"

namespace {

// Reads until count bytes have come or the file ends or fails; the count
// read.
uint32_t readPiece(LocalFile& file, char* bytes, uint32_t count) {
  uint32_t got = 0;
  while (got < count) {
    const int64_t n = file.read(bytes + got, count - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  return got;
}

}  // namespace

bool MwspClient::serveFileRequest(MwText& text, bool convertSeparators) {
  if (!readText(&text)) return false;
  if (!readEndMark()) return false;

  if (convertSeparators) {
    char* path = text.storage();
    const uint32_t count = text.length();
    for (uint32_t i = 0; i < count; ++i) {
      if (path[i] == '/') path[i] = '\\';
    }
  }

  LocalFile file;
  if (!openRequestedFile(text.cStr(), &file)) {
    return answerNotAvailable();
  }
  return sendFileReply(file);
}

bool MwspClient::answerNotAvailable() {
  // No file went out, whether or not the answer did; an answer that broke
  // the stream shows in healthy().
  (void)sendStatus(kFileReply, 0);
  return false;
}

bool MwspClient::openRequestedFile(const char* path, LocalFile* file) {
  if (!fileRequestRoots_.confined()) return file->open(path);

  std::string resolved;
  if (!file->find(path, &resolved)) return false;
  if (!fileRequestRoots_.admits(resolved)) {
    const std::string requested = printablePath(path);
    const std::string real = printablePath(resolved);
    LogEvent(kSeverityError, kCategoryConfig,
             "[%s] file request outside FILEREQUESTROOTS refused: %s%s%s",
             definitionName_.cStr(), requested.c_str(),
             requested == real ? "" : " resolves to ",
             requested == real ? "" : real.c_str());
    return false;
  }
  return file->openFound();
}

bool MwspClient::sendFileReply(LocalFile& file) {
  // The reply counts bytes in 32 bits; an empty file counts as missing.
  const uint64_t size = file.size();
  if (size == 0 || size > UINT32_MAX) {
    return answerNotAvailable();
  }
  const uint32_t announced = static_cast<uint32_t>(size);
  const uint32_t pieceSize = std::min(announced, kFileChunkSize);
  MwData piece;
  if (!piece.reserve(pieceSize) || piece.capacity() < pieceSize) {
    return answerNotAvailable();
  }

  // The first piece is read before anything is written. A file that has
  // nothing left by then is not available; a small one, read whole here,
  // and a large one that ended within its first piece are sent with the
  // count of what was there.
  uint32_t got = readPiece(file, piece.storage(), pieceSize);
  if (got == 0) {
    return answerNotAvailable();
  }
  if (announced <= kFileChunkSize || got < pieceSize) {
    piece.setLength(got);
    return sendStatusData(kFileReply, 1, piece);
  }

  // A larger file leaves as it is read, after the count taken when it was
  // opened. Bytes beyond that count (a file that grew) are not read; a file
  // that ends before it cannot be answered, and no byte is made up: the
  // message stays unfinished and the stream is marked broken.
  // (A write that loses bytes marks the stream itself.)
  if (!writeHeader(kFileReply, kProtocolWord) || !writeByteAsInt(1) ||
      !writeInt(announced)) {
    return false;
  }
  uint32_t remaining = announced;
  for (;;) {
    if (!write(piece.storage(), got)) return false;
    remaining -= got;
    if (remaining == 0) break;
    const uint32_t want = std::min(remaining, pieceSize);
    got = readPiece(file, piece.storage(), want);
    if (got < want) {
      markUnhealthy();
      return false;
    }
  }
  return writeEndMark();
}
