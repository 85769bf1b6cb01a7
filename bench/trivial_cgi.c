// The fork/exec floor of a CGI request: a program that writes the same
// answer as the gateway relays from the demo server (its header block
// without the status line, then a 5-byte body) and ends.

#include <unistd.h>

static const char kAnswer[] = "Content-Type: text/plain\r\n\r\nabcde";

int main(void) {
  const size_t length = sizeof kAnswer - 1;
  return write(1, kAnswer, length) == (ssize_t)length ? 0 : 1;
}
