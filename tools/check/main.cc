// mwcgi-check: checks the client definitions file of the gateway, and with
// --probe its servers, for an administrator. Reads clients.ini, never
// writes it.

#include <cstdio>
#include <string>

#include "check.h"

int main(int argc, char** argv) {
  check::Options options;
  std::string error;
  if (!check::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "mwcgi-check: %s\n%s", error.c_str(), check::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(check::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("mwcgi-check %s\n", MW_VERSION);
    return 0;
  }
  const check::Report report = check::CheckConfiguration(options);
  const std::string text =
      options.json ? check::FormatJson(report) : check::FormatText(report);
  std::fputs(text.c_str(), stdout);
  return check::ExitStatus(report);
}
