// mwsp-demo-server: a small application server that answers the gateway
// with an echo of its request (or a synthetic body), for manual trials,
// tests and benchmarks.

#include <cstdio>
#include <string>

#include "demo_server.h"

namespace {

// Reads the command line into demo::Options and passes them to demo::RunServer, whose return value
// becomes the process exit status. If parsing fails, it prints the parser's message and then the
// usage text below to stderr, and exits with status 2 without starting the server.
const char kUsage[] =
    "usage: mwsp-demo-server [options]\n"
    "  --port N            listen on 127.0.0.1:N (0, the default, picks a\n"
    "                      free port); prints \"listening on 127.0.0.1:PORT\"\n"
    "  --chunks N          split the body into N body chunks\n"
    "  --chunk-size BYTES  split the body into chunks of BYTES\n"
    "  --body-bytes N      send N synthetic bytes instead of the echo\n"
    "  --pause-ms MS       wait MS before each body chunk after the first\n"
    "  --status TEXT       status of the answer (default \"200 OK\")\n"
    "  --header LINE       add a header line (repeatable)\n"
    "  --file PATH         ask the gateway for PATH before answering (with\n"
    "                      --body-bytes the file is read, not kept, and\n"
    "                      X-Demo-File: status=S size=N is added)\n"
    "  --echo-body         add the request body to the echo\n"
    "  --io-timeout-ms MS  give up on a silent gateway after MS (30000)\n"
    "  --once              serve one connection and exit (status 0 when\n"
    "                      the conversation completed)\n"
    "  --fork              serve each connection in a child process\n"
    "  --pid-file PATH     write the process id to PATH\n";

}  // namespace

int main(int argc, char** argv) {
  demo::Options options;
  std::string error;
  // When ParseOptions returns false, error holds the message to show.
  if (!demo::ParseOptions(argc, argv, &options, &error)) {
    // The newline after the message puts the usage text on its own lines.
    std::fprintf(stderr, "mwsp-demo-server: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // With --once, the usage text says status 0 means the conversation completed.
  return demo::RunServer(options);
}
