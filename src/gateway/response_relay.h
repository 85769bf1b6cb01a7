#pragma once

#include <cstdint>

#include "client/mwsp_client.h"
#include "wire/mw_text.h"

class CgiIo;

// A header block taken apart as far as its status line. The record does not
// own the text that `rest` points into; the text must outlive it.
struct ParsedHeader {
  static constexpr int32_t kTag = 96;

  int32_t tag = kTag;
  int32_t status = 500;  // until a status line has been parsed
  MwText reason;
  const char* rest = nullptr;  // just past the status line's CR LF
};

// Reads the answer through the client and hands every piece to handler with
// userData (see ChunkHandler in client/mwsp_client.h). False for an invalid
// client, a broken stream or a handler that asked to stop.
bool ProcessClientResponse(MwspClient* client, int32_t callerValue,
                           ChunkHandler handler, void* userData);
// The client option "PARSEFILEPATHS" by the option rule.
bool ParseFilePathsOption();
// The confinement of file requests from the client key "FILEREQUESTROOTS":
// none without the key; with it, its directories (none at all for an empty
// value).
FileRequestRoots FileRequestRootsOption();

// The handler and user data of one ProcessClientResponse call; the client
// gets it as the caller context of ChunkTrampoline.
struct RelayContext {
  ChunkHandler handler;
  void* userData;
};
// Calls context's handler with context's user data; false for no context.
bool ChunkTrampoline(MwspClient* client, int32_t callerValue, int32_t kind,
                     const char* bytes, uint32_t count, void* context);

// The entry point's handler: writes header blocks (without the status line
// unless in "nph-" mode) and body chunks to the current CgiIo and flushes at
// the end message. False for a header block without a valid status line.
bool RelayChunk(MwspClient* client, int32_t callerValue, int32_t kind,
                const char* bytes, uint32_t count, void* userData);

// True when name begins with "nph-" (case-sensitive): the output must then
// start with an HTTP status line.
bool IsNphMode(const char* name);

// Parses the status line at the start of text[0, count). Null when there is
// none or it is malformed; otherwise a record to free with FreeParsedHeader.
ParsedHeader* ParseResponseHeader(const char* text, uint32_t count);
// The text after the status line; null for a record whose tag is not 96.
const char* HeaderRest(const ParsedHeader* parsed);
// Releases a record whose tag is 96; ignores anything else.
void FreeParsedHeader(ParsedHeader* parsed);
// "HTTP/" digits "." [digits] " " three digits " " reason CR LF, checked
// from p and never past limit. On success fills status and reason and
// returns the position after the LF; otherwise null.
const char* ParseStatusLine(const char* p, const char* limit,
                            ParsedHeader* parsed);

// In "nph-" mode, the status line and "Server:" line that precede an error
// page; nothing otherwise. Both lines end with LF alone.
void WriteNphErrorStatus(const char* name, CgiIo& out);
