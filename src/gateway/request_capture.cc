#include "gateway/request_capture.h"

#include <strings.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "client/request_record.h"
#include "client/user_reference.h"
#include "gateway/cgi_io.h"
#include "gateway/front_end.h"
#include "runtime/memory_hints.h"
#include "wire/number_text.h"

namespace {

// The CGI variables copied into the request fields, by field index; null
// where a field is not taken from the environment.
constexpr const char* kFieldVariables[RequestRecord::kFieldCount] = {
    "QUERY_STRING",   "PATH_INFO",    "PATH_TRANSLATED", "REQUEST_METHOD",
    "REMOTE_HOST",    "REMOTE_IDENT", "REMOTE_USER",     nullptr,
    "REMOTE_NAME",    "REMOTE_PORT",  "SERVER_NAME",     "SERVER_PORT",
    "SCRIPT_NAME",    "HTTP_REFERER", "HTTP_USER_AGENT", "CONTENT_TYPE",
    "CONTENT_LENGTH", "PLUGIN",       "REMOTE_ADDR",     nullptr,
    nullptr,          "HTTP_FROM",    "HTTP_ACCEPT",     "SOAPACTION",
    nullptr,
};

// A body is read in pieces of this size, each prepared just before it is
// filled: memory follows what arrives, not what CONTENT_LENGTH promised.
constexpr uint32_t kMemoryPiece = 8u << 20;
// A body of unknown length starts in this much memory, doubled as it fills.
constexpr uint32_t kFirstRoom = 16u << 10;

// ReadFully for a body of any size: the count read, short at the end of
// input; -1 on error.
long ReadIntoMemory(CgiIo& io, char* storage, uint32_t size) {
  AdviseLargeFill(storage, size);
  long total = 0;
  while (size > 0) {
    const uint32_t piece = size < kMemoryPiece ? size : kMemoryPiece;
    (void)PrepareFill(storage + total, piece);  // only a hint
    const long got = ReadFully(io, storage + total, piece);
    if (got < 0) return -1;
    total += got;
    if (static_cast<uint32_t>(got) < piece) break;
    size -= piece;
  }
  return total;
}

// Adds up to wanted bytes of the body to the open spool: the count added,
// short at the end of input; -1 on a read or write error. With a search,
// the bytes are read in pieces and each piece is searched on its way;
// without, the system moves them where the input allows.
int64_t ReadIntoSpool(CgiIo& io, BodySpool& spool, uint64_t wanted,
                      BodyReferenceSearch* search) {
  uint64_t total = 0;
  if (search == nullptr) {
    bool readRest = false;
    const int64_t moved = io.moveInputTo(spool, wanted, &readRest);
    if (moved < 0 || !readRest) return moved;
    total = static_cast<uint64_t>(moved);
  }
  std::unique_ptr<char[]> piece(
      new (std::nothrow) char[RequestRecord::kBodyPiece]);
  if (!piece) return -1;
  while (total < wanted) {
    const uint64_t left = wanted - total;
    const uint32_t size = left < RequestRecord::kBodyPiece
                              ? static_cast<uint32_t>(left)
                              : RequestRecord::kBodyPiece;
    const long got = ReadFully(io, piece.get(), size);
    if (got < 0) return -1;
    // The search keeps its outcome for the end of the body.
    if (search != nullptr) {
      (void)search->feed(piece.get(), static_cast<size_t>(got));
    }
    if (got > 0 && !spool.append(piece.get(), static_cast<size_t>(got))) {
      return -1;
    }
    total += static_cast<uint64_t>(got);
    if (static_cast<uint32_t>(got) < size) break;
  }
  return static_cast<int64_t>(total);
}

// True when a Transfer-Encoding value lists "chunked" among its
// comma-separated codings (letter case does not count).
bool NamesChunked(const char* value) {
  constexpr char kChunked[] = "chunked";
  constexpr size_t kChunkedLength = sizeof(kChunked) - 1;
  const char* p = value;
  for (;;) {
    while (IsWhiteSpace(*p, WhiteSpace::kC)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && IsWhiteSpace(stop[-1], WhiteSpace::kC)) --stop;
    if (static_cast<size_t>(stop - start) == kChunkedLength &&
        strncasecmp(start, kChunked, kChunkedLength) == 0) {
      return true;
    }
    if (*p == '\0') return false;
    ++p;
  }
}

// A chunked body has no length: the web server has taken the framing off
// and the body runs to the end of input.
bool BodyRunsToEnd(CgiIo& io) {
  if (io.getEnv("CONTENT_LENGTH") != nullptr) return false;
  const char* coding = io.getEnv("HTTP_TRANSFER_ENCODING");
  return coding != nullptr && NamesChunked(coding);
}

// The reasons a body is refused that an administrator can act on, as the
// detail of the 603 page and its log line.
void TooLargeDetail(uint64_t limit) {
  errorState.SetErrorDetail(
      "The request body is larger than %llu bytes, the most this client "
      "takes (MAXREQUESTBODY).",
      static_cast<unsigned long long>(limit));
}

void NoSpoolDetail() {
  errorState.SetErrorDetail(
      "No temporary file could take a request body of more than %u bytes "
      "(MARBLEWICK_TEMP_DIR, TMPDIR).",
      RequestRecord::kBodyMemoryLimit);
}

// Moves a body that has outgrown memory to a new spool. False, with the body
// still in memory and no spool, when no spool could be had.
bool MoveBodyToSpool(RequestRecord* request) {
  if (!request->spool.open(spoolSettings)) return false;
  if (!request->spool.append(request->body.storage(),
                             request->body.storedLength())) {
    request->spool.close();
    return false;
  }
  request->body.release();
  return true;
}

}  // namespace

