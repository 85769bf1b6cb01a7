#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "listener.h"

// An upgrade without a gap (SIGUSR2): the master starts a new master from
// the program file on disk with the same command line and hands it the
// listening socket as socket activation does (descriptor 3, LISTEN_FDS=1,
// LISTEN_PID). The new master starts its workers and then tells the old
// one, which stops after its requests in flight; the socket never closes,
// so no connection is refused meanwhile.
namespace mwfcgi {

// The old master's pid, in the new master's environment: it succeeds that
// master. Both variables are set by the old master only.
inline constexpr char kParentPidVariable[] = "MWFCGI_PARENT_PID";
// DEVICE:INODE of the unix socket file the old master made (--listen
// unix:PATH), which the new master removes at its own end.
inline constexpr char kSocketFileVariable[] = "MWFCGI_SOCKET_FILE";
// How long the old master waits for the new one to have all its workers
// running; past that it kills the new one and serves on.
inline constexpr int64_t kUpgradeBoundMs = 10000;

// A master's part in upgrades, filled in by main() and kept by RunMaster.
struct Succession {
  // For starting a successor: the program as an absolute path, taken at
  // start-up without following links, so that a file replaced since (a
  // package upgrade) is the one started; empty when it cannot be told,
  // programError then says why. arguments is argv as given.
  std::string program;
  std::string programError;
  std::vector<std::string> arguments;
  // NOTIFY_SOCKET as this master got it (it is removed from the
  // environment), for the successor.
  std::string notifySocket;
  // The unix socket file of the instance; path empty: none.
  UnixSocketFile socketFile;

  // This master succeeds another one: it owns neither the pid file nor the
  // socket file until its workers run; it then writes the pid file and
  // tells predecessor (0: that master is gone) to stop.
  bool takingOver = false;
  pid_t predecessor = 0;
  // Whether the pid file and the socket file are this master's to remove
  // at its end: not before it has taken over, and not once it has handed
  // them to a successor.
  bool ownsFiles = true;
};

// The absolute path of the program that argv0 started, without following
// links: argv0 itself when absolute, else relative to cwd when it holds a
// slash, else the first directory of pathVariable (":"-separated, an empty
// entry meaning cwd) where isExecutable(candidate) holds. False with the
// reason in *error.
bool AbsoluteProgramPath(
    const std::string& argv0, const std::string& cwd,
    const std::string& pathVariable,
    const std::function<bool(const std::string&)>& isExecutable,
    std::string* out, std::string* error);

// The successor's environment but for LISTEN_PID (its own pid, known only
// after the fork): current (NAME=VALUE words) without the variables of
// socket activation, NOTIFY_SOCKET and the two above, then LISTEN_FDS=1,
// kParentPidVariable=parent, NOTIFY_SOCKET when notifySocket is not empty
// and kSocketFileVariable when socketFile names a file.
std::vector<std::string> SuccessorEnvironment(
    const std::vector<std::string>& current, pid_t parent,
    const std::string& notifySocket, const UnixSocketFile& socketFile);

// "DEVICE:INODE" into out's device and inode; false when malformed.
bool ParseSocketFile(const std::string& text, UnixSocketFile* out);

// The platform side (upgrade_posix.cc).

// AbsoluteProgramPath with this process's working directory and PATH; a
// candidate must be an executable regular file.
bool ResolveProgramPath(const std::string& argv0, std::string* out,
                        std::string* error);

// What the environment says about a predecessor; both variables are
// removed from it.
struct Predecessor {
  bool named = false;  // kParentPidVariable is set
  pid_t pid = 0;       // that master while it is still the parent; 0: gone
  bool socketFileGiven = false;
  UnixSocketFile socketFile;  // device and inode only
};
Predecessor TakePredecessor();

// Starts the successor of this master on listenFd: its pid, or -1 with the
// reason in *error (no program, fork failed, or the program could not be
// run, which is known before this returns).
pid_t StartSuccessor(const Succession& succession, int listenFd,
                     std::string* error);

// Sends SIGTERM to pid if it is still this process's parent (so that the
// signal reaches no other process that took its number); false otherwise.
bool TellPredecessor(pid_t pid);

}  // namespace mwfcgi
