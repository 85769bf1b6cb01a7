/*
 * Carries MwspClient's conversation over one TCP Socket, with reads, writes and file sends going
 * straight to it. connectServer resolves the host, opens and connects the socket, and notes each
 * attempt with its cause in attempts_. It stores the server only when the connection is made.
 */
#include "client/soc_cgi_mwsp_client.h"

#include <bit>

namespace {

// The IPv4 address family of the socket interface.
constexpr int kFamilyInet = 2;

// A byte swap undoes itself, so hostToWire and wireToHost share it: 0x7F000001 becomes 0x0100007F
// on a little-endian host.
uint32_t toNetworkOrder(uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(value);
  } else {
    return value;
  }
}

}  // namespace

SocCGIMwspClient::SocCGIMwspClient() = default;

SocCGIMwspClient::~SocCGIMwspClient() {
  (void)socket_.close();  // nobody is left to hear of a failure
}

int SocCGIMwspClient::rawRead(char* bytes, uint32_t maxCount) {
  return socket_.receive(bytes, maxCount, 0);
}

int SocCGIMwspClient::rawWrite(const char* bytes, uint32_t count) {
  return socket_.sendAll(bytes, count);
}

int64_t SocCGIMwspClient::rawSendSpool(const BodySpool& spool, uint64_t offset,
                                       uint64_t count) {
  if (socket_.handle() == Socket::kInvalidHandle) return kCannotSendFromFile;
  // Each call sends at most 2^30 bytes, so a larger count yields a partial send.
  const uint32_t piece =
      count < (uint64_t{1} << 30) ? static_cast<uint32_t>(count) : 1u << 30;
  const int sent = socket_.sendFile(spool.handle(), offset, piece);
  if (sent < 0 && socket_.lastError() == Socket::kCannotSendFile) {
    return kCannotSendFromFile;
  }
  return sent;
}

uint32_t SocCGIMwspClient::hostToWire(uint32_t value) {
  return toNetworkOrder(value);
}

uint32_t SocCGIMwspClient::wireToHost(uint32_t value) {
  return toNetworkOrder(value);
}

uint32_t SocCGIMwspClient::setIoTimeout(uint32_t ms) {
  return socket_.setTimeout(ms);
}

bool SocCGIMwspClient::connectServer(const char* host, const char* portText) {
  MwText address;
  const char* dotted = resolveHost(host, &address, false);
  // A failed lookup opens no socket and is noted as "no host" or "host name not found".
  if (dotted == nullptr || *dotted == '\0') {
    attempts_.add(
        host, portText,
        host == nullptr || *host == '\0' ? "no host" : "host name not found");
    return false;
  }
  if (!socket_.open(kFamilyInet, nullptr, nullptr)) {
    attempts_.add(host, portText, socketErrorText(socket_.lastError()));
    return false;
  }
  const uint16_t port = portFromText(portText);
  bool connected = socket_.connect(dotted, port, kConnectTimeoutMs);
  int error = socket_.lastError();
  if (connected && !socket_.isConnected()) {
    // A refusal may show only after the wait, as the socket's pending
    // error.
    connected = false;
    error = socket_.connectionError();
  }
  if (!connected) {
    attempts_.add(host, portText,
                  error != 0 ? socketErrorText(error) : "not connected");
    (void)socket_.close();  // the failed connection is what is reported
    return false;
  }
  // An empty cause marks the attempt that connected, and the resolved dotted address is stored,
  // not the name.
  attempts_.add(host, portText, "");
  storeConnectedServer(dotted, portText);
  return true;
}