bool ParseContentLength(const char* text, int32_t* out) {
  const LenientNumber number = ReadLenientNumber(text, NumberOverflow::kRefuse);
  if (!number.fits) return false;
  *out = static_cast<int32_t>(number.value);
  return true;
}

bool ReadRequestBody(RequestRecord* request, bool searchReference,
                     uint64_t limit) {
  CgiIo& io = CurrentCgiIo();
  if (limit > kMaxBodyLength) limit = kMaxBodyLength;
  const char* lengthText = io.getEnv("CONTENT_LENGTH");
  if (lengthText == nullptr) {
    return !BodyRunsToEnd(io) || ReadBodyToEnd(request, limit, searchReference);
  }
  int32_t wanted = 0;
  if (!ParseContentLength(lengthText, &wanted) || wanted < 0) return false;
  if (wanted == 0) return true;
  if (static_cast<uint64_t>(wanted) > limit) {
    TooLargeDetail(limit);
    return false;
  }

  if (static_cast<uint32_t>(wanted) > RequestRecord::kBodyMemoryLimit) {
    // A body this large goes nowhere but to a spool: held in memory when
    // the disk is full, it would turn a full disk into exhausted memory.
    if (!request->spool.open(spoolSettings)) {
      NoSpoolDetail();
      return false;
    }
    // A body in memory is searched when needed; a spooled one is searched
    // now, rather than read back later.
    std::optional<BodyReferenceSearch> search;
    if (searchReference) search.emplace();
    const int64_t got =
        ReadIntoSpool(io, request->spool, wanted, search ? &*search : nullptr);
    if (got < 0) {
      request->spool.close();
      return false;
    }
    if (search) search->finish(request);
    return got == wanted;
  }
  char* storage = ReserveBody(request, wanted);
  if (storage == nullptr) return false;
  const long got = ReadIntoMemory(io, storage, static_cast<uint32_t>(wanted));
  if (got < 0) return false;
  SetBodyLength(request, static_cast<uint32_t>(got));
  return got == wanted;
}

