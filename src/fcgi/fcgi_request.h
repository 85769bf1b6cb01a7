#pragma once

#include <fcgiapp.h>

// What a long-lived FastCGI process does with the front end and with one
// request, whatever waits for and accepts the connections (the Linux
// workers, mwfcgi.exe under IIS).
namespace mwfcgi {

// Start-up in the long-lived mode. A front end that started before is shut
// down first: its refresher released a definition that no longer loads.
// A failure is logged when logFailure is set. True when it started.
bool StartFrontEnd(bool wasStarted, bool logFailure);

// Serves one accepted request through the same path as the CGI program
// (programPath stands in for the COMMANDLINE field when the web server
// sends no SCRIPT_FILENAME), then ends its output: the end-of-request
// record, which carries the step's code, leaves now. Returns that code.
int ServeFcgiRequest(FCGX_Request* request, bool started,
                     const char* programPath);

// True when the request's body was read to its end, so that the next
// request on the connection starts where libfcgi will look for it. A body
// the gateway left unread (it failed before), or one that does not end
// where the web server said, is not: such a connection is to be closed, so
// that the rest is never taken for records. May wait for the record that
// ends the input.
bool InputEnded(FCGX_Request* request);

}  // namespace mwfcgi
