/*
 * Connects libfcgi requests to the gateway. StartFrontEnd restarts the gateway's front end.
 * ServeFcgiRequest lends the gateway an FcgiCgiIo over the request's streams while ServeRequest
 * runs, then closes those streams. InputEnded decides from the input stream whether the connection
 * can carry another request.
 */
#include "fcgi_request.h"

#include <cstdio>

#include "fcgi_cgi_io.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "log/event_log.h"

namespace mwfcgi {

bool StartFrontEnd(bool wasStarted, bool logFailure) {
  if (wasStarted) GatewayShutdown();
  const bool started = GatewayInit(false, nullptr, clientName);
  if (!started && logFailure) {
    LogEvent(kSeverityError, kCategoryStart,
             "client %s: start-up failed, requests get the 601 page: %s",
             clientName, errorState.detail.cStr());
  }
  return started;
}

int ServeFcgiRequest(FCGX_Request* request, bool started,
                     const char* programPath) {
  const char* commandLine = FCGX_GetParam("SCRIPT_FILENAME", request->envp);
  FcgiCgiIo io(request);
  CgiIo* previous = SetCurrentCgiIo(&io);
  const int code =
      ServeRequest(started, commandLine != nullptr ? commandLine : programPath);
  // The FcgiCgiIo lives on this stack frame, so the previous one is put back before it goes.
  SetCurrentCgiIo(previous);
  // Set before out closes, so the end-of-request record carries the code.
  FCGX_SetExitStatus(code, request->out);
  FCGX_FClose(request->err);
  FCGX_FClose(request->out);
  return code;
}

bool InputEnded(FCGX_Request* request) {
  if (FCGX_GetError(request->in) != 0) return false;
  if (FCGX_HasSeenEOF(request->in) != 0) return true;
  // The gateway reads no more than CONTENT_LENGTH, which leaves the empty
  // record that ends the stream; it normally came with the body.
  return FCGX_GetChar(request->in) == EOF &&
         FCGX_HasSeenEOF(request->in) != 0 && FCGX_GetError(request->in) == 0;
}

}  // namespace mwfcgi
