#include <algorithm>
#include <cstdint>
#include <string>

#include "client/local_file.h"
#include "client/mwsp_client.h"
#include "log/event_log.h"
#include "wire/mw_data.h"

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
    (void)sendStatus(kFileReply, 0);
    return false;
  }
  return sendFileReply(file);
}

bool MwspClient::openRequestedFile(const char* path, LocalFile* file) {
  if (!fileRequestRoots_.confined()) return file->open(path);

  std::string resolved;
  if (!file->find(path, &resolved)) return false;
  if (!fileRequestRoots_.admits(resolved)) {
    const std::string requested = printablePath(path);
    const std::string real = printablePath(resolved);
    (void)LogEvent(kSeverityError, kCategoryConfig,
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
    (void)sendStatus(kFileReply, 0);
    return false;
  }
  const uint32_t announced = static_cast<uint32_t>(size);
  MwData piece;
  if (!piece.reserve(std::min(announced, kFileChunkSize)) ||
      piece.capacity() < std::min(announced, kFileChunkSize)) {
    (void)sendStatus(kFileReply, 0);
    return false;
  }

  // A small file is read whole first: its count is what was there, even
  // when it shrank meanwhile.
  if (announced <= kFileChunkSize) {
    uint32_t got = 0;
    while (got < announced) {
      const int64_t n = file.read(piece.storage() + got, announced - got);
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
    }
    if (got == 0) {
      (void)sendStatus(kFileReply, 0);
      return false;
    }
    piece.setLength(got);
    return sendStatusData(kFileReply, 1, piece);
  }

  // A larger one leaves as it is read, after the count taken when it was
  // opened. Bytes beyond that count (a file that grew) are not read; a file
  // that ends before it cannot be answered, and no byte is made up.
  if (!writeHeader(kFileReply, kProtocolWord) || !writeByteAsInt(1) ||
      !writeInt(announced)) {
    markUnhealthy();
    return false;
  }
  uint32_t remaining = announced;
  while (remaining > 0) {
    const int64_t n =
        file.read(piece.storage(), std::min(remaining, piece.capacity()));
    if (n <= 0 || !write(piece.storage(), static_cast<uint32_t>(n))) {
      markUnhealthy();
      return false;
    }
    remaining -= static_cast<uint32_t>(n);
  }
  if (!writeEndMark()) {
    markUnhealthy();
    return false;
  }
  return true;
}
