#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A FastCGI client for tests, speaking the protocol as a web server does:
// one connection per request to a unix socket, the request's parameters
// and body, then every record until the end of the request.
struct FcgiAnswer {
  bool complete = false;  // an end-of-request record arrived
  std::string stdoutBytes;
  // The content length of each stdout record, in order (the last, empty
  // one ends the stream).
  std::vector<size_t> stdoutRecords;
  std::string stderrBytes;
  uint32_t appStatus = 0;  // from the end-of-request record
  int protocolStatus = -1;
  std::string failure;  // why the exchange broke off, if it did
};

struct FcgiRequest {
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;
  // Close the connection after this many stdout bytes instead of reading
  // on, as a web server does when the browser went away. -1: read all.
  long closeAfterStdout = -1;
  // Called with the whole stdout so far each time a stdout record arrives.
  std::function<void(const std::string& stdoutSoFar)> onStdout;
  // Asks the responder to keep the connection for another request, as
  // nginx does with fastcgi_keep_conn.
  bool keepConn = false;
};

FcgiAnswer SendFcgiRequest(const std::string& socketPath,
                           const FcgiRequest& request, int timeoutMs = 30000);

// The pieces of the exchange, for tests that keep or share connections.
// A connection to a unix socket or to 127.0.0.1:port; -1 on failure.
int ConnectFcgiUnix(const std::string& socketPath);
int ConnectFcgiTcp(uint16_t port);
// The records of a request: begin (with keepConn), parameters, body.
std::string EncodeFcgiRequest(const FcgiRequest& request);
// Sends request on the open connection fd and reads every record until
// the end of the request; fd stays open.
FcgiAnswer ExchangeFcgi(int fd, const FcgiRequest& request,
                        int timeoutMs = 30000);
// Reads every record until the end of the request on fd, the request
// having been sent; request gives closeAfterStdout and onStdout.
FcgiAnswer ReadFcgiAnswer(int fd, const FcgiRequest& request,
                          int timeoutMs = 30000);
FcgiAnswer ReadFcgiAnswer(int fd, const FcgiRequest& request,
                          std::chrono::steady_clock::time_point deadline);
// True when the peer has closed fd (end of stream or reset) within
// timeoutMs; false when it is still open or sent bytes.
bool FcgiPeerClosed(int fd, int timeoutMs);
