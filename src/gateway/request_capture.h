#pragma once

#include <cstdint>

#include "gateway/client_rules.h"

class MwspClient;
struct RequestRecord;

// The capture of one CGI request: the front end's CaptureRequest and the
// reading of the request body, through the current CgiIo (cgi_io.h). A
// larger body than RequestRecord::kBodyMemoryLimit goes to the record's
// spool. The limits are kMaxBodyLength and the client's MAXREQUESTBODY
// (client_rules.h).

// Fills a new request record from the CGI variables and the body on the
// current CgiIo's input. Null, with no record left behind, when the body
// cannot be read whole, is larger than the client takes (ReadMaxRequestBody)
// or the client is invalid. Sets errorState to 603; a body over the limit
// or without a spool leaves its reason as the detail.
RequestRecord* CaptureRequest(MwspClient* client, const char* commandLine);
// Reads "CONTENT_LENGTH" bytes of body into the record; without
// "CONTENT_LENGTH", a chunked body ("HTTP_TRANSFER_ENCODING" names chunked)
// runs to the end of input. True when there is no body or all of it
// arrived; the bytes that did arrive stay in the body. A CONTENT_LENGTH
// above limit fails before anything is read, a chunked body at the first
// byte past it. A body larger than RequestRecord::kBodyMemoryLimit goes to
// the record's spool, and fails when no spool can be had or written: it is
// never held in memory instead. With searchReference, a spooled body is
// searched for a user reference on its way there
// (RequestRecord::bodyReference), so that the selection of a server need
// not read it back. A body over the limit or without a spool sets the
// detail of errorState.
[[nodiscard]] bool ReadRequestBody(RequestRecord* request,
                                   bool searchReference = false,
                                   uint64_t limit = kMaxBodyLength);
// Reads the body to the end of input, in memory and then, past
// RequestRecord::kBodyMemoryLimit, in the spool. False on a read error,
// when no spool can be had or written, or when the body is longer than
// limit bytes. searchReference as for ReadRequestBody.
[[nodiscard]] bool ReadBodyToEnd(RequestRecord* request, uint64_t limit,
                                 bool searchReference = false);
// Reads a CONTENT_LENGTH value the lenient way: optional leading white
// space and sign, then decimal digits up to the first other character; no
// digits reads as 0. False when the value lies outside the 32-bit signed
// range.
[[nodiscard]] bool ParseContentLength(const char* text, int32_t* out);
