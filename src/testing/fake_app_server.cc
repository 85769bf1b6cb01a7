#include "testing/fake_app_server.h"

#include <algorithm>
#include <chrono>

#include "testing/fake_app_server_platform.h"

// The platform-free part of the fake server; the socket calls are in
// fake_app_server_posix.cc and fake_app_server_win32.cc.

namespace {

// The handler's wait for its connection; each of the step server's waits.
constexpr int kHandlerWaitMs = 10000;
constexpr int kStepWaitMs = 20000;
// How often the wait for a connection looks for a Stop().
constexpr int kStopCheckMs = 20;
constexpr uint32_t kProtocolWord = 0xFFFDFFFDu;

// Reads a 4-byte big-endian integer; the bytes 00 00 01 2C give 300.
bool ReadInt(TestConnection& connection, uint32_t* value) {
  std::string bytes;
  if (!connection.readExact(4, &bytes)) return false;
  *value = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[3]));
  return true;
}

bool ReadText(TestConnection& connection, std::string* text) {
  uint32_t n;
  // A zero length reads an empty text, since readExact with 0 returns true at once.
  return ReadInt(connection, &n) && connection.readExact(n, text);
}

bool ReadHeader(TestConnection& connection, int32_t* kind) {
  std::string magic;
  uint32_t marker;
  uint32_t value;
  // Any mismatch in the magic letters or the protocol word rejects the whole message.
  if (!connection.readExact(4, &magic) || magic != "MWSP") return false;
  if (!ReadInt(connection, &marker) || marker != kProtocolWord) return false;
  if (!ReadInt(connection, &value)) return false;
  *kind = static_cast<int32_t>(value);
  return true;
}

bool ReadEndMark(TestConnection& connection) {
  std::string mark;
  return connection.readExact(4, &mark) && mark == "END!";
}

// Messages of these kinds carry a text: a file request, a body chunk, a
// header block.
bool HasText(int32_t kind) { return kind == 2 || kind == 4 || kind == 6; }

std::string MessageOf(const FakeAppServer::Step& step) {
  // Steps whose kind carries no text are sent with an empty frame body.
  return frame(static_cast<uint32_t>(step.kind),
               HasText(step.kind) ? item(step.bytes) : "");
}

}  // namespace

TestConnection::TestConnection(int fd, int waitMs) : fd_(fd), waitMs_(waitMs) {}

TestConnection::~TestConnection() {
  if (fd_ >= 0) CloseSocket(fd_);
}

