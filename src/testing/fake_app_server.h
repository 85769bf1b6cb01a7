#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A fake application server on 127.0.0.1 and the loopback pieces it is
// made of: listening and refusing ports, the server end of a connection,
// and the protocol's frames built by hand.

// A TCP port on 127.0.0.1. A listening port completes connections in its
// backlog without accepting them; a refusing port is bound but not
// listening, so connections to it are refused while the test holds it.
class TestPort {
 public:
  // A receiveBuffer above 0 fixes the receive buffer of the connections
  // it accepts to about that many bytes (the system may double it). port 0
  // takes one that the system chooses. A listening port may take the port
  // of an earlier listening TestPort while that one's connections wind
  // down.
  explicit TestPort(bool listening, int receiveBuffer = 0, uint16_t port = 0);
  ~TestPort();
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The socket, for a program started to serve it; -1 when there is none.
  int fd() const { return fd_; }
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

// The server end of one accepted connection. Reads wait at most waitMs
// for each piece.
class TestConnection {
 public:
  explicit TestConnection(int fd, int waitMs = 10000);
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
  // Sends each write at once rather than gathering small ones (TCP_NODELAY).
  void sendUngathered();

 private:
  int fd_;
  int waitMs_;
};

// A scripted application server on 127.0.0.1, on a thread of its own. It
// plays a script of steps: it accepts a connection, reads one request
// message (unless told to hold), then sends each message of the script in
// the protocol's frame and reads and keeps the gateway's answer to it
// (acknowledgement or file reply). Or it runs a handler, a function that
// does by hand what a script of steps cannot say, on one connection.
// Every wait is bounded, so a broken client cannot hang a test; the
// destructor stops the server and waits for its thread.
class FakeAppServer {
 public:
  struct Step {
    enum Type {
      kMessage,  // a framed message of `kind` with `bytes` as its text
      kRaw,      // `bytes` as they are, no frame
      kClose,    // close the connection at once
      kAwait,    // wait for the next Release() before going on
    };
    Type type;
    int32_t kind;
    std::string bytes;
  };

  // How the script's messages reach the gateway.
  struct Delivery {
    enum Mode {
      kWhole,  // each message in one write
      kSplit,  // each message in two writes, the first of `offset` bytes
      kBytes,  // each message in writes of one byte
      kAhead,  // every message at once, and no answer is read
    };
    Mode mode = kWhole;
    size_t offset = 0;
  };

  using Handler = std::function<void(TestConnection&)>;

  FakeAppServer() = default;
  // Listens at once on a free port and runs handler on the first
  // connection accepted within 10 s, whose reads wait at most 10 s.
  // receiveBuffer: as for TestPort; a small one makes a slow reader that
  // holds the client back while it sends.
  explicit FakeAppServer(Handler handler, int receiveBuffer = 0);
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  // Listens (on bindPort, or a free port) and plays the script on the
  // connections it accepts; each wait, for a connection or for a piece of
  // what the gateway sends, is at most 20 s. With hold, a connection is
  // accepted and never read until Stop().
  bool Start(std::vector<Step> script, bool hold = false);
  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // Waits for the thread: the handler or the script to end by itself.
  void Join();
  // Ends the wait for a connection and every hold, waits for the thread,
  // then closes the port.
  void Stop();
  // Lets the script go on past one kAwait step (now or when it gets there).
  void Release();

  // Set before Start. The port to listen on; 0 picks a free one.
  uint16_t bindPort = 0;
  // The delivery of the messages.
  Delivery delivery;
  // Stop reading the request after this many bytes, then hold the
  // connection without reading until Stop().
  size_t requestReadLimit = SIZE_MAX;
  // After the script, hold the connection open without reading until
  // Stop() instead of closing it.
  bool holdAfterScript = false;
  // Wait this long after reading the request before the script starts: an
  // answer that takes time.
  int answerDelayMs = 0;
  // How long a kAwait step waits for Release(); the script then goes on
  // and `failure` says it was not released.
  int awaitMs = 10000;
  // Serve this many connections, each on a thread of its own and each with
  // the whole script; the fields below then describe the first one only,
  // and `completed` counts the conversations that went through.
  int connections = 1;
  std::atomic<int> completed{0};

  // What the gateway sent: the request message, then its answers.
  bool sawRequest = false;
  int32_t requestKind = 0;
  std::string requestBody;
  std::vector<std::pair<std::string, std::string>> requestFields;
  // (kind, status) of every answer read, and the bytes of file replies.
  std::vector<std::pair<int32_t, int32_t>> answers;
  std::vector<std::string> fileReplies;
  std::string failure;  // why the script stopped early, if it did

 private:
  void Serve(std::vector<Step> script, bool hold);
  // A connection accepted within the step server's wait; -1 when none
  // came or Stop() was called first.
  int AcceptUnlessStopped();
  // One conversation; fills the public fields when record is set. True
  // when it went through the whole script.
  bool Converse(TestConnection& connection, const std::vector<Step>& script,
                bool record);
  // Sends bytes as the delivery says.
  bool Deliver(TestConnection& connection, const std::string& bytes);
  // Waits until Stop() (or a long time-out).
  void WaitForStop();
  // Waits for a Release() not yet used up; false after awaitMs.
  bool AwaitRelease();

  std::mutex recordLock_;  // guards the public fields while recorded
  std::mutex releaseLock_;
  std::condition_variable releaseSignal_;
  int releases_ = 0;  // Release() calls not yet used up by a kAwait step
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;  // guarded by stopLock_
  std::unique_ptr<TestPort> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

#ifndef _WIN32
// A port on 127.0.0.1 whose host drops connection attempts without refusing
// them, as a crashed host or a firewall does: a listener that never accepts,
// with its accept queue filled, so that a new attempt waits its whole
// time-out. Lives as long as the object. POSIX only: Windows refuses an
// attempt that finds the queue full.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // False when the queue could not be filled (the port would answer).
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::vector<int> queued_;  // the connections that fill the queue
  uint16_t port_ = 0;
  bool ok_ = false;
};
#endif

// The error number of a refused connection as the system gives it.
int RefusedConnectionError();

// Fixes the send buffer of the socket fd to about bytes (the system may
// double it); false when the system refuses.
bool setSendBuffer(int fd, int bytes);

// Frames built apart from the stream and wire/mwsp_protocol.h, on purpose:
// the tests check the bytes.
std::string be32(uint32_t value);
// "MWSP", marker, kind, body, "END!".
std::string frame(uint32_t kind, const std::string& body,
                  uint32_t marker = 0xFFFDFFFDu);
// A text or byte-block item: the count, then the bytes.
std::string item(const std::string& bytes);
// The gateway's answer to a chunk or header block: status 1.
std::string ack(uint32_t kind);
