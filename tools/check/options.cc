/*
 * Turns the command line of mwcgi-check into an Options value and holds the usage text shown with
 * errors and --help. ParseOptions walks argv once, left to right. Options that take a value go
 * through OptionValue, which accepts both "--name=VALUE" and "--name VALUE" and moves the index
 * past a separate value. The value of --probe-timeout is checked and converted by ProbeSeconds.
 * Words without a leading dash, and every word after "--", become client names. The first bad word
 * sets *error and returns false.
 */
#include <string>

#include "check.h"

namespace check {

const char kUsage[] =
    "usage: mwcgi-check [--config-dir DIR] [--probe[=request]]\n"
    "                   [--probe-timeout SECONDS] [--json] [CLIENT...]\n"
    "  --config-dir DIR   read DIR/clients.ini (default: where the gateway\n"
    "                     looks: MARBLEWICK_CONFIG_DIR, else the built-in\n"
    "                     directory)\n"
    "  --probe            connect to every server as the gateway does\n"
    "  --probe=request    and hold one minimal conversation with it\n"
    "  --probe-timeout SECONDS\n"
    "                     give up on a server's probe after this long\n"
    "                     (default 30, at most 3600)\n"
    "  --json             one JSON object instead of text\n"
    "  CLIENT             the clients to check (default: every client of\n"
    "                     the index)\n"
    "  --help, --version\n"
    "The file is only read. Exit status: 0 all is well (warnings at most),\n"
    "1 a problem was found, 2 bad usage.\n";

namespace {

// A whole number of seconds from 1 to the most allowed, in milliseconds;
// 0 when the text is not one.
uint32_t ProbeSeconds(const std::string& text) {
  // Four digits at most, so the sum cannot overflow before the limit check. For example, "30"
  // gives 30000, while "0" and "12345" both give 0, which the caller refuses.
  if (text.empty() || text.size() > 4) return 0;
  uint32_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    seconds = seconds * 10 + static_cast<uint32_t>(c - '0');
  }
  if (seconds > Options::kMaxProbeTimeoutSeconds) return 0;
  return seconds * 1000;
}

// The value of an option that takes one: "--name=VALUE" or "--name VALUE"
// (the next word, which i then passes). 0 when arg is not the option, -1
// when its value is missing, 1 with the value in *value.
int OptionValue(const std::string& arg, const std::string& name, int argc,
                const char* const* argv, int* i, std::string* value) {
  if (arg == name) {
    // The option was the last word, so it has no value to take.
    if (*i + 1 >= argc) return -1;
    *value = argv[++*i];
    return 1;
  }
  // rfind at position 0 is a starts-with test. Because the "=" is part of the prefix, a longer
  // option such as "--config-directory" is not taken for "--config-dir".
  if (arg.rfind(name + "=", 0) != 0) return 0;
  *value = arg.substr(name.size() + 1);
  return 1;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error) {
  // Built in a local and moved out only at the end, so *out is left untouched when parsing fails.
  Options options;
  bool onlyClients = false;
  std::string value;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After "--", even words such as "--json" are client names.
    if (onlyClients || arg.empty() || arg[0] != '-') {
      options.clients.push_back(arg);
    } else if (arg == "--") {
      onlyClients = true;
    } else if (const int has =
                   OptionValue(arg, "--config-dir", argc, argv, &i, &value)) {
      // An empty value, from "--config-dir=" or an empty next word, is refused like a missing one.
      if (has < 0 || value.empty()) {
        *error = "--config-dir needs a directory";
        return false;
      }
      options.configDir = value;
    } else if (const int has = OptionValue(arg, "--probe-timeout", argc, argv,
                                           &i, &value)) {
      if (has < 0) {
        *error = "--probe-timeout needs a number of seconds";
        return false;
      }
      // ProbeSeconds returns milliseconds and uses 0 for text it refuses, so 0 can never be a real
      // time-out here.
      options.probeTimeoutMs = ProbeSeconds(value);
      if (options.probeTimeoutMs == 0) {
        *error = "--probe-timeout takes whole seconds from 1 to " +
                 std::to_string(Options::kMaxProbeTimeoutSeconds) + ", not \"" +
                 value + "\"";
        return false;
      }
    } else if (arg == "--probe") {
      options.probe = ProbeMode::kConnect;
    } else if (arg == "--probe=request") {
      options.probe = ProbeMode::kRequest;
    } else if (arg.rfind("--probe=", 0) == 0) {
      *error = "--probe takes no value but \"request\", not \"" +
               arg.substr(sizeof("--probe=") - 1) + "\"";
      return false;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  *out = std::move(options);
  return true;
}

}  // namespace check
