#pragma once

#include <cstdint>

#include "client/mwsp_client.h"
#include "client/socket.h"

// The client the CGI front end creates: the conversation of MwspClient over
// one TCP Socket, which it owns and closes on destruction.
class SocCGIMwspClient : public MwspClient {
 public:
  // Each connection attempt waits this long for the server to accept.
  static constexpr uint32_t kConnectTimeoutMs = 1000;

  SocCGIMwspClient();
  ~SocCGIMwspClient() override;

  // The socket's transfer time-out; 0 means 300000 ms. Returns the previous
  // value.
  uint32_t setIoTimeout(uint32_t ms) override;
  // Resolves host (first address), opens the socket and connects it within
  // kConnectTimeoutMs; a failed attempt leaves the socket closed. On success
  // serverAddress and serverPort name the server.
  [[nodiscard]] bool connectServer(const char* host,
                                   const char* portText) override;

  Socket& socket() { return socket_; }

 protected:
  int rawRead(char* bytes, uint32_t maxCount) override;
  int rawWrite(const char* bytes, uint32_t count) override;
  // Through Socket::sendFile; kCannotSendFromFile without a connection of
  // the socket's own (a derived transport) or where the system cannot.
  int64_t rawSendSpool(const BodySpool& spool, uint64_t offset,
                       uint64_t count) override;
  uint32_t hostToWire(uint32_t value) override;
  uint32_t wireToHost(uint32_t value) override;

 private:
  Socket socket_;
};