bool ReadBodyToEnd(RequestRecord* request, uint64_t limit,
                   bool searchReference) {
  if (!IsValidRequest(request)) return false;
  if (limit > kMaxBodyLength) limit = kMaxBodyLength;
  CgiIo& io = CurrentCgiIo();
  MwData& body = request->body;
  // The memory the body may fill: one byte past the memory limit (or past
  // limit, when that is smaller) tells that it is larger.
  const uint64_t memoryMost = limit < RequestRecord::kBodyMemoryLimit
                                  ? limit + 1
                                  : RequestRecord::kBodyMemoryLimit + 1u;
  auto memoryRoom = [&]() -> uint64_t {
    return body.capacity() > memoryMost ? memoryMost : body.capacity();
  };
  uint64_t total = 0;
  for (;;) {
    if (total == memoryRoom()) {
      if (total > RequestRecord::kBodyMemoryLimit) {
        std::optional<BodyReferenceSearch> search;
        if (searchReference) {
          search.emplace();
          // The outcome is read once the whole body has gone by.
          (void)search->feed(body.storage(), body.storedLength());
        }
        // Past the memory limit the body goes to a spool or fails; it never
        // grows in memory.
        if (!MoveBodyToSpool(request)) {
          NoSpoolDetail();
          return false;
        }
        // The rest goes to the spool, up to one byte past the limit.
        const int64_t got = ReadIntoSpool(io, request->spool, limit + 1 - total,
                                          search ? &*search : nullptr);
        if (got < 0) return false;
        if (total + static_cast<uint64_t>(got) > limit) {
          TooLargeDetail(limit);
          return false;
        }
        if (search) search->finish(request);
        return true;
      }
      // Doubling, up to memoryMost.
      uint64_t grow = total == 0 ? kFirstRoom : total * 2;
      if (grow > memoryMost) grow = memoryMost;
      if (!body.reserve(static_cast<uint32_t>(grow))) return false;
    }
    const uint32_t room = static_cast<uint32_t>(memoryRoom() - total);
    const long got = ReadFully(io, body.storage() + total, room);
    if (got < 0) return false;
    body.setLength(static_cast<uint32_t>(total + static_cast<uint64_t>(got)));
    total += static_cast<uint64_t>(got);
    if (total > limit) {
      TooLargeDetail(limit);
      return false;
    }
    if (static_cast<uint32_t>(got) < room) return true;
  }
}

namespace {

// The body, then the fields; false when the body cannot be had.
bool FillRequest(RequestRecord* request, const char* commandLine) {
  // The body comes first: the fields are not needed when it cannot be had.
  // A client with several servers looks for a user reference in it.
  if (!ReadRequestBody(request, ClientListsSeveralServers(),
                       ReadMaxRequestBody())) {
    return false;
  }

  CgiIo& io = CurrentCgiIo();
  for (int i = 0; i < RequestRecord::kFieldCount; ++i) {
    switch (i) {
      case RequestRecord::kContentLength: {
        // Without CONTENT_LENGTH the body was read to the end of input (or
        // there is none): the server sees the length it is sent with.
        const char* value = io.getEnv("CONTENT_LENGTH");
        if (value != nullptr) {
          SetRequestField(request, i, value);
        } else {
          SetRequestField(request, i,
                          std::to_string(request->BodyLength()).c_str());
        }
        break;
      }
      case RequestRecord::kCommandLine:
        SetCookieField(request, RequestRecord::kCookieIncoming,
                       io.getEnv("HTTP_COOKIE"));
        SetRequestField(request, i, commandLine != nullptr ? commandLine : "");
        break;
      case RequestRecord::kFullHeader:
        SetRequestField(request, i, "");
        break;
      default:
        if (kFieldVariables[i] != nullptr) {
          SetRequestField(request, i, io.getEnv(kFieldVariables[i]));
        }
        break;
    }
  }
  return true;
}

}  // namespace

RequestRecord* CaptureRequest(MwspClient* client, const char* commandLine) {
  errorState.SetError(603, nullptr);
  RequestRecord* request = NewRequest(client);
  if (request == nullptr) return nullptr;
  // An allocation that throws (the search of a spooled body allocates) still
  // gives the record and its spool back: a process that serves further
  // requests would keep them otherwise.
  try {
    if (FillRequest(request, commandLine)) return request;
  } catch (...) {
    FreeRequest(client, request);
    throw;
  }
  FreeRequest(client, request);
  return nullptr;
}