bool TestConnection::sendBytes(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A short send is resumed from where it stopped; zero or an error ends the send as a failure.
    const long n = SendSome(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TestConnection::readExact(size_t n, std::string* out) {
  out->clear();
  char buffer[65536];
  while (out->size() < n) {
    // Each wait for data lasts at most waitMs_, so a silent peer fails the read instead of
    // blocking; what arrived before that stays in out.
    if (!WaitSocketReadable(fd_, waitMs_)) return false;
    const long got =
        ReceiveSome(fd_, buffer, std::min(sizeof(buffer), n - out->size()));
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

void TestConnection::shutdownSending() { ShutdownSending(fd_); }

std::string TestConnection::readRest() {
  std::string all;
  char buffer[65536];
  // Reads until the peer closes, an error occurs, or waitMs_ passes with nothing to read, and
  // returns what arrived without saying which of these ended it.
  while (WaitSocketReadable(fd_, waitMs_)) {
    const long got = ReceiveSome(fd_, buffer, sizeof(buffer));
    if (got <= 0) break;
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

void TestConnection::sendUngathered() { SendUngathered(fd_); }

std::string TestConnection::readStatusMessage(bool withData) {
  std::string all;
  std::string part;
  // On any short read the bytes received so far are returned, so a test can compare what did
  // arrive.
  if (!readExact(16, &part)) return all + part;
  all += part;
  // Bytes 12 to 15 are the status; a status of 1 means a data item follows when withData is set.
  // The four trailing bytes are read in either case.
  const bool found = part.compare(12, 4, std::string("\0\0\0\1", 4)) == 0;
  if (withData && found) {
    if (!readExact(4, &part)) return all + part;
    all += part;
    const uint32_t count =
        (static_cast<uint32_t>(static_cast<unsigned char>(part[0])) << 24) |
        (static_cast<uint32_t>(static_cast<unsigned char>(part[1])) << 16) |
        (static_cast<uint32_t>(static_cast<unsigned char>(part[2])) << 8) |
        static_cast<uint32_t>(static_cast<unsigned char>(part[3]));
    if (!readExact(count, &part)) return all + part;
    all += part;
  }
  readExact(4, &part);
  return all + part;
}

FakeAppServer::FakeAppServer(Handler handler, int receiveBuffer)
    : listener_(std::make_unique<TestPort>(true, receiveBuffer)),
      port_(listener_->port()) {
  thread_ = std::thread([this, handler] {
    // Only one connection is accepted, waiting up to kHandlerWaitMs for it.
    TestConnection connection(listener_->acceptOne(kHandlerWaitMs));
    if (connection.ok()) handler(connection);
  });
}

FakeAppServer::~FakeAppServer() { Stop(); }

bool FakeAppServer::Start(std::vector<Step> script, bool hold) {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    // stopping_ is cleared before the new thread exists, so a Stop from an earlier run does not
    // end this one at once.
    stopping_ = false;
  }
  listener_ = std::make_unique<TestPort>(true, 0, bindPort);
  if (!listener_->ok()) return false;
  port_ = listener_->port();
  thread_ = std::thread(&FakeAppServer::Serve, this, std::move(script), hold);
  return true;
}

void FakeAppServer::Join() {
  if (thread_.joinable()) thread_.join();
}

void FakeAppServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  // The thread is joined before the listener is released, because the serving thread accepts
  // through listener_.
  Join();
  listener_.reset();
}

void FakeAppServer::Release() {
  std::lock_guard<std::mutex> guard(releaseLock_);
  ++releases_;
  releaseSignal_.notify_all();
}

bool FakeAppServer::AwaitRelease() {
  std::unique_lock<std::mutex> guard(releaseLock_);
  // The counter lets a Release that comes before the wait still be seen; each Release satisfies
  // exactly one AwaitRelease.
  if (!releaseSignal_.wait_for(guard, std::chrono::milliseconds(awaitMs),
                               [this] { return releases_ > 0; })) {
    return false;
  }
  --releases_;
  return true;
}

void FakeAppServer::WaitForStop() {
  std::unique_lock<std::mutex> guard(stopLock_);
  // The wait is bounded by three step waits, so the serving thread still finishes if Stop is never
  // called.
  stopSignal_.wait_for(guard, std::chrono::milliseconds(3 * kStepWaitMs),
                       [this] { return stopping_; });
}

int FakeAppServer::AcceptUnlessStopped() {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepWaitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(stopLock_);
      if (stopping_) return -1;
    }
    const int fd = listener_->acceptOne(kStopCheckMs);
    // Accepts are tried in slices of kStopCheckMs, so a Stop is noticed within about that time;
    // once kStepWaitMs has passed, the last result is returned.
    if (fd >= 0 || std::chrono::steady_clock::now() >= until) return fd;
  }
}

bool FakeAppServer::Deliver(TestConnection& connection,
                            const std::string& bytes) {
  if (delivery.mode == Delivery::kWhole || delivery.mode == Delivery::kAhead) {
    return connection.sendBytes(bytes);
  }
  std::vector<std::string> pieces;
  if (delivery.mode == Delivery::kSplit) {
    // An offset of zero, or one at or past the end, cannot split the message, so it is sent whole.
    // Worked: offset 4 on a 20-byte message gives pieces of 4 and 16 bytes.
    if (delivery.offset > 0 && delivery.offset < bytes.size()) {
      pieces = {bytes.substr(0, delivery.offset),
                bytes.substr(delivery.offset)};
    } else {
      pieces = {bytes};
    }
  } else {
    for (char c : bytes) pieces.emplace_back(1, c);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!connection.sendBytes(pieces[i])) return false;
    // A pause lets the gateway receive the piece on its own.
    if (i + 1 < pieces.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(
          delivery.mode == Delivery::kSplit ? 2000 : 100));
    }
  }
  return true;
}

void FakeAppServer::Serve(std::vector<Step> script, bool hold) {
  std::vector<std::thread> others;
  for (int n = 0; n < connections; ++n) {
    const int fd = AcceptUnlessStopped();
    if (fd < 0) {
      // Only a missing first connection counts as a failure; a later missing connection just ends
      // the accepting.
      if (n == 0) failure = "no connection";
      break;
    }
    if (hold) {
      // Read nothing: the gateway's writes fill the buffers and block.
      TestConnection held(fd, kStepWaitMs);
      WaitForStop();
      return;
    }
    if (connections == 1) {
      TestConnection connection(fd, kStepWaitMs);
      if (Converse(connection, script, true)) ++completed;
      break;
    }
    // script is captured by reference, which holds because every thread is joined below before
    // Serve returns; only connection 0's results are recorded.
    others.emplace_back([this, fd, &script, n] {
      TestConnection connection(fd, kStepWaitMs);
      if (Converse(connection, script, n == 0)) ++completed;
    });
  }
  for (std::thread& t : others) t.join();
}

