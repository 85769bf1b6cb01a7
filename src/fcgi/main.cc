// mwfcgi: the gateway as a FastCGI responder. One master process keeps a
// number of single-threaded workers, each of which serves requests one at
// a time through the same front end as the CGI program, started once.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "listener.h"
#include "master.h"
#include "options.h"
#include "service_manager.h"

int main(int argc, char** argv) {
  mwfcgi::Options options;
  std::string error;
  if (!mwfcgi::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "mwfcgi: %s\n%s", error.c_str(), mwfcgi::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(mwfcgi::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("mwfcgi %s\n", MW_VERSION);
    return 0;
  }

  const char* programPath = argc > 0 ? argv[0] : "mwfcgi";
  if (options.client.empty()) {
    TakeClientName(programPath, clientName);
  } else {
    // The options refuse a name that does not fit.
    std::memcpy(clientName, options.client.data(), options.client.size());
    clientName[options.client.size()] = '\0';
  }

  // Who the workers will be, and whether that is allowed, before anything
  // is opened.
  mwfcgi::WorkerIdentity identity;
  if (!mwfcgi::ResolveWorkerIdentity(options, &identity, &error)) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 2;
  }
  // The web server connects to the socket through its group.
  int64_t socketGroup = identity.change ? int64_t{identity.gid} : -1;
  if (!options.socketGroup.empty()) {
    uint32_t gid = 0;
    if (!mwfcgi::ResolveGroup(options.socketGroup, &gid, &error)) {
      std::fprintf(stderr, "mwfcgi: --socket-group %s\n", error.c_str());
      return 2;
    }
    socketGroup = gid;
  }

  // Started by systemd with Type=notify: told when the workers are up.
  mwfcgi::ServiceNotifier notifier;
  if (!notifier.Open(&error)) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 2;
  }
  // Socket activation's variables are for this process only; with
  // --listen they are dropped.
  const int activatedFd = mwfcgi::TakeActivatedListener(
      options.listen == mwfcgi::Options::Listen::kInherited, &error);
  if (activatedFd == -1) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 1;
  }

  const uint32_t backlog =
      options.backlog != 0 ? options.backlog : mwfcgi::DefaultBacklog();
  int listenFd = 0;
  mwfcgi::UnixSocketFile socketFile;
  std::string where;
  switch (options.listen) {
    case mwfcgi::Options::Listen::kInherited:
      if (activatedFd >= 0) {
        where = "the socket from systemd (descriptor 3)";
        listenFd = activatedFd;
        break;
      }
      where = "descriptor 0";
      if (!mwfcgi::AdoptInheritedListener(0, &error)) listenFd = -1;
      break;
    case mwfcgi::Options::Listen::kUnix:
      where = "unix:" + options.unixPath;
      listenFd =
          mwfcgi::OpenUnixListener(options.unixPath, options.socketMode,
                                   socketGroup, backlog, &socketFile, &error);
      break;
    case mwfcgi::Options::Listen::kTcp:
      where = options.host + ":" + std::to_string(options.port);
      listenFd =
          mwfcgi::OpenTcpListener(options.host, options.port, backlog, &error);
      break;
  }
  if (listenFd < 0) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 1;
  }
  int status = 1;
  if (!options.pidFile.empty() &&
      !mwfcgi::WritePidFile(options.pidFile, &error)) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
  } else {
    status = mwfcgi::RunMaster(options, identity, listenFd, where, programPath,
                               notifier);
    if (!options.pidFile.empty()) mwfcgi::RemovePidFile(options.pidFile);
  }
  // The socket this run made goes with it, also when the run never began.
  if (options.listen == mwfcgi::Options::Listen::kUnix) {
    mwfcgi::RemoveUnixListener(socketFile);
  }
  return status;
}
