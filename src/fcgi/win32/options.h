#pragma once

#include <cstdint>
#include <string>

// The command line of mwfcgi.exe. IIS starts the program and hands it its
// listening pipe, so the program has none of the Linux mwfcgi's options for
// a master, its workers, unix sockets or users: a few options of its own.
namespace mwfcgi::win {

struct Options {
  // --listen HOST:PORT: a TCP listener of the program's own; not given: the
  // listener is standard input (IIS's named pipe).
  bool tcp = false;
  std::string host;  // an IPv4 address
  uint16_t port = 0;
  // The client served; empty: the file name of argv[0].
  std::string client;
  // The program ends after this many requests; 0: never.
  uint64_t maxRequests = 0;
  // --allow any: every TCP peer; not given: 127.0.0.1 alone.
  bool allowAny = false;
  bool help = false;
  bool version = false;
};

// Parses the command line (argv[0] is the program). False with the reason
// in *error for an unknown option, a missing or malformed value.
bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error);

extern const char kUsage[];

}  // namespace mwfcgi::win
