#include "gateway/cgi_io.h"
#include "gateway/entry_point.h"

// The CGI program. Only argv[0] is read: web servers turn a query string
// without "=" into command-line words, so reading further arguments would
// let any browser set options.
int main(int argc, char** argv) {
  // A process without /dev/null still serves the request; its streams are
  // then as the web server left them.
  (void)PrepareProcessStreams();
  // POSIX keeps the low 8 bits of the status: 601 reaches the web server as
  // 89 there (Windows passes the whole code). The page is what carries the
  // code to the user.
  return RunGateway(argc > 0 ? argv[0] : nullptr);
}
