/*
 * Relays a client's response to the current CGI output. ProcessClientResponse wraps the caller's
 * handler and data in a RelayContext, which ChunkTrampoline unpacks on each chunk the client
 * delivers. RelayChunk is one such handler: it writes body chunks as they come and parses each
 * header block's status line. For an "nph-" client name it copies the block whole; otherwise it
 * writes the fields after the status line, first adding a Status field when relayStatusField asks
 * for one. A ParsedHeader comes from ParseResponseHeader and goes back through FreeParsedHeader,
 * and both that and HeaderRest check its tag.
 */
#include "gateway/response_relay.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "gateway/cgi_io.h"
#include "gateway/client_rules.h"
#include "gateway/front_end.h"

// Read by RelayChunk on each header block; when true, a status other than 200 reaches non-nph
// output as a Status field.
bool relayStatusField = false;

namespace {

constexpr const char kNphErrorStatus[] = "500 Internal Server Error";
constexpr const char kStatusField[] = "Status:";

// True when a line of the header fields in [p, limit) starts with
// "Status:" in any letter case.
bool HasStatusField(const char* p, const char* limit) {
  // Seven bytes, without the terminating NUL.
  const size_t n = sizeof(kStatusField) - 1;
  while (p < limit) {
    // Only line starts are compared: p begins at the block and then moves just past each newline.
    // The length check keeps strncasecmp inside the range.
    if (static_cast<size_t>(limit - p) >= n &&
        strncasecmp(p, kStatusField, n) == 0) {
      return true;
    }
    const void* end = std::memchr(p, '\n', static_cast<size_t>(limit - p));
    if (end == nullptr) break;
    p = static_cast<const char*>(end) + 1;
  }
  return false;
}

// "Status: 302 Found\r\n" for the parsed status line.
void WriteStatusField(CgiIo& out, const ParsedHeader& parsed) {
  char code[8];
  // The status holds three digits, so 302 gives " 302 ", five characters and the NUL in eight
  // bytes.
  std::snprintf(code, sizeof code, " %03d ", static_cast<int>(parsed.status));
  out.write(kStatusField, sizeof(kStatusField) - 1);
  out.write(code, std::strlen(code));
  out.write(parsed.reason.cStr(), parsed.reason.length());
  out.write("\r\n", 2);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void WriteText(CgiIo& out, const char* text) {
  out.write(text, std::strlen(text));
}

}  // namespace

bool ProcessClientResponse(MwspClient* client, int32_t callerValue,
                           ChunkHandler handler, void* userData) {
  if (!IsValidClient(client)) return false;
  // The context lives on this frame for the whole of processResponse, which hands its address to
  // ChunkTrampoline.
  RelayContext context{handler, userData};
  const ClientSettings& settings = CurrentClientSettings();
  client->setFileRequestRoots(settings.fileRequestRoots);
  return client->processResponse(ChunkTrampoline, callerValue, &context,
                                 settings.parseFilePaths);
}

bool ParseFilePathsOption() { return CurrentClientSettings().parseFilePaths; }

FileRequestRoots FileRequestRootsOption() {
  return CurrentClientSettings().fileRequestRoots;
}

bool ChunkTrampoline(MwspClient* client, int32_t callerValue, int32_t kind,
                     const char* bytes, uint32_t count, void* context) {
  // A null context gives false, returned to the client as the handler's answer.
  if (context == nullptr) return false;
  RelayContext* relay = static_cast<RelayContext*>(context);
  return relay->handler(client, callerValue, kind, bytes, count,
                        relay->userData);
}

bool RelayChunk(MwspClient* /*client*/, int32_t /*callerValue*/, int32_t kind,
                const char* bytes, uint32_t count, void* /*userData*/) {
  CgiIo& out = CurrentCgiIo();
  switch (kind) {
    case kBodyChunk:
      if (count != 0) out.write(bytes, count);
      return true;
    case kHeaderBlock: {
      // A block without a valid status line writes nothing and fails.
      ParsedHeader* parsed = ParseResponseHeader(bytes, count);
      if (parsed == nullptr) return false;
      if (IsNphMode(clientName)) {
        out.write(bytes, count);
      } else {
        // Up to the block's first NUL, as for a zero-terminated string.
        const char* rest = HeaderRest(parsed);
        // The bytes of the block that follow the status line.
        size_t room = static_cast<size_t>(bytes + count - rest);
        const void* nul = std::memchr(rest, '\0', room);
        size_t length =
            nul != nullptr ? static_cast<const char*>(nul) - rest : room;
        // A 404 block with no Status field, for example, gets "Status: 404 Not Found\r\n" written
        // before its fields.
        if (relayStatusField && parsed->status != 200 &&
            !HasStatusField(rest, rest + length)) {
          WriteStatusField(out, *parsed);
        }
        if (length != 0) out.write(rest, length);
      }
      FreeParsedHeader(parsed);
      return true;
    }
    case kEndOfResponse:
      // What waits of the answer leaves when the output is closed, right
      // after: in one write with the end of a FastCGI answer, where a flush
      // here would make that two.
      return true;
    default:
      // File requests are answered by the client; unknown kinds pass.
      return true;
  }
}

bool IsNphMode(const char* name) {
  return name != nullptr && std::strncmp(name, "nph-", 4) == 0;
}

const char* ParseStatusLine(const char* p, const char* limit,
                            ParsedHeader* parsed) {
  static constexpr char kVersionWord[] = "HTTP/";
  constexpr size_t kVersionWordLength = sizeof(kVersionWord) - 1;
  // For "HTTP/1.1 302 Found\r\n" this takes status 302 and reason "Found", and returns the byte
  // after the CRLF.
  if (limit - p < static_cast<ptrdiff_t>(kVersionWordLength) ||
      std::memcmp(p, kVersionWord, kVersionWordLength) != 0) {
    return nullptr;
  }
  p += kVersionWordLength;

  const char* digits = p;
  while (p < limit && IsDigit(*p)) ++p;
  // The major version needs at least one digit; the minor may have none.
  if (p == digits || p == limit || *p != '.') return nullptr;
  ++p;
  while (p < limit && IsDigit(*p)) ++p;
  if (p == limit || *p != ' ') return nullptr;
  ++p;

  // Exactly three digits and a space, so "HTTP/1.0 200\r\n" without a reason fails.
  if (limit - p < 4 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2]) ||
      p[3] != ' ') {
    return nullptr;
  }
  int32_t status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  p += 4;

  // The reason runs to the first CR; a NUL ends the text before any CR.
  const char* reason = p;
  while (p < limit && *p != '\r' && *p != '\0') ++p;
  // A NUL or the end of the range before the CRLF fails here.
  if (limit - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;

  parsed->status = status;
  parsed->reason.assign(reason, static_cast<uint32_t>(p - reason));
  return p + 2;
}

