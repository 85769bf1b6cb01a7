#include <string>

#include "check.h"

namespace check {

const char kUsage[] =
    "usage: mwcgi-check [--config-dir DIR] [--probe[=request]] [--json] "
    "[CLIENT...]\n"
    "  --config-dir DIR   read DIR/clients.ini (default: where the gateway\n"
    "                     looks: MARBLEWICK_CONFIG_DIR, else the built-in\n"
    "                     directory)\n"
    "  --probe            connect to every server as the gateway does\n"
    "  --probe=request    and hold one minimal conversation with it\n"
    "  --json             one JSON object instead of text\n"
    "  CLIENT             the clients to check (default: every client of\n"
    "                     the index)\n"
    "  --help, --version\n"
    "The file is only read. Exit status: 0 all is well (warnings at most),\n"
    "1 a problem was found, 2 bad usage.\n";

bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error) {
  Options options;
  bool onlyClients = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyClients || arg.empty() || arg[0] != '-') {
      options.clients.push_back(arg);
    } else if (arg == "--") {
      onlyClients = true;
    } else if (arg == "--config-dir" || arg.rfind("--config-dir=", 0) == 0) {
      std::string dir;
      if (arg == "--config-dir") {
        if (i + 1 >= argc) {
          *error = "--config-dir needs a directory";
          return false;
        }
        dir = argv[++i];
      } else {
        dir = arg.substr(sizeof("--config-dir=") - 1);
      }
      if (dir.empty()) {
        *error = "--config-dir needs a directory";
        return false;
      }
      options.configDir = dir;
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
