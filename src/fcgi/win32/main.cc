// mwfcgi.exe: the gateway as a FastCGI responder on Windows. IIS is the
// process manager there: it starts as many of these processes as it wants,
// hands each its listening named pipe as standard input, and ends them
// through a shutdown event. Each process serves requests one at a time
// through the same front end as mwcgi.exe, started once.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "options.h"
#include "process.h"
#include "worker.h"

int main(int argc, char** argv) {
  mwfcgi::win::Options options;
  std::string error;
  if (!mwfcgi::win::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "mwfcgi: %s\n%s", error.c_str(), mwfcgi::win::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(mwfcgi::win::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("mwfcgi %s\n", MW_VERSION);
    return 0;
  }

  const char* programPath = argc > 0 ? argv[0] : "mwfcgi.exe";
  if (options.client.empty()) {
    TakeClientName(programPath, clientName);
  } else {
    std::memcpy(clientName, options.client.data(), options.client.size());
    clientName[options.client.size()] = '\0';
  }

  if (options.tcp) {
    // libfcgi's accept lets through the peers this variable lists, all
    // when it is not set.
    _putenv_s("FCGI_WEB_SERVER_ADDRS", options.allowAny ? "" : "127.0.0.1");
    if (!mwfcgi::win::ListenOnStandardInput(options.host, options.port,
                                            &error)) {
      std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
      return 1;
    }
  } else if (!mwfcgi::win::AdoptInheritedListener()) {
    std::fprintf(stderr,
                 "mwfcgi: standard input is no FastCGI listener: IIS starts "
                 "the program with its pipe there, else give --listen\n");
    return 2;
  }
  if (!mwfcgi::win::WatchShutdownEvent(&error)) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 1;
  }
  return mwfcgi::win::RunWorker(options, programPath);
}
