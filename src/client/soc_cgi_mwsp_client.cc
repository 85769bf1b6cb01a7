#include "client/soc_cgi_mwsp_client.h"

#include <bit>

namespace {

// The IPv4 address family of the socket interface.
constexpr int kFamilyInet = 2;

uint32_t toNetworkOrder(uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap32(value);
  } else {
    return value;
  }
}

}  // namespace

SocCGIMwspClient::SocCGIMwspClient() = default;

SocCGIMwspClient::~SocCGIMwspClient() { (void)socket_.close(); }

int SocCGIMwspClient::rawRead(char* bytes, uint32_t maxCount) {
  return socket_.receive(bytes, maxCount, 0);
}

int SocCGIMwspClient::rawWrite(const char* bytes, uint32_t count) {
  return socket_.sendAll(bytes, count);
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
  if (dotted == nullptr || *dotted == '\0') return false;
  if (!socket_.open(kFamilyInet, nullptr, nullptr)) return false;
  const uint16_t port = portFromText(portText);
  if (!socket_.connect(dotted, port, kConnectTimeoutMs) ||
      !socket_.isConnected()) {
    (void)socket_.close();
    return false;
  }
  storeConnectedServer(dotted, portText);
  return true;
}

uint16_t portFromText(const char* portText) {
  if (portText == nullptr) return 0;
  const char* p = portText;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Only the low 16 bits are wanted, so the value is kept modulo 2^16.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = (value * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFFu;
  }
  if (negative) value = (0u - value) & 0xFFFFu;
  return static_cast<uint16_t>(value);
}
