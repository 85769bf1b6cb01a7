// The least a client of the application server must do for one request,
// shared by the floor programs of scripts/bench: send a minimal
// RequestMessage (optionally with a body read from a descriptor), then read
// the answer with large reads, acknowledge each header block and body chunk
// as soon as it is whole, and hand it on at once: the header block without
// its status line, as a CGI program writes it, and each chunk whole.
#ifndef MWSP_FLOOR_H
#define MWSP_FLOOR_H

// REQUIRES: _GNU_SOURCE defined before the first include (memmem).

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// The protocol's constants, copied on purpose: these programs are plain C.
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

// Where the answer goes: 1 when all n bytes were taken.
typedef int (*FloorSink)(void* context, const char* bytes, size_t n);

// The receive buffer of one conversation: one whole message at a time (the
// server sends the next one only after the acknowledgement).
struct FloorBuffer {
  char* bytes;
  size_t capacity;
  size_t have;
};

static int FloorSendAll(int fd, const void* bytes, size_t n) {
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

static char* FloorPutU32(char* p, uint32_t v) {
  const uint32_t wire = htonl(v);
  memcpy(p, &wire, 4);
  return p + 4;
}

static uint32_t FloorGetU32(const char* p) {
  uint32_t wire;
  memcpy(&wire, p, 4);
  return ntohl(wire);
}

static char* FloorPutHead(char* p, uint32_t kind) {
  memcpy(p, "MWSP", 4);
  return FloorPutU32(FloorPutU32(p + 4, kMarker), kind);
}

// The request: the header, document time 0, the body (bodyBytes copied from
// bodyFd as they come), 25 empty fields, the end mark.
static int FloorSendRequest(int fd, uint64_t bodyBytes, int bodyFd) {
  char head[kFrameHead + 8];
  char* p = FloorPutHead(head, kRequestMessage);
  p = FloorPutU32(p, 0);
  p = FloorPutU32(p, (uint32_t)bodyBytes);
  if (!FloorSendAll(fd, head, (size_t)(p - head))) return 0;
  if (bodyBytes > 0) {
    char* piece = malloc(kIoSize);
    if (piece == NULL) return 0;
    while (bodyBytes > 0) {
      const size_t want = bodyBytes < kIoSize ? (size_t)bodyBytes : kIoSize;
      const ssize_t got = read(bodyFd, piece, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !FloorSendAll(fd, piece, (size_t)got)) {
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
  return FloorSendAll(fd, tail, sizeof tail);
}

static int FloorAcknowledge(int fd, uint32_t kind) {
  char ack[kFrameHead + 8];
  char* p = FloorPutHead(ack, kind);
  p = FloorPutU32(p, 1);
  memcpy(p, "END!", 4);
  return FloorSendAll(fd, ack, sizeof ack);
}

// Receives until the buffer holds at least `want` bytes, in reads as large
// as the free room.
static int FloorNeed(int fd, struct FloorBuffer* b, size_t want) {
  if (want > b->capacity) {
    char* grown = realloc(b->bytes, want);
    if (grown == NULL) return 0;
    b->bytes = grown;
    b->capacity = want;
  }
  while (b->have < want) {
    const ssize_t got = recv(fd, b->bytes + b->have, b->capacity - b->have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    b->have += (size_t)got;
  }
  return 1;
}

// Connects to 127.0.0.1:port; the descriptor or -1.
static int FloorConnect(long port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// One whole conversation with the server at 127.0.0.1:port, the answer
// handed to sink. Null on success, else what went wrong. b is reused from
// one conversation to the next (start it zeroed).
static const char* FloorConverse(long port, uint64_t bodyBytes, int bodyFd,
                                 FloorSink sink, void* context,
                                 struct FloorBuffer* b) {
  const int fd = FloorConnect(port);
  if (fd < 0) return "cannot connect";
  const char* failure = NULL;
  b->have = 0;
  if (!FloorSendRequest(fd, bodyBytes, bodyFd)) failure = "cannot send";
  while (failure == NULL) {
    if (!FloorNeed(fd, b, kFrameHead)) {
      failure = "answer broken off";
      break;
    }
    if (memcmp(b->bytes, "MWSP", 4) != 0 ||
        FloorGetU32(b->bytes + 4) != kMarker) {
      failure = "bad message header";
      break;
    }
    const uint32_t kind = FloorGetU32(b->bytes + 8);
    if (kind == kEndOfResponse) break;
    if (kind != kBodyChunk && kind != kHeaderBlock) {
      failure = "unexpected message kind";
      break;
    }
    if (!FloorNeed(fd, b, kFrameHead + 4)) {
      failure = "answer broken off";
      break;
    }
    const size_t count = FloorGetU32(b->bytes + kFrameHead);
    const size_t length = kFrameHead + 4 + count + 4;
    if (!FloorNeed(fd, b, length)) {
      failure = "answer broken off";
    } else if (memcmp(b->bytes + length - 4, "END!", 4) != 0) {
      failure = "no end mark";
    } else if (!FloorAcknowledge(fd, kind)) {
      failure = "cannot acknowledge";
    }
    if (failure != NULL) break;
    const char* bytes = b->bytes + kFrameHead + 4;
    size_t n = count;
    if (kind == kHeaderBlock) {
      const char* rest = memmem(bytes, n, "\r\n", 2);
      if (rest == NULL) {
        failure = "no status line";
        break;
      }
      n -= (size_t)(rest + 2 - bytes);
      bytes = rest + 2;
    }
    if (n > 0 && !sink(context, bytes, n)) {
      failure = "cannot write";
      break;
    }
    // The server waits for the acknowledgement, so nothing follows the
    // message in the buffer.
    b->have -= length;
    if (b->have > 0) memmove(b->bytes, b->bytes + length, b->have);
  }
  close(fd);
  return failure;
}

#endif  // MWSP_FLOOR_H
