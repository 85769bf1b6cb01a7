#pragma once

#include <string>

#include "options.h"

namespace mwfcgi {

// The master process: starts options.workers workers on listenFd, replaces
// each one that exits or dies (a worker that dies soon after its start is
// replaced after a delay that doubles up to 10 s, so a broken set-up does
// not spin), and on SIGTERM or SIGINT passes the stop on, waits for every
// worker to finish its request in flight and returns 0. Messages go to
// syslog. where names the listening socket in them.
int RunMaster(const Options& options, int listenFd, const std::string& where,
              const char* programPath);

}  // namespace mwfcgi

namespace mwfcgi {

// Writes this process's id and a line feed to path; false with the reason.
bool WritePidFile(const std::string& path, std::string* error);

}  // namespace mwfcgi
