#pragma once

#include <cstdint>
#include <string>

namespace mwfcgi {

// The listening socket that the master opens and every worker accepts on.
// All are non-blocking: the workers wait for a connection with poll, and
// the ones that lose the race for it must not sleep in accept.

// The socket file a run made, by name and by identity: at exit it is
// removed only while the name still holds that very file.
struct UnixSocketFile {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The listen backlog when none is given: the system's limit
// (net.core.somaxconn), which the kernel would cut a larger one to anyway.
uint32_t DefaultBacklog();

// A unix socket at path, made with the given permissions and, with group
// >= 0, that group (which only root may choose freely). A stale socket
// file (connecting to it is refused) is replaced; a live one, one that
// cannot be tried (no permission) and any other file are refused. The
// file made goes to *made. -1 with the reason in *error. backlog is the
// length of its queue of connections not yet accepted.
int OpenUnixListener(const std::string& path, uint32_t mode, int64_t group,
                     uint32_t backlog, UnixSocketFile* made,
                     std::string* error);
// A TCP socket on host (empty: every address) and port.
int OpenTcpListener(const std::string& host, uint16_t port, uint32_t backlog,
                    std::string* error);
// Checks that fd, inherited from whoever started the program, is a
// listening stream socket, and makes it non-blocking.
bool AdoptInheritedListener(int fd, std::string* error);
// Removes the socket file made by OpenUnixListener, unless its name now
// holds another file.
void RemoveUnixListener(const UnixSocketFile& made);

}  // namespace mwfcgi
