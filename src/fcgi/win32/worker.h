#pragma once

#include "options.h"

namespace mwfcgi::win {

// Serves the requests that arrive on the listener libfcgi found on standard
// input, one at a time, with the front end started once (its refresher
// reloads a changed clients.ini), until the listener fails, a stop is asked
// or --max-requests are served. Returns the program's exit status.
int RunWorker(const Options& options, const char* programPath);

}  // namespace mwfcgi::win
