// A minimal FastCGI responder built with libfcgi, the peer that cgi-fcgi
// relays from. It listens on ADDRESS:PORT, reads and drops each request's
// body, and answers with the same bytes as the demo server through the
// gateway: "Content-Type: text/plain", a blank line, and BODY_BYTES bytes of
// the demo server's repeating pattern (5 by default) in pieces of
// PIECE_BYTES.
//
// usage: fcgi-responder ADDRESS:PORT [BODY_BYTES [PIECE_BYTES]]

#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>

static const char kHeader[] = "Content-Type: text/plain\r\n\r\n";
static const char kPattern[] =
    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";
enum { kPatternLength = 64 };

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr,
            "usage: fcgi-responder ADDRESS:PORT [BODY_BYTES [PIECE]]\n");
    return 2;
  }
  const long long bodyBytes = argc > 2 ? strtoll(argv[2], NULL, 10) : 5;
  const long long pieceBytes = argc > 3 ? strtoll(argv[3], NULL, 10) : 65536;
  if (bodyBytes < 0 || pieceBytes <= 0 || pieceBytes % kPatternLength != 0 ||
      pieceBytes > (1 << 30)) {
    fprintf(stderr, "fcgi-responder: bad sizes\n");
    return 2;
  }
  char* piece = malloc((size_t)pieceBytes);
  if (piece == NULL) return 1;
  for (long long i = 0; i < pieceBytes; ++i) piece[i] = kPattern[i % 64];

  if (FCGX_Init() != 0) return 1;
  const int listener = FCGX_OpenSocket(argv[1], 64);
  if (listener < 0) {
    fprintf(stderr, "fcgi-responder: cannot listen on %s\n", argv[1]);
    return 1;
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, listener, 0) != 0) return 1;
  static char drain[65536];
  while (FCGX_Accept_r(&request) >= 0) {
    while (FCGX_GetStr(drain, sizeof drain, request.in) > 0) {
    }
    FCGX_PutStr(kHeader, sizeof kHeader - 1, request.out);
    for (long long left = bodyBytes; left > 0; left -= pieceBytes) {
      const int n = (int)(left < pieceBytes ? left : pieceBytes);
      if (FCGX_PutStr(piece, n, request.out) != n) break;
    }
    FCGX_Finish_r(&request);
  }
  return 0;
}
