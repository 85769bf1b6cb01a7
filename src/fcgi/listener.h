#pragma once

#include <cstdint>
#include <string>

namespace mwfcgi {

// The listening socket that the master opens and every worker accepts on.
// All are non-blocking: the workers wait for a connection with poll, and
// the ones that lose the race for it must not sleep in accept.

// A unix socket at path with the given permissions. A stale socket file
// (nothing accepts on it) is replaced; a live one or any other file is
// refused. -1 with the reason in *error.
int OpenUnixListener(const std::string& path, uint32_t mode,
                     std::string* error);
// A TCP socket on host (empty: every address) and port.
int OpenTcpListener(const std::string& host, uint16_t port, std::string* error);
// Checks that fd, inherited from whoever started the program, is a
// listening stream socket, and makes it non-blocking.
bool AdoptInheritedListener(int fd, std::string* error);
// Removes the socket file made by OpenUnixListener.
void RemoveUnixListener(const std::string& path);

}  // namespace mwfcgi
