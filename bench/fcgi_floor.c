// The FastCGI floor: a minimal libfcgi responder that serves each request
// with the protocol's least conversation (bench/mwsp_floor.h) with the
// application server at 127.0.0.1:SERVER_PORT, handing every piece of the
// answer to the web server as it comes. What a FastCGI front end of the
// application server cannot do with less. WORKERS processes (1 by default)
// share the listening socket, as the workers of a prefork front end do;
// SIGTERM to the first one stops them all.
//
// usage: fcgi-floor unix:PATH|ADDRESS:PORT SERVER_PORT [WORKERS]

#define _GNU_SOURCE  // memmem in mwsp_floor.h

#include <fcgiapp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include "mwsp_floor.h"

static int PutAll(void* context, const char* bytes, size_t n) {
  FCGX_Stream* out = context;
  return FCGX_PutStr(bytes, (int)n, out) == (int)n;
}

enum { kMaxWorkers = 64 };
static pid_t workers[kMaxWorkers];
static int workerCount;

static void StopWorkers(int signo) {
  (void)signo;
  for (int i = 0; i < workerCount; ++i) kill(workers[i], SIGTERM);
  _exit(0);
}

static int Serve(int listener, long port) {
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

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr,
            "usage: fcgi-floor unix:PATH|ADDRESS:PORT SERVER_PORT [WORKERS]\n");
    return 2;
  }
  const char* listen = argv[1];
  if (strncmp(listen, "unix:", 5) == 0) listen += 5;
  const long port = strtol(argv[2], NULL, 10);
  const long count = argc == 4 ? strtol(argv[3], NULL, 10) : 1;
  if (port <= 0 || port > 65535 || count < 1 || count > kMaxWorkers) return 2;
  signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0) return 1;
  const int listener = FCGX_OpenSocket(listen, 1024);
  if (listener < 0) {
    fprintf(stderr, "fcgi-floor: cannot listen on %s\n", argv[1]);
    return 1;
  }
  if (count == 1) return Serve(listener, port);
  signal(SIGTERM, StopWorkers);
  signal(SIGINT, StopWorkers);
  for (long i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      return Serve(listener, port);
    }
    if (pid > 0) workers[workerCount++] = pid;
  }
  while (wait(NULL) > 0 || errno == EINTR) {
  }
  return 0;
}