bool FakeAppServer::Converse(TestConnection& connection,
                             const std::vector<Step>& script, bool record) {
  std::string localFailure;
  std::vector<std::pair<int32_t, int32_t>> localAnswers;
  std::vector<std::string> localReplies;
  std::vector<std::pair<std::string, std::string>> localFields;
  std::string body;
  int32_t kind = 0;
  bool ok = true;

  if (delivery.mode == Delivery::kSplit || delivery.mode == Delivery::kBytes) {
    connection.sendUngathered();
  }

  // When record is set, finish copies this connection's results into the shared fields under
  // recordLock_, so the test reads a consistent set; it reports success only if nothing failed.
  auto finish = [&](bool sawRequest) {
    if (record) {
      std::lock_guard<std::mutex> guard(recordLock_);
      this->sawRequest = sawRequest;
      requestKind = kind;
      requestBody = body;
      requestFields = localFields;
      answers = localAnswers;
      fileReplies = localReplies;
      failure = localFailure;
    }
    return ok && localFailure.empty();
  };

  // With a read limit set, at most that many request bytes are read and the connection is held
  // until Stop; the run always counts as failed.
  if (requestReadLimit != SIZE_MAX) {
    std::string part;
    // Only holding the connection counts, not how much of it came.
    (void)connection.readExact(requestReadLimit, &part);
    WaitForStop();
    localFailure = "held the request";
    ok = false;
    return finish(false);
  }
  uint32_t documentTime;
  if (!ReadHeader(connection, &kind) || !ReadInt(connection, &documentTime) ||
      !ReadText(connection, &body)) {
    localFailure = "bad request header";
    return finish(false);
  }
  std::string name;
  std::string value;
  // The request must carry exactly 25 name and value pairs; fewer is reported as a bad field.
  for (int i = 0; i < 25; ++i) {
    if (!ReadText(connection, &name) || !ReadText(connection, &value)) {
      localFailure = "bad request field";
      return finish(false);
    }
    localFields.emplace_back(name, value);
  }
  if (!ReadEndMark(connection)) {
    localFailure = "no end mark after request";
    return finish(false);
  }

  if (answerDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
  }
  // Ahead delivery joins every message up to the first close step into one send and reads no
  // answers; await steps are skipped.
  if (delivery.mode == Delivery::kAhead) {
    std::string all;
    for (const Step& step : script) {
      if (step.type == Step::kClose) break;
      if (step.type == Step::kAwait) continue;
      all += step.type == Step::kRaw ? step.bytes : MessageOf(step);
    }
    if (!connection.sendBytes(all)) localFailure = "send failed";
    if (holdAfterScript) WaitForStop();
    return finish(true);
  }

  for (const Step& step : script) {
    if (step.type == Step::kClose) break;
    if (step.type == Step::kAwait) {
      // A late release is recorded as a failure, but the script goes on.
      if (!AwaitRelease() && localFailure.empty()) {
        localFailure = "not released in time";
      }
      continue;
    }
    if (step.type == Step::kRaw) {
      // Raw bytes get no answer, and a failed raw send ends the script without recording a
      // failure.
      if (!connection.sendBytes(step.bytes)) break;
      continue;
    }
    if (!Deliver(connection, MessageOf(step))) {
      localFailure = "send failed";
      break;
    }
    if (!HasText(step.kind)) continue;
    // Chunks are acknowledged with their kind; file requests are answered
    // with a file reply.
    int32_t answerKind;
    uint32_t status;
    if (!ReadHeader(connection, &answerKind) || !ReadInt(connection, &status)) {
      localFailure = "no answer";
      break;
    }
    localAnswers.emplace_back(answerKind, static_cast<int32_t>(status));
    // A file reply, kind 3 with status 1, carries a data item before the end mark; other answers
    // carry only the header and status.
    if (answerKind == 3 && status == 1) {
      std::string bytes;
      if (!ReadText(connection, &bytes)) {
        localFailure = "bad file reply";
        break;
      }
      localReplies.push_back(bytes);
    }
    if (!ReadEndMark(connection)) {
      localFailure = "no end mark after answer";
      break;
    }
  }
  if (holdAfterScript) WaitForStop();
  return finish(true);
}

// Worked: 0xFFFDFFFD gives the bytes FF FD FF FD, most significant first.
std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(value >> 24);
  bytes[1] = static_cast<char>(value >> 16);
  bytes[2] = static_cast<char>(value >> 8);
  bytes[3] = static_cast<char>(value);
  return bytes;
}

std::string frame(uint32_t kind, const std::string& body, uint32_t marker) {
  // This layout is what ReadHeader and ReadEndMark expect on the reading side.
  return "MWSP" + be32(marker) + be32(kind) + body + "END!";
}

std::string item(const std::string& bytes) {
  // Worked: item("abc") gives 00 00 00 03 followed by abc.
  return be32(static_cast<uint32_t>(bytes.size())) + bytes;
}

// An acknowledgement is a frame whose body is the status 1.
std::string ack(uint32_t kind) { return frame(kind, be32(1)); }
