#pragma once

#include <cstdint>
#include <string>

#include "gate.h"

// The command line of mwfcgi. Unlike the CGI program's, it belongs to the
// administrator, so it may carry options.
namespace mwfcgi {

inline constexpr uint32_t kDefaultWorkers = 4;
inline constexpr uint32_t kMaxWorkers = 256;
inline constexpr uint32_t kDefaultSocketMode = 0660;

// Limits on the web server's connections (see Options).
inline constexpr uint32_t kDefaultIdleTimeoutSeconds = 60;
inline constexpr uint32_t kDefaultRequestTimeoutSeconds = 10;
inline constexpr uint32_t kDefaultIoTimeoutSeconds = 60;
inline constexpr uint32_t kMaxTimeoutSeconds = 86400;
inline constexpr uint32_t kDefaultMaxParamsBytes = 64 * 1024;
inline constexpr uint32_t kMinParamsBytes = 1024;
inline constexpr uint32_t kMaxParamsBytes = 1024 * 1024;
// The longest --status-path or --ping-path.
inline constexpr size_t kMaxPagePathBytes = 255;

struct Options {
  enum class Listen {
    kInherited,  // the listening socket on descriptor 0
    kUnix,       // unixPath
    kTcp,        // host and port
  };
  Listen listen = Listen::kInherited;
  std::string unixPath;
  std::string host;
  uint16_t port = 0;
  // The client served; empty: the file name of argv[0].
  std::string client;
  uint32_t workers = kDefaultWorkers;
  // A worker exits after this many requests and is replaced; 0: never.
  uint64_t maxRequests = 0;
  uint32_t socketMode = kDefaultSocketMode;
  bool socketModeGiven = false;
  std::string pidFile;
  // Who the workers run as (the master started as root), and the group of
  // the unix socket: empty, the group of user, or the master's own.
  std::string user;
  std::string group;
  std::string socketGroup;
  // Workers may run as root.
  bool allowRoot = false;

  // The web server's connections: who may make them (TCP listeners only;
  // not given: the loopback addresses) and how long and large each part of
  // a request may be.
  AllowList allow;
  bool allowGiven = false;
  uint32_t idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  uint32_t requestTimeoutSeconds = kDefaultRequestTimeoutSeconds;
  uint32_t ioTimeoutSeconds = kDefaultIoTimeoutSeconds;
  uint32_t maxParamsBytes = kDefaultMaxParamsBytes;

  // Recycling and the listen queue. Each worker's request limit is drawn
  // from [maxRequests, maxRequests + maxRequestsJitter]; a worker whose
  // resident set passed maxRssMib MiB (0: no limit) exits after its
  // request; backlog 0 takes the system's limit (net.core.somaxconn).
  uint64_t maxRequestsJitter = 0;
  uint64_t maxRssMib = 0;
  uint32_t backlog = 0;

  // The request paths (matched against SCRIPT_NAME) that mwfcgi answers
  // itself with its status page and with "pong"; empty: none.
  std::string statusPath;
  std::string pingPath;
  bool help = false;
  bool version = false;
};

// Parses the command line (argv[0] is the program). False with the reason
// in *error for an unknown option, a missing or malformed value or a
// contradiction. After --help or --version nothing else is checked.
bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error);

extern const char kUsage[];

}  // namespace mwfcgi
