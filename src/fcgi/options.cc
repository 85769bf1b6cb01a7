/*
 * Turns mwfcgi's command line into an Options record, or into one error message. ParseOptions
 * walks argv, splits each word into a name and a value (from "--name=value" or from the next
 * word), refuses names outside a fixed list, and hands the value to a branch of its own or to one
 * of the grouped helpers for listening, identities, connection limits, recycling and page paths.
 * All of them write into a local Options. The checks between options run only after the whole line
 * is read, and only then is the local copy assigned to *out, so a refused line leaves the caller's
 * Options as it was. kUsage holds the help text for every option.
 */
#include "options.h"

#include "gateway/front_end.h"
#include "wire/number_text.h"

namespace mwfcgi {

// The ranges and defaults in this text are written out by hand rather than built from the
// constants in options.h, so they stay right only while the two agree.
const char kUsage[] =
    "usage: mwfcgi [options]\n"
    "  --listen unix:PATH   listen on a unix socket at PATH\n"
    "  --listen HOST:PORT   listen on a TCP address (HOST may be empty: all)\n"
    "                       without --listen, descriptor 0 is the listening\n"
    "                       socket (spawn-fcgi, a systemd socket unit)\n"
    "  --client NAME        the client served (its stanza in clients.ini);\n"
    "                       default: the file name the program runs under\n"
    "  --workers N          worker processes, 1 to 256 (default 4)\n"
    "  --max-requests N     a worker exits after N requests and is replaced\n"
    "                       (default 0: never)\n"
    "  --socket-mode MODE   octal permissions of the unix socket (0660)\n"
    "  --pid-file PATH      write the master's process id to PATH\n"
    "  --user NAME          started as root: the workers run as NAME\n"
    "  --group NAME         ... and as group NAME (default: NAME's group)\n"
    "  --socket-group NAME  the unix socket's group (default: the workers'\n"
    "                       group with --user, else the master's)\n"
    "  --allow-root         let the workers run as root (refused without)\n"
    "  --allow ADDR[/BITS][,...]  TCP peers that may connect, IPv4 or IPv6,\n"
    "                       with an optional prefix length; \"any\": every\n"
    "                       peer (default: 127.0.0.0/8 and ::1)\n"
    "  --idle-timeout S     close a kept connection after S seconds without\n"
    "                       a new request (default 60)\n"
    "  --request-timeout S  a request's begin record and parameters must\n"
    "                       arrive within S seconds (default 10)\n"
    "  --io-timeout S       bound on each read of the request body and each\n"
    "                       write of the answer to the web server (default "
    "60)\n"
    "  --max-params BYTES   largest parameter block of one request, 1024 to\n"
    "                       1048576 (default 65536)\n"
    "  --max-requests-jitter N\n"
    "                       each worker's limit is drawn from --max-requests\n"
    "                       to --max-requests + N, so they do not all restart\n"
    "                       together (default 0)\n"
    "  --max-rss MIB        a worker whose resident memory is above MIB MiB\n"
    "                       exits after its request and is replaced (default\n"
    "                       0: no limit)\n"
    "  --backlog N          the listen queue of the socket mwfcgi makes,\n"
    "                       1 to 65535 (default: net.core.somaxconn)\n"
    "  --status-path PATH   answer requests whose SCRIPT_NAME is PATH with\n"
    "                       the status page (?json, ?openmetrics, ?full);\n"
    "                       for administrators only (default: none)\n"
    "  --ping-path PATH     answer requests whose SCRIPT_NAME is PATH with\n"
    "                       \"pong\" (default: none)\n"
    "  --help, --version\n"
    "clients.ini is looked for in $MARBLEWICK_CONFIG_DIR, else in the\n"
    "built-in configuration directory.\n";

namespace {

// A value beginning with "unix:" takes the rest as the socket path. Any other value is split at
// its last colon, so bracketed IPv6 hosts keep their inner colons: "[::1]:65535" splits into
// "[::1]" and "65535", and the brackets are then dropped, giving host "::1".
bool ParseListen(const std::string& value, Options* out, std::string* error) {
  // rfind with position 0 only looks at the start of the string, so this is a starts-with test.
  if (value.rfind("unix:", 0) == 0) {
    out->unixPath = value.substr(5);
    if (out->unixPath.empty()) {
      *error = "--listen unix: needs a path";
      return false;
    }
    out->listen = Options::Listen::kUnix;
    return true;
  }
  // Splitting at the last colon rather than the first is what lets IPv6 literals through; "9000"
  // has no colon at all and is refused.
  const size_t colon = value.rfind(':');
  uint64_t port = 0;
  // ReadWholeNumber bounds only the top of the range, so port 0 is refused here. "host:" gives an
  // empty port text, which the tests show is refused too.
  if (colon == std::string::npos ||
      ReadWholeNumber(value.substr(colon + 1), 10, 65535, &port) !=
          WholeNumber::kRead ||
      port == 0) {
    *error = "--listen wants unix:PATH or HOST:PORT, not \"" + value + "\"";
    return false;
  }
  // The host may be empty, as in ":9000", which the usage text describes as all addresses.
  out->host = value.substr(0, colon);
  // [::1]:9000
  if (out->host.size() >= 2 && out->host.front() == '[' &&
      out->host.back() == ']') {
    out->host = out->host.substr(1, out->host.size() - 2);
  }
  out->port = static_cast<uint16_t>(port);
  out->listen = Options::Listen::kTcp;
  return true;
}

// --user, --group and --socket-group: names, looked up at start-up.
bool ParseIdentity(const std::string& name, const std::string& value,
                   Options* out, std::string* error) {
  // Only emptiness is checked here; whether the user or group exists is left to start-up.
  if (value.empty()) {
    *error = name + " needs a name";
    return false;
  }
  // The final else takes every other name as --socket-group, which holds only because ParseOptions
  // calls this for the three identity names alone.
  if (name == "--user") {
    out->user = value;
  } else if (name == "--group") {
    out->group = value;
  } else {
    out->socketGroup = value;
  }
  return true;
}

// The options that bound the web server's connections.
bool IsConnectionOption(const std::string& name) {
  // ParseOptions uses this list twice: once to accept the name and once to choose the branch. In
  // ParseConnectionOption, any name that is not --allow or --max-params is treated as a timeout,
  // so the two must name the same options.
  return name == "--allow" || name == "--idle-timeout" ||
         name == "--request-timeout" || name == "--io-timeout" ||
         name == "--max-params";
}

bool ParseConnectionOption(const std::string& name, const std::string& value,
                           Options* out, std::string* error) {
  if (name == "--allow") {
    // allowGiven records that --allow was given at all, so ParseOptions can refuse it together
    // with a unix socket whatever the list held.
    if (!ParseAllowList(value, &out->allow, error)) return false;
    out->allowGiven = true;
    return true;
  }
  uint64_t number = 0;
  if (name == "--max-params") {
    // The top bound comes from ReadWholeNumber and the bottom one from the comparison, so 1023 and
    // 1048577 are both refused while 1024 and 1048576 pass.
    if (ReadWholeNumber(value, 10, kMaxParamsBytes, &number) !=
            WholeNumber::kRead ||
        number < kMinParamsBytes) {
      *error = "--max-params wants a number of bytes from " +
               std::to_string(kMinParamsBytes) + " to " +
               std::to_string(kMaxParamsBytes);
      return false;
    }
    out->maxParamsBytes = static_cast<uint32_t>(number);
    return true;
  }
  // The three timeouts share one range, 1 to kMaxTimeoutSeconds; 0 is refused separately because
  // only the top is bounded by the read.
  if (ReadWholeNumber(value, 10, kMaxTimeoutSeconds, &number) !=
          WholeNumber::kRead ||
      number == 0) {
    *error = name + " wants a number of seconds from 1 to " +
             std::to_string(kMaxTimeoutSeconds);
    return false;
  }
  // The cast keeps the value because it is at most kMaxTimeoutSeconds (86400), well inside 32
  // bits.
  const auto seconds = static_cast<uint32_t>(number);
  // The final else is --io-timeout, the one connection option left once --allow and --max-params
  // have returned.
  if (name == "--idle-timeout") {
    out->idleTimeoutSeconds = seconds;
  } else if (name == "--request-timeout") {
    out->requestTimeoutSeconds = seconds;
  } else {
    out->ioTimeoutSeconds = seconds;
  }
  return true;
}

// --max-requests-jitter, --max-rss and --backlog.
bool IsRecyclingOption(const std::string& name) {
  return name == "--max-requests-jitter" || name == "--max-rss" ||
         name == "--backlog";
}

bool ParseRecycling(const std::string& name, const std::string& value,
                    Options* out, std::string* error) {
  uint64_t number = 0;
  // Backlog must be 1 to 65535. A backlog of 0 in Options stands for the system's limit, but it
  // cannot be given on the command line; leaving the option out gives it.
  if (name == "--backlog") {
    if (ReadWholeNumber(value, 10, 65535, &number) != WholeNumber::kRead ||
        number == 0) {
      *error = "--backlog wants a number from 1 to 65535";
      return false;
    }
    out->backlog = static_cast<uint32_t>(number);
    return true;
  }
  // A limit in MiB that cannot be turned into bytes is no limit at all.
  const uint64_t most = name == "--max-rss" ? (UINT64_MAX >> 20) : UINT64_MAX;
  if (ReadWholeNumber(value, 10, most, &number) != WholeNumber::kRead) {
    *error = name + " wants a whole number";
    return false;
  }
  if (name == "--max-rss") {
    // Both values are stored as read; the MiB-to-bytes conversion happens where the limit is
    // applied.
    out->maxRssMib = number;
  } else {
    out->maxRequestsJitter = number;
  }
  return true;
}

// Contradictions among them and the other options.
bool CheckRecycling(const Options& options, std::string* error) {
  // A jitter only widens a nonzero request limit, so it is refused when --max-requests is 0 (never
  // recycle).
  if (options.maxRequestsJitter != 0 && options.maxRequests == 0) {
    *error = "--max-requests-jitter needs --max-requests";
    return false;
  }
  // Only the inherited socket is refused, so --backlog is accepted with both unix and TCP
  // listeners.
  if (options.backlog != 0 && options.listen == Options::Listen::kInherited) {
    *error =
        "--backlog applies to the socket mwfcgi makes (--listen) only; an "
        "inherited socket keeps the backlog it was made with";
    return false;
  }
  return true;
}

// --status-path and --ping-path: a path as SCRIPT_NAME holds it, in
// printable ASCII without blanks, "?" or "#".
bool IsPageOption(const std::string& name) {
  return name == "--status-path" || name == "--ping-path";
}

bool ParsePagePath(const std::string& name, const std::string& value,
                   Options* out, std::string* error) {
  // The loop sees every byte. Bytes from 0x80 up fail whether char is signed (negative, so not
  // above ' ') or unsigned (not below 0x7F), so UTF-8 such as "/\xc3\xa9" is refused.
  bool printable = true;
  for (const char c : value) {
    printable = printable && c > ' ' && c < 0x7F && c != '?' && c != '#';
  }
  // value.empty() is tested before value[0] is read. The bound counts the leading slash, so "/"
  // plus 254 characters passes and 256 bytes are refused.
  if (value.empty() || value[0] != '/' || value.size() > kMaxPagePathBytes ||
      !printable) {
    *error = name + " wants a path that begins with \"/\", of at most " +
             std::to_string(kMaxPagePathBytes) +
             " printable characters without blanks, \"?\" or \"#\"";
    return false;
  }
  if (name == "--status-path") {
    out->statusPath = value;
  } else {
    out->pingPath = value;
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error) {
  // Every option is written into this local copy; *out is assigned only after the final checks
  // pass.
  Options options;
  bool listenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help and --version return at once with only that flag set on *out. Later words are never
    // read, so "--help --bogus" succeeds, and nothing else in *out changes.
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return true;
    }
    if (arg == "--version") {
      out->version = true;
      return true;
    }
    // The flag matches only the bare word. "--allow-root=yes" splits into the name "--allow-root",
    // which is not in the known list below, and is refused as unknown.
    if (arg == "--allow-root") {
      options.allowRoot = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool haveValue = false;
    const size_t equals = arg.find('=');
    // Only words beginning with "--" are split, and only at their first '=', so "--allow=a=b"
    // gives the value "a=b". "--pid-file=" gives an empty value with haveValue set, which its
    // branch then refuses.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      haveValue = true;
    }
    const bool identity =
        name == "--user" || name == "--group" || name == "--socket-group";
    // The final else below assumes --pid-file is the only known name left, so a new option needs
    // both an entry here and a branch of its own.
    const bool known = identity || name == "--listen" || name == "--client" ||
                       name == "--workers" || name == "--max-requests" ||
                       name == "--socket-mode" || name == "--pid-file" ||
                       IsConnectionOption(name) || IsRecyclingOption(name) ||
                       IsPageOption(name);
    if (!known) {
      *error = "unknown option \"" + arg + "\"";
      return false;
    }
    // The next word is taken as the value unchanged, even when it begins with "--": "--user
    // --group" makes the user "--group".
    if (!haveValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    uint64_t number = 0;
    if (name == "--listen") {
      // Only --listen is refused when given twice; any other repeated option keeps its last value.
      if (listenGiven) {
        *error = "--listen given twice";
        return false;
      }
      listenGiven = true;
      if (!ParseListen(value, &options, error)) return false;
    } else if (name == "--client") {
      // The name of a stanza: the characters clients.ini cannot hold are
      // refused at start-up like any other client name, the empty one here.
      // A longer name would be cut to another stanza's name.
      if (value.empty()) {
        *error = "--client needs a name";
        return false;
      }
      // The error gives kClientNameSize - 1 as the longest name allowed.
      if (value.size() >= kClientNameSize) {
        *error = "--client takes a name of at most " +
                 std::to_string(kClientNameSize - 1) + " characters";
        return false;
      }
      options.client = value;
    } else if (name == "--workers") {
      // The message writes out 256 by hand to match kMaxWorkers; 0 is refused separately because
      // the read bounds only the top.
      if (ReadWholeNumber(value, 10, kMaxWorkers, &number) !=
              WholeNumber::kRead ||
          number == 0) {
        *error = "--workers wants a number from 1 to 256";
        return false;
      }
      options.workers = static_cast<uint32_t>(number);
    } else if (name == "--max-requests") {
      // Any 64-bit count is accepted; a longer number such as 99999999999999999999999 fails the
      // read.
      if (ReadWholeNumber(value, 10, UINT64_MAX, &number) !=
          WholeNumber::kRead) {
        *error = "--max-requests wants a whole number";
        return false;
      }
      options.maxRequests = number;
    } else if (name == "--socket-mode") {
      // Base 8 with a ceiling of 0777 refuses "0999" as not octal and "01777" as carrying more
      // than permission bits.
      if (ReadWholeNumber(value, 8, 0777, &number) != WholeNumber::kRead) {
        *error = "--socket-mode wants octal permissions such as 0660";
        return false;
      }
      options.socketMode = static_cast<uint32_t>(number);
      options.socketModeGiven = true;
    } else if (identity) {
      if (!ParseIdentity(name, value, &options, error)) return false;
    } else if (IsConnectionOption(name)) {
      if (!ParseConnectionOption(name, value, &options, error)) return false;
    } else if (IsRecyclingOption(name)) {
      if (!ParseRecycling(name, value, &options, error)) return false;
    } else if (IsPageOption(name)) {
      if (!ParsePagePath(name, value, &options, error)) return false;
    } else {
      // Only --pid-file reaches here; an empty path is refused.
      if (value.empty()) {
        *error = "--pid-file needs a path";
        return false;
      }
      options.pidFile = value;
    }
  }
  // These checks run after the loop, so options may come in any order: "--socket-mode 0666
  // --listen unix:/a" passes.
  if (options.socketModeGiven && options.listen != Options::Listen::kUnix) {
    *error = "--socket-mode applies to --listen unix:PATH only";
    return false;
  }
  // --socket-group, unlike --group, needs no --user, only a unix listener.
  if (!options.group.empty() && options.user.empty()) {
    *error = "--group needs --user";
    return false;
  }
  if (!options.socketGroup.empty() &&
      options.listen != Options::Listen::kUnix) {
    *error = "--socket-group applies to --listen unix:PATH only";
    return false;
  }
  // Only a unix listener is refused, so --allow is accepted with an inherited socket as well as
  // with TCP.
  if (options.allowGiven && options.listen == Options::Listen::kUnix) {
    *error = "--allow applies to TCP listeners only";
    return false;
  }
  if (!CheckRecycling(options, error)) return false;
  // Both paths empty is not a clash, because an empty statusPath ends the test.
  if (!options.statusPath.empty() && options.statusPath == options.pingPath) {
    *error = "--status-path and --ping-path name the same path";
    return false;
  }
  *out = options;
  return true;
}

}  // namespace mwfcgi
