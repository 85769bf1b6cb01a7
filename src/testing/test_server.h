#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Loopback helpers for the client tests: listening and refusing ports on
// 127.0.0.1, a fake application server that runs a script on a thread, and
// the protocol's frames built by hand.

// A TCP port on 127.0.0.1 chosen by the system. A listening port completes
// connections in its backlog without accepting them; a refusing port is
// bound but not listening, so connections to it are refused while the test
// holds it.
class TestPort {
 public:
  // A receiveBuffer above 0 fixes the receive buffer of the connections
  // it accepts to about that many bytes (the system may double it).
  explicit TestPort(bool listening, int receiveBuffer = 0);
  ~TestPort();
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // "127.0.0.1,<port>".
  std::string entry() const { return "127.0.0.1," + portText(); }
  // Waits at most timeoutMs for a connection; its descriptor or -1.
  int acceptOne(int timeoutMs);

 private:
  int fd_;
  uint16_t port_;
};

// The server end of one accepted connection. Reads wait at most 10 s.
class TestConnection {
 public:
  explicit TestConnection(int fd);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool sendBytes(const std::string& bytes);
  // Exactly n bytes; false (with what arrived in *out) when the peer closes
  // or the wait runs out first.
  bool readExact(size_t n, std::string* out);
  // Ends the sending direction: the client sees the end of the stream.
  void shutdownSending();
  // Everything until the peer closes (or the wait runs out).
  std::string readRest();
  // Reads one message the client sent: header, then the 32-bit status and,
  // when status is 1 and withData, a byte block; then the end mark.
  // Returns every byte read.
  std::string readStatusMessage(bool withData);

 private:
  int fd_;
};

// A fake application server on a listening TestPort: a thread accepts one
// connection and runs the script on it. The destructor waits for the
// thread; the script's waits are bounded, so a broken client cannot hang a
// test.
class TestServer {
 public:
  // receiveBuffer: as for TestPort; a small one makes a slow reader that
  // holds the client back while it sends.
  explicit TestServer(std::function<void(TestConnection&)> script,
                      int receiveBuffer = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string portText() const { return listener_.portText(); }
  // Waits for the script to end.
  void join();

 private:
  TestPort listener_;
  std::thread thread_;
};

// The error number of a refused connection as the system gives it.
int RefusedConnectionError();

// Fixes the send buffer of the socket fd to about bytes (the system may
// double it); false when the system refuses.
bool setSendBuffer(int fd, int bytes);

// Frames built apart from the stream and wire/mwsp_protocol.h, on purpose.
std::string be32(uint32_t value);
// "MWSP", marker, kind, body, "END!".
std::string frame(uint32_t kind, const std::string& body,
                  uint32_t marker = 0xFFFDFFFDu);
// A text or byte-block item: the count, then the bytes.
std::string item(const std::string& bytes);
// The gateway's answer to a chunk or header block: status 1.
std::string ack(uint32_t kind);
