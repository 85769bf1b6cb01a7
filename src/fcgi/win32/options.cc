/*
 * Turns mwfcgi.exe's command line into an Options value. ParseOptions walks the arguments, splits
 * "--name=value" or takes the next argument as the value, and hands --listen to ParseListen.
 * Checks that span options, such as --allow needing --listen, run after the loop, so the order of
 * options on the line does not matter. *out is written only on success and *error only on failure.
 */
#include "options.h"

#include "gateway/front_end.h"
#include "wire/number_text.h"

namespace mwfcgi::win {

const char kUsage[] =
    "usage: mwfcgi.exe [options]\n"
    "  --listen HOST:PORT   listen on a TCP address (HOST an IPv4 address);\n"
    "                       without --listen, standard input is the\n"
    "                       listener: the named pipe IIS hands its FastCGI\n"
    "                       programs\n"
    "  --allow any          let every TCP peer connect (default: 127.0.0.1\n"
    "                       only)\n"
    "  --client NAME        the client served (its stanza in clients.ini);\n"
    "                       default: the file name the program runs under\n"
    "  --max-requests N     end after N requests (default 0: never); IIS\n"
    "                       starts the next process\n"
    "  --help, --version\n"
    "clients.ini is looked for in the folder the registry names, as for\n"
    "mwcgi.exe.\n";

namespace {

bool ParseListen(const std::string& value, Options* out, std::string* error) {
  const size_t colon = value.rfind(':');
  uint64_t port = 0;
  // A colon at position 0 means an empty host. Port 0 is refused separately.
  if (colon == std::string::npos || colon == 0 ||
      ReadWholeNumber(std::string_view(value).substr(colon + 1), 10, 65535,
                      &port) != WholeNumber::kRead ||
      port == 0) {
    *error =
        "--listen wants HOST:PORT, HOST an IPv4 address and PORT 1 to "
        "65535: \"" +
        value + "\"";
    return false;
  }
  out->tcp = true;
  out->host = value.substr(0, colon);
  out->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error) {
  Options options;
  bool listenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help or --version ends parsing at once. Later arguments, even unknown ones, are not looked
    // at, and any options already read go out with it.
    if (arg == "--help" || arg == "--version") {
      (arg == "--help" ? options.help : options.version) = true;
      *out = options;
      return true;
    }
    std::string name = arg;
    std::string value;
    bool haveValue = false;
    const size_t equals = arg.find('=');
    // Only an argument starting with "--" is split, at its first '='. "--listen=" gives an empty
    // value, which ParseListen refuses.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      haveValue = true;
    }
    if (name != "--listen" && name != "--client" && name != "--allow" &&
        name != "--max-requests") {
      *error = "unknown option \"" + arg + "\"";
      return false;
    }
    if (!haveValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken as the value even when it looks like an option.
      value = argv[++i];
    }
    if (name == "--listen") {
      if (listenGiven) {
        *error = "--listen given twice";
        return false;
      }
      listenGiven = true;
      if (!ParseListen(value, &options, error)) return false;
    } else if (name == "--client") {
      // A longer name would be cut to another stanza's name.
      if (value.empty() || value.size() >= kClientNameSize) {
        *error = "--client takes a name of 1 to " +
                 std::to_string(kClientNameSize - 1) + " characters";
        return false;
      }
      // A repeated --client replaces the earlier name.
      options.client = value;
    } else if (name == "--allow") {
      // libfcgi's accept on Windows matches whole IPv4 addresses only, so
      // networks are not offered.
      if (value != "any") {
        *error =
            "--allow takes \"any\" only (without it only 127.0.0.1 may "
            "connect)";
        return false;
      }
      options.allowAny = true;
    } else {
      uint64_t number = 0;
      if (ReadWholeNumber(value, 10, UINT64_MAX, &number) !=
          WholeNumber::kRead) {
        *error = "--max-requests wants a whole number";
        return false;
      }
      options.maxRequests = number;
    }
  }
  if (options.allowAny && !options.tcp) {
    *error = "--allow is for --listen: IIS's pipe has no peers to check";
    return false;
  }
  *out = options;
  return true;
}

}  // namespace mwfcgi::win
