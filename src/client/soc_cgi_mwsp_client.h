#pragma once

#include <cstdint>

#include "client/mwsp_client.h"
#include "client/socket.h"

// The client the CGI front end creates: the conversation of MwspClient over
// one TCP Socket.
class SocCGIMwspClient : public MwspClient {
 public:
  SocCGIMwspClient();
  ~SocCGIMwspClient() override;

  int rawRead(char* bytes, uint32_t maxCount) override;
  int rawWrite(const char* bytes, uint32_t count) override;
  uint32_t hostToWire(uint32_t value) override;
  uint32_t wireToHost(uint32_t value) override;
  // 0 means 300000 ms. Returns the previous value.
  uint32_t setIoTimeout(uint32_t ms) override;
  bool connectServer(const char* host, const char* portText) override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};
