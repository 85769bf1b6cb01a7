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
#include "upgrade.h"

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
  // An upgrade (SIGUSR2) starts the program file under the name it was
  // started by, with the same command line.
  mwfcgi::Succession succession;
  succession.arguments.assign(argv, argv + argc);
  if (!mwfcgi::ResolveProgramPath(programPath, &succession.program,
                                  &succession.programError)) {
    succession.program.clear();
  }
  succession.notifySocket = notifier.name();
  // Started by an upgrade: the old master hands its socket over as socket
  // activation does, whatever --listen says.
  const mwfcgi::Predecessor predecessor = mwfcgi::TakePredecessor();
  // Socket activation's variables are for this process only; with
  // --listen they are dropped.
  const int activatedFd = mwfcgi::TakeActivatedListener(
      options.listen == mwfcgi::Options::Listen::kInherited ||
          predecessor.named,
      &error);
  if (activatedFd == -1) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 1;
  }

  const uint32_t backlog =
      options.backlog != 0 ? options.backlog : mwfcgi::DefaultBacklog();
  int listenFd = 0;
  std::string where;
  if (predecessor.named) {
    if (activatedFd < 0) {
      std::fprintf(stderr,
                   "mwfcgi: %s is set, but no socket was handed over "
                   "(LISTEN_PID, LISTEN_FDS)\n",
                   mwfcgi::kParentPidVariable);
      return 1;
    }
    listenFd = activatedFd;
    where = options.listen == mwfcgi::Options::Listen::kUnix
                ? "unix:" + options.unixPath
            : options.listen == mwfcgi::Options::Listen::kTcp
                ? options.host + ":" + std::to_string(options.port)
                : "descriptor 3";
    where += predecessor.pid != 0
                 ? ", handed over by master " + std::to_string(predecessor.pid)
                 : ", handed over by a master that has ended";
    succession.takingOver = true;
    succession.predecessor = predecessor.pid;
    succession.ownsFiles = false;
    if (options.listen == mwfcgi::Options::Listen::kUnix &&
        predecessor.socketFileGiven) {
      succession.socketFile = predecessor.socketFile;
      succession.socketFile.path = options.unixPath;
    }
  } else {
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
        listenFd = mwfcgi::OpenUnixListener(
            options.unixPath, options.socketMode, socketGroup, backlog,
            &succession.socketFile, &error);
        break;
      case mwfcgi::Options::Listen::kTcp:
        where = options.host + ":" + std::to_string(options.port);
        listenFd = mwfcgi::OpenTcpListener(options.host, options.port, backlog,
                                           &error);
        break;
    }
  }
  if (listenFd < 0) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
    return 1;
  }
  int status = 1;
  // A successor writes the pid file once it takes over.
  if (!succession.takingOver && !options.pidFile.empty() &&
      !mwfcgi::WritePidFile(options.pidFile, &error)) {
    std::fprintf(stderr, "mwfcgi: %s\n", error.c_str());
  } else {
    status = mwfcgi::RunMaster(options, identity, listenFd, where, programPath,
                               notifier, &succession);
    if (succession.ownsFiles && !options.pidFile.empty()) {
      mwfcgi::RemovePidFile(options.pidFile);
    }
  }
  // The socket this run made goes with it, also when the run never began;
  // one handed to a successor stays.
  if (succession.ownsFiles && !succession.socketFile.path.empty()) {
    mwfcgi::RemoveUnixListener(succession.socketFile);
  }
  return status;
}
