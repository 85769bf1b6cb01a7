#include "worker.h"

#include <fcgiapp.h>

#include <cstdio>

#include "fcgi/fcgi_cgi_io.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "gateway/response_relay.h"
#include "log/event_log.h"
#include "process.h"

namespace mwfcgi::win {
namespace {

// Start-up in the long-lived mode. A front end that started before is shut
// down first: its refresher released a definition that no longer loads.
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

// True when the request's body was read to its end, so that the next
// request on a kept connection starts where libfcgi looks for it.
bool InputEnded(FCGX_Request* request) {
  if (FCGX_GetError(request->in) != 0) return false;
  if (FCGX_HasSeenEOF(request->in) != 0) return true;
  return FCGX_GetChar(request->in) == EOF &&
         FCGX_HasSeenEOF(request->in) != 0 && FCGX_GetError(request->in) == 0;
}

}  // namespace

int RunWorker(const Options& options, const char* programPath) {
  relayStatusField = true;
  if (FCGX_Init() != 0) {
    std::fprintf(stderr, "mwfcgi: libfcgi did not start\n");
    return 1;
  }
  if (FCGX_IsCGI()) {
    std::fprintf(stderr,
                 "mwfcgi: standard input is no FastCGI listener: IIS starts "
                 "the program with its pipe there, else give --listen\n");
    return 2;
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, 0, 0) != 0) return 1;

  bool started = StartFrontEnd(false, true);
  bool failureLogged = !started;
  uint64_t served = 0;
  while (!StopRequested() &&
         (options.maxRequests == 0 || served < options.maxRequests)) {
    // Waits for the web server: IIS connects to the pipe, a TCP peer that
    // libfcgi's accept lets through (FCGI_WEB_SERVER_ADDRS) connects.
    if (FCGX_Accept_r(&request) < 0) break;
    if (!BeginRequest()) break;
    if (!started || !DefinitionLoaded()) {
      started = StartFrontEnd(started, started || !failureLogged);
      failureLogged = !started;
    }
    const char* commandLine = FCGX_GetParam("SCRIPT_FILENAME", request.envp);
    FcgiCgiIo io(&request);
    CgiIo* previous = SetCurrentCgiIo(&io);
    const int code = ServeRequest(
        started, commandLine != nullptr ? commandLine : programPath);
    SetCurrentCgiIo(previous);
    // The end-of-request record carries the step's code.
    FCGX_SetExitStatus(code, request.out);
    FCGX_FClose(request.err);
    FCGX_FClose(request.out);
    // A body left unread would be taken for the next request's records:
    // such a connection ends with this request.
    if (!InputEnded(&request)) request.keepConnection = 0;
    FCGX_Finish_r(&request);
    EndRequest();
    ++served;
  }
  FCGX_Free(&request, 1);
  if (started) GatewayShutdown();
  return 0;
}

}  // namespace mwfcgi::win
