#include "worker.h"

#include <fcgiapp.h>

#include <cstdio>

#include "fcgi/fcgi_request.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "gateway/response_relay.h"
#include "log/event_log.h"
#include "process.h"

namespace mwfcgi::win {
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
    ServeFcgiRequest(&request, started, programPath);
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
