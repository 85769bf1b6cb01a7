/*
 * Builds the pieces of an upgrade that need no system calls. AbsoluteProgramPath finds the program
 * file to start again, SuccessorEnvironment builds the environment it gets, and ParseSocketFile
 * reads back the socket-file variable that environment carries. The platform side calls them.
 */
#include "upgrade.h"

#include "wire/number_text.h"

namespace mwfcgi {
namespace {

// An empty directory yields the name alone, and a trailing slash is not doubled: "/bin/" and "x"
// give "/bin/x".
std::string Joined(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The variables a successor gets from its predecessor alone.
bool IsHandedDown(const std::string& word) {
  // A word without '=' counts whole as the name, since find gives npos and substr then runs to the
  // end.
  const std::string name = word.substr(0, word.find('='));
  return name == "LISTEN_PID" || name == "LISTEN_FDS" ||
         name == "LISTEN_FDNAMES" || name == "NOTIFY_SOCKET" ||
         name == kParentPidVariable || name == kSocketFileVariable;
}

}  // namespace

bool AbsoluteProgramPath(
    const std::string& argv0, const std::string& cwd,
    const std::string& pathVariable,
    const std::function<bool(const std::string&)>& isExecutable,
    std::string* out, std::string* error) {
  if (argv0.empty()) {
    *error = "the program was started without a name (argv[0] is empty)";
    return false;
  }
  if (argv0.front() == '/') {
    *out = argv0;
    return true;
  }
  // A relative argv0 can only be made absolute from an absolute working directory.
  if (cwd.empty() || cwd.front() != '/') {
    *error = "the working directory is unknown, so " + argv0 +
             " cannot be found again";
    return false;
  }
  if (argv0.find('/') != std::string::npos) {
    *out = Joined(cwd, argv0);
    return true;
  }
  // As execvp searched when the program was started.
  size_t start = 0;
  // Each PATH entry is tried in order, empty ones included: "/bin::tmp" tries /bin/argv0, then
  // cwd/argv0, then cwd/tmp/argv0.
  for (;;) {
    const size_t colon = pathVariable.find(':', start);
    const std::string directory = pathVariable.substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate =
        Joined(directory.empty()          ? cwd
               : directory.front() == '/' ? directory
                                          : Joined(cwd, directory),
               argv0);
    if (isExecutable(candidate)) {
      *out = candidate;
      return true;
    }
    // The entry without a following colon is the last one.
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  *error = argv0 + " is not found in PATH";
  return false;
}

std::vector<std::string> SuccessorEnvironment(
    const std::vector<std::string>& current, pid_t parent,
    const std::string& notifySocket, const UnixSocketFile& socketFile) {
  std::vector<std::string> env;
  for (const std::string& word : current) {
    if (!IsHandedDown(word)) env.push_back(word);
  }
  // Because the handed-down variables were dropped above, each is set here once, never beside an
  // inherited copy.
  env.push_back("LISTEN_FDS=1");
  env.push_back(std::string(kParentPidVariable) + "=" + std::to_string(parent));
  if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
  if (!socketFile.path.empty()) {
    env.push_back(std::string(kSocketFileVariable) + "=" +
                  std::to_string(socketFile.device) + ":" +
                  std::to_string(socketFile.inode));
  }
  return env;
}

bool ParseSocketFile(const std::string& text, UnixSocketFile* out) {
  // Splits at the first colon: "12:34" gives device 12 and inode 34. out is written only when both
  // numbers read.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (ReadWholeNumber(std::string_view(text).substr(0, colon), 10, UINT64_MAX,
                      &device) != WholeNumber::kRead ||
      ReadWholeNumber(std::string_view(text).substr(colon + 1), 10, UINT64_MAX,
                      &inode) != WholeNumber::kRead) {
    return false;
  }
  out->device = device;
  out->inode = inode;
  return true;
}

}  // namespace mwfcgi
