#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "service_manager.h"
#include "upgrade.h"

namespace mwfcgi {

// Who the workers run as. The master resolves it once, before it opens
// anything; each worker takes it right after the fork, before it reads
// anything another user controls. The master itself keeps the rights it
// was started with: it reads no request and no client file, and it needs
// them to remove its pid file and socket at the end.
struct WorkerIdentity {
  bool change = false;  // false: the workers stay who the master is
  std::string user;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // the supplementary groups
};

// Resolves --user and --group. Refuses workers that would run as root
// (started as root without --user, or --user root) unless --allow-root is
// given, and a change of user that the process has no right to make.
// False with the reason in *error.
bool ResolveWorkerIdentity(const Options& options, WorkerIdentity* out,
                           std::string* error);

// The id of the group name; false with the reason in *error.
bool ResolveGroup(const std::string& name, uint32_t* gid, std::string* error);

// The master process: starts options.workers workers on listenFd, replaces
// each one that exits or dies (a worker that dies soon after its start is
// replaced after a delay that doubles up to 10 s, so a broken set-up does
// not spin), and on SIGTERM or SIGINT passes the stop on, waits for every
// worker to finish its request in flight and returns 0. On SIGHUP it
// replaces the workers one at a time, each after its request in flight,
// so that the new ones read the configuration afresh while the others
// serve. A worker whose master is gone (killed outright) gets a SIGTERM
// too. Messages go to syslog. where names the listening socket in them.
// notifier hears READY=1 once the workers are up, a STATUS= line when
// their number changes, RELOADING=1 and READY=1 around a reload and
// STOPPING=1 at a stop.
//
// On SIGUSR2 it starts a successor (see upgrade.h) and goes on serving
// until the successor's workers run; the successor then tells it (SIGTERM
// from that very process), the master names it to notifier (MAINPID=) and
// stops as on SIGTERM, leaving the pid file and the socket file to it. A
// successor that ends first, or is not ready within kUpgradeBoundMs (it is
// then killed), leaves this master serving, the reason logged and in its
// STATUS= line. A SIGUSR2 while one is under way, or before a successor
// has taken over itself, is ignored. A master that is stopped meanwhile
// stops its successor too. As a successor (succession->takingOver), the
// master writes the pid file and tells its predecessor once its workers
// run; with a pid file that cannot be written it stops and returns 1.
// succession->ownsFiles says at the end whether the pid file and the
// socket file are still this master's.
int RunMaster(const Options& options, const WorkerIdentity& identity,
              int listenFd, const std::string& where, const char* programPath,
              const ServiceNotifier& notifier, Succession* succession);

// The number of requests a new worker serves before it is replaced: drawn
// evenly from [maxRequests, maxRequests + jitter] (kept below the largest
// number), so that workers started together do not all end together.
// 0 (no limit) stays 0. random is a draw from the whole range of uint64_t.
uint64_t RequestLimit(uint64_t maxRequests, uint64_t jitter, uint64_t random);

// Writes this process's id and a line feed to path: a file of this user
// with no other name, replaced, or a new one; a symbolic link is never
// followed. False with the reason.
bool WritePidFile(const std::string& path, std::string* error);
// Removes the pid file at path if it still holds this process's id.
void RemovePidFile(const std::string& path);

}  // namespace mwfcgi
