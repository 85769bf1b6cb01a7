#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A scripted application server on 127.0.0.1 for tests. It accepts one
// connection, reads one request message (unless told to hold), then plays
// its script: each message is sent in the protocol's frame and the
// gateway's answer to it (acknowledgement or file reply) is read and kept.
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

  FakeAppServer() = default;
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  // Listens on a free port and serves one connection on a thread. With
  // hold, the connection is accepted and never read until Stop().
  bool Start(std::vector<Step> script, bool hold = false);
  uint16_t port() const { return port_; }
  // Ends a held connection and waits for the thread.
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
  // One conversation on fd; fills the public fields when record is set.
  // True when it went through the whole script.
  bool Converse(int fd, const std::vector<Step>& script, bool record);
  // Sends bytes as the delivery says.
  bool Deliver(int fd, const std::string& bytes);
  // Waits until Stop() (or a long time-out).
  void WaitForStop();
  // Waits for a Release() not yet used up; false after awaitMs.
  bool AwaitRelease();

  std::mutex recordLock_;  // guards the public fields while recorded
  std::mutex releaseLock_;
  std::condition_variable releaseSignal_;
  int releases_ = 0;  // Release() calls not yet used up by a kAwait step
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// A framed message: "MWSP", the protocol word, the kind, the text (when
// given) and "END!".
std::string FrameMessage(int32_t kind, const std::string* text);

// A port on 127.0.0.1 that refuses connections: bound, never listening, for
// as long as the object lives (so no other test takes it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose host drops connection attempts without refusing
// them, as a crashed host or a firewall does: a listener that never accepts,
// with its accept queue filled, so that a new attempt waits its whole
// time-out. Lives as long as the object.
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
