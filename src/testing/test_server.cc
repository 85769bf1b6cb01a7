/*
 * Builds protocol frames by hand and runs a scripted fake server on its own thread, which accepts
 * one connection. readStatusMessage reads the client's answer by its layout.
 */
#include "testing/test_server.h"

// The platform-free half of the loopback helpers; the sockets are in
// test_server_posix.cc and test_server_win32.cc.

namespace {

constexpr int kWaitMs = 10000;

}  // namespace

std::string TestConnection::readStatusMessage(bool withData) {
  std::string all;
  std::string part;
  if (!readExact(16, &part)) return all + part;
  all += part;
  // The 12-byte header (magic, marker, kind) is followed by the status, so bytes 12 to 15 hold it;
  // status 1 is 00 00 00 01.
  const bool found = part.compare(12, 4, std::string("\0\0\0\1", 4)) == 0;
  if (withData && found) {
    if (!readExact(4, &part)) return all + part;
    all += part;
    // A big-endian count: bytes 00 00 01 00 give 256.
    const uint32_t count =
        (static_cast<uint32_t>(static_cast<unsigned char>(part[0])) << 24) |
        (static_cast<uint32_t>(static_cast<unsigned char>(part[1])) << 16) |
        (static_cast<uint32_t>(static_cast<unsigned char>(part[2])) << 8) |
        static_cast<uint32_t>(static_cast<unsigned char>(part[3]));
    if (!readExact(count, &part)) return all + part;
    all += part;
  }
  // The end mark is read even when the status is not 1; whatever arrives is returned.
  readExact(4, &part);
  return all + part;
}

TestServer::TestServer(std::function<void(TestConnection&)> script,
                       int receiveBuffer)
    : listener_(true, receiveBuffer) {
  // listener_ is declared before thread_, so it is bound before the thread uses it.
  thread_ = std::thread([this, script] {
    TestConnection connection(listener_.acceptOne(kWaitMs));
    // If no client connects within 10 s, the script never runs.
    if (connection.ok()) script(connection);
  });
}

TestServer::~TestServer() { join(); }

void TestServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(value >> 24);
  bytes[1] = static_cast<char>(value >> 16);
  bytes[2] = static_cast<char>(value >> 8);
  bytes[3] = static_cast<char>(value);
  return bytes;
}

std::string frame(uint32_t kind, const std::string& body, uint32_t marker) {
  return "MWSP" + be32(marker) + be32(kind) + body + "END!";
}

std::string item(const std::string& bytes) {
  return be32(static_cast<uint32_t>(bytes.size())) + bytes;
}

std::string ack(uint32_t kind) { return frame(kind, be32(1)); }
