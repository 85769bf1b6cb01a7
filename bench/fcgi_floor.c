// The FastCGI floor: a minimal libfcgi responder that serves each request
// with the protocol's least conversation (bench/mwsp_floor.h) with the
// application server at 127.0.0.1:SERVER_PORT, handing every piece of the
// answer to the web server as it comes. What a FastCGI front end of the
// application server cannot do with less.
//
// usage: fcgi-floor unix:PATH|ADDRESS:PORT SERVER_PORT

#include "mwsp_floor.h"

#include <fcgiapp.h>
#include <signal.h>
#include <stdio.h>

static int PutAll(void* context, const char* bytes, size_t n) {
  FCGX_Stream* out = context;
  return FCGX_PutStr(bytes, (int)n, out) == (int)n;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fcgi-floor unix:PATH|ADDRESS:PORT SERVER_PORT\n");
    return 2;
  }
  const char* listen = argv[1];
  if (strncmp(listen, "unix:", 5) == 0) listen += 5;
  const long port = strtol(argv[2], NULL, 10);
  if (port <= 0 || port > 65535) return 2;
  signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0) return 1;
  const int listener = FCGX_OpenSocket(listen, 1024);
  if (listener < 0) {
    fprintf(stderr, "fcgi-floor: cannot listen on %s\n", argv[1]);
    return 1;
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, listener, 0) != 0) return 1;
  struct FloorBuffer buffer = {malloc(kIoSize), kIoSize, 0};
  if (buffer.bytes == NULL) return 1;
  static char drain[65536];
  while (FCGX_Accept_r(&request) >= 0) {
    while (FCGX_GetStr(drain, sizeof drain, request.in) > 0) {
    }
    const char* failure =
        FloorConverse(port, 0, -1, PutAll, request.out, &buffer);
    FCGX_SetExitStatus(failure != NULL, request.out);
    FCGX_Finish_r(&request);
  }
  return 0;
}
