// The raw loopback floor of a large answer: connects to 127.0.0.1:PORT and
// copies what arrives to standard output in 64 KiB reads, with no protocol
// at all.
//
// usage: raw-copy PORT

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kReadSize = 64 * 1024 };

static int WriteAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: raw-copy PORT\n");
    return 2;
  }
  const long port = strtol(argv[1], NULL, 10);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "raw-copy: bad port %s\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("raw-copy: connect");
    return 1;
  }
  static char buffer[kReadSize];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      perror("raw-copy: read");
      return 1;
    }
    if (got == 0) break;
    if (!WriteAll(buffer, (size_t)got)) return 1;
  }
  close(fd);
  return 0;
}
