// The protocol's own floor: the least a client of the application server
// must do for one request. It sends a minimal RequestMessage (optionally
// with a body read from standard input), then reads the answer with large
// reads, acknowledges each header block and body chunk as soon as it is
// whole, and writes it to standard output at once: the header block without
// its status line, as a CGI program writes it, and each chunk whole.
//
// usage: floor-client PORT [BODY_BYTES]
//        floor-client            (as a CGI program: the port is read from
//                                 the file floor.port in the directory that
//                                 MARBLEWICK_CONFIG_DIR names)

#define _GNU_SOURCE  // memmem

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  kRequestMessage = 1,
  kBodyChunk = 4,
  kHeaderBlock = 6,
  kEndOfResponse = 7,
  kRequestFields = 25,
  kFrameHead = 12,  // magic, marker, kind
  kIoSize = 1 << 20,
};
static const uint32_t kMarker = 0xFFFDFFFDu;

static int SendAll(int fd, const void* bytes, size_t n) {
  const char* p = bytes;
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

static int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

static char* PutU32(char* p, uint32_t v) {
  const uint32_t wire = htonl(v);
  memcpy(p, &wire, 4);
  return p + 4;
}

static uint32_t GetU32(const char* p) {
  uint32_t wire;
  memcpy(&wire, p, 4);
  return ntohl(wire);
}

static char* PutHead(char* p, uint32_t kind) {
  memcpy(p, "MWSP", 4);
  return PutU32(PutU32(p + 4, kMarker), kind);
}

// Sends the request: the header, document time 0, the body (BODY_BYTES
// copied from standard input as they come), 25 empty fields, the end mark.
static int SendRequest(int fd, uint64_t bodyBytes) {
  char head[kFrameHead + 8];
  char* p = PutHead(head, kRequestMessage);
  p = PutU32(p, 0);
  p = PutU32(p, (uint32_t)bodyBytes);
  if (!SendAll(fd, head, (size_t)(p - head))) return 0;
  if (bodyBytes > 0) {
    char* piece = malloc(kIoSize);
    if (piece == NULL) return 0;
    while (bodyBytes > 0) {
      const size_t want = bodyBytes < kIoSize ? (size_t)bodyBytes : kIoSize;
      const ssize_t got = read(0, piece, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !SendAll(fd, piece, (size_t)got)) {
        free(piece);
        return 0;
      }
      bodyBytes -= (uint64_t)got;
    }
    free(piece);
  }
  char tail[kRequestFields * 8 + 4];
  memset(tail, 0, kRequestFields * 8);
  memcpy(tail + kRequestFields * 8, "END!", 4);
  return SendAll(fd, tail, sizeof tail);
}

static int SendAcknowledgement(int fd, uint32_t kind) {
  char ack[kFrameHead + 8];
  char* p = PutHead(ack, kind);
  p = PutU32(p, 1);
  memcpy(p, "END!", 4);
  return SendAll(fd, ack, sizeof ack);
}

// The receive buffer: one whole message at a time (the server sends the
// next one only after the acknowledgement).
static char* buffer;
static size_t capacity;
static size_t have;

// Receives until the buffer holds at least `want` bytes, in reads as large
// as the free room.
static int Need(int fd, size_t want) {
  if (want > capacity) {
    char* grown = realloc(buffer, want);
    if (grown == NULL) return 0;
    buffer = grown;
    capacity = want;
  }
  while (have < want) {
    const ssize_t got = recv(fd, buffer + have, capacity - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    have += (size_t)got;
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
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    return Fail("cannot connect");
  }
  if (!SendRequest(fd, (uint64_t)bodyBytes)) return Fail("cannot send");

  capacity = kIoSize;
  buffer = malloc(capacity);
  if (buffer == NULL) return Fail("out of memory");
  for (;;) {
    if (!Need(fd, kFrameHead)) return Fail("answer broken off");
    if (memcmp(buffer, "MWSP", 4) != 0 || GetU32(buffer + 4) != kMarker) {
      return Fail("bad message header");
    }
    const uint32_t kind = GetU32(buffer + 8);
    if (kind == kEndOfResponse) break;
    if (kind != kBodyChunk && kind != kHeaderBlock) {
      return Fail("unexpected message kind");
    }
    if (!Need(fd, kFrameHead + 4)) return Fail("answer broken off");
    const size_t count = GetU32(buffer + kFrameHead);
    const size_t length = kFrameHead + 4 + count + 4;
    if (!Need(fd, length)) return Fail("answer broken off");
    if (memcmp(buffer + length - 4, "END!", 4) != 0) return Fail("no end mark");
    if (!SendAcknowledgement(fd, kind)) return Fail("cannot acknowledge");
    const char* bytes = buffer + kFrameHead + 4;
    size_t n = count;
    if (kind == kHeaderBlock) {
      const char* rest = memmem(bytes, n, "\r\n", 2);
      if (rest == NULL) return Fail("no status line");
      n -= (size_t)(rest + 2 - bytes);
      bytes = rest + 2;
    }
    if (n > 0 && !WriteAll(1, bytes, n)) return Fail("cannot write");
    // The server waits for the acknowledgement, so nothing follows the
    // message in the buffer.
    have -= length;
    if (have > 0) memmove(buffer, buffer + length, have);
  }
  close(fd);
  free(buffer);
  return 0;
}