ParsedHeader* ParseResponseHeader(const char* text, uint32_t count) {
  // Empty text, or text starting with a NUL, fails before anything is allocated.
  if (text == nullptr || count == 0 || *text == '\0') return nullptr;
  // A failed allocation reads as a failed parse.
  ParsedHeader* parsed = new (std::nothrow) ParsedHeader();
  if (parsed == nullptr) return nullptr;
  const char* rest = ParseStatusLine(text, text + count, parsed);
  if (rest == nullptr) {
    FreeParsedHeader(parsed);
    return nullptr;
  }
  // rest points into the caller's text, which must stay alive as long as the header is used.
  parsed->rest = rest;
  return parsed;
}

const char* HeaderRest(const ParsedHeader* parsed) {
  if (parsed == nullptr || parsed->tag != ParsedHeader::kTag) return nullptr;
  return parsed->rest;
}

void FreeParsedHeader(ParsedHeader* parsed) {
  if (parsed == nullptr || parsed->tag != ParsedHeader::kTag) return;
  parsed->tag = 0;
  delete parsed;
}

void WriteNphErrorStatus(const char* name, CgiIo& out) {
  if (!IsNphMode(name)) return;
  // Without SERVER_PROTOCOL the line starts with "HTTP/1.0".
  const char* protocol = out.getEnv("SERVER_PROTOCOL");
  if (protocol != nullptr) {
    WriteText(out, protocol);
    WriteText(out, " ");
  } else {
    WriteText(out, "HTTP/1.0 ");
  }
  WriteText(out, kNphErrorStatus);
  WriteText(out, "\n");
  const char* software = out.getEnv("SERVER_SOFTWARE");
  if (software != nullptr) {
    WriteText(out, "Server: ");
    WriteText(out, software);
    WriteText(out, "\n");
  }
}
