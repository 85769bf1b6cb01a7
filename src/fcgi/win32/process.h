#pragma once

#include <cstdint>
#include <string>

// The system's side of mwfcgi.exe: where libfcgi finds its listener, and
// the shutdown event through which IIS asks a FastCGI program to end.
namespace mwfcgi::win {

// Makes a TCP listener on host (an IPv4 address) and port the process's
// standard input, with standard output and error handles cleared: that is
// how libfcgi on Windows recognizes a listener handed to it (it binds its
// own sockets to every address). The C runtime's stderr stays as it was.
// False with the cause in *error.
bool ListenOnStandardInput(const std::string& host, uint16_t port,
                           std::string* error);

// True when the process was started as IIS starts a FastCGI program: a pipe
// (or socket) as standard input, no output or error handle. Leaves the
// handles as libfcgi looks for them.
bool AdoptInheritedListener();

// Takes the event named in _FCGI_SHUTDOWN_EVENT_ (IIS's shutdown signal)
// away from libfcgi, which would end the process from its own thread even
// during a request, and watches it: once it is signalled the process ends
// at once while no request is being served, else when the current one is
// done (StopRequested). Nothing to do without the variable. False with the
// cause in *error.
bool WatchShutdownEvent(std::string* error);

// Marks a request as being served; false (nothing marked) when a stop was
// asked already.
bool BeginRequest();
void EndRequest();
bool StopRequested();

}  // namespace mwfcgi::win
