// The protocol's own floor: the least a client of the application server
// must do for one request (bench/mwsp_floor.h), writing the answer to
// standard output as a CGI program does.
//
// usage: floor-client PORT [BODY_BYTES]
//        floor-client            (as a CGI program: the port is read from
//                                 the file floor.port in the directory that
//                                 MARBLEWICK_CONFIG_DIR names)

#define _GNU_SOURCE  // memmem in mwsp_floor.h

#include <stdio.h>

#include "mwsp_floor.h"

static int WriteAll(void* context, const char* p, size_t n) {
  (void)context;
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

static int Fail(const char* what) {
  fprintf(stderr, "floor-client: %s\n", what);
  return 1;
}

// The port of the CGI form: web servers pass no arguments, but they do pass
// the configuration directory of the gateway.
static long PortFromConfigDir(void) {
  const char* dir = getenv("MARBLEWICK_CONFIG_DIR");
  char path[4096];
  if (dir == NULL ||
      snprintf(path, sizeof path, "%s/floor.port", dir) >= (int)sizeof path) {
    return 0;
  }
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  long port = 0;
  if (fscanf(f, "%5ld", &port) != 1) port = 0;
  fclose(f);
  return port;
}

int main(int argc, char** argv) {
  if (argc > 3) {
    fprintf(stderr, "usage: floor-client [PORT [BODY_BYTES]]\n");
    return 2;
  }
  const long port = argc > 1 ? strtol(argv[1], NULL, 10) : PortFromConfigDir();
  const long long bodyBytes = argc == 3 ? strtoll(argv[2], NULL, 10) : 0;
  if (port <= 0 || port > 65535 || bodyBytes < 0 || bodyBytes > UINT32_MAX) {
    return Fail("bad arguments");
  }
  struct FloorBuffer buffer = {malloc(kIoSize), kIoSize, 0};
  if (buffer.bytes == NULL) return Fail("out of memory");
  const char* failure =
      FloorConverse(port, (uint64_t)bodyBytes, 0, WriteAll, NULL, &buffer);
  free(buffer.bytes);
  return failure != NULL ? Fail(failure) : 0;
}
