#include <cerrno>
#include <cstdint>

#include "gateway/cgi_io.h"
#include "gateway/front_end.h"
#include "runtime/memory_hints.h"

namespace {

bool IsLenientSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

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
constexpr uint32_t kBodyPiece = 8u << 20;

// ReadFully for a body of any size: the count read, short at the end of
// input; -1 on error.
long ReadBody(CgiIo& io, char* storage, uint32_t size) {
  AdviseLargeFill(storage, size);
  long total = 0;
  while (size > 0) {
    const uint32_t piece = size < kBodyPiece ? size : kBodyPiece;
    (void)PrepareFill(storage + total, piece);
    const long got = ReadFully(io, storage + total, piece);
    if (got < 0) return -1;
    total += got;
    if (static_cast<uint32_t>(got) < piece) break;
    size -= piece;
  }
  return total;
}

}  // namespace

bool ParseContentLength(const char* text, int32_t* out) {
  const char* p = text;
  while (IsLenientSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate the magnitude; one past INT32_MAX is the most a negative
  // value may reach.
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) return false;
  }
  *out = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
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

bool ReadRequestBody(RequestRecord* request) {
  CgiIo& io = CurrentCgiIo();
  const char* lengthText = io.getEnv("CONTENT_LENGTH");
  if (lengthText == nullptr) return true;
  int32_t wanted = 0;
  if (!ParseContentLength(lengthText, &wanted) || wanted < 0) return false;
  if (wanted == 0) return true;

  char* storage = ReserveBody(request, wanted);
  if (storage == nullptr) return false;
  const long got = ReadBody(io, storage, static_cast<uint32_t>(wanted));
  if (got < 0) return false;
  SetBodyLength(request, static_cast<uint32_t>(got));
  return got == wanted;
}

RequestRecord* CaptureRequest(MwspClient* client, const char* commandLine) {
  RequestRecord* request = NewRequest(client);
  if (request == nullptr) return nullptr;
  // The body comes first: the fields are not needed when it cannot be had.
  if (!ReadRequestBody(request)) {
    FreeRequest(client, request);
    return nullptr;
  }

  CgiIo& io = CurrentCgiIo();
  for (int i = 0; i < RequestRecord::kFieldCount; ++i) {
    switch (i) {
      case RequestRecord::kContentLength: {
        const char* value = io.getEnv("CONTENT_LENGTH");
        SetRequestField(request, i, value != nullptr ? value : "0");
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
  return request;
}
