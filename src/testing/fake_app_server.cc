#include "testing/fake_app_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Kept apart from wire/mwsp_protocol.h on purpose: the tests check the bytes.
constexpr uint32_t kProtocolWord = 0xFFFDFFFDu;
constexpr int kWaitMs = 20000;

void AppendInt(std::string& out, uint32_t value) {
  uint32_t wire = htonl(value);
  out.append(reinterpret_cast<const char*>(&wire), 4);
}

// Reads exactly n bytes, waiting at most kWaitMs for each piece.
bool ReadExact(int fd, size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, kWaitMs) <= 0) return false;
    char buffer[65536];
    size_t want = std::min(sizeof(buffer), n - out->size());
    ssize_t got = recv(fd, buffer, want, 0);
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool ReadInt(int fd, uint32_t* value) {
  std::string bytes;
  if (!ReadExact(fd, 4, &bytes)) return false;
  uint32_t wire;
  std::memcpy(&wire, bytes.data(), 4);
  *value = ntohl(wire);
  return true;
}

bool ReadText(int fd, std::string* text) {
  uint32_t n;
  return ReadInt(fd, &n) && ReadExact(fd, n, text);
}

bool ReadHeader(int fd, int32_t* kind) {
  std::string magic;
  uint32_t marker;
  uint32_t value;
  if (!ReadExact(fd, 4, &magic) || magic != "MWSP") return false;
  if (!ReadInt(fd, &marker) || marker != kProtocolWord) return false;
  if (!ReadInt(fd, &value)) return false;
  *kind = static_cast<int32_t>(value);
  return true;
}

bool ReadEndMark(int fd) {
  std::string mark;
  return ReadExact(fd, 4, &mark) && mark == "END!";
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FrameMessage(int32_t kind, const std::string* text) {
  std::string out = "MWSP";
  AppendInt(out, kProtocolWord);
  AppendInt(out, static_cast<uint32_t>(kind));
  if (text != nullptr) {
    AppendInt(out, static_cast<uint32_t>(text->size()));
    out += *text;
  }
  out += "END!";
  return out;
}

FakeAppServer::~FakeAppServer() { Stop(); }

bool FakeAppServer::Start(std::vector<Step> script, bool hold) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(bindPort);
  socklen_t length = sizeof(address);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&FakeAppServer::Serve, this, std::move(script), hold);
  return true;
}

void FakeAppServer::Stop() {
  if (stopPipe_[1] >= 0) {
    close(stopPipe_[1]);
    stopPipe_[1] = -1;
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listenFd_, &stopPipe_[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void FakeAppServer::Release() {
  std::lock_guard<std::mutex> guard(releaseLock_);
  ++releases_;
  releaseSignal_.notify_all();
}

bool FakeAppServer::AwaitRelease() {
  std::unique_lock<std::mutex> guard(releaseLock_);
  if (!releaseSignal_.wait_for(guard, std::chrono::milliseconds(awaitMs),
                               [this] { return releases_ > 0; })) {
    return false;
  }
  --releases_;
  return true;
}

void FakeAppServer::WaitForStop() {
  struct pollfd stop = {stopPipe_[0], POLLIN, 0};
  poll(&stop, 1, 3 * kWaitMs);
}

bool FakeAppServer::Deliver(int fd, const std::string& bytes) {
  if (delivery.mode == Delivery::kWhole || delivery.mode == Delivery::kAhead) {
    return SendAll(fd, bytes);
  }
  std::vector<std::string> pieces;
  if (delivery.mode == Delivery::kSplit) {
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
    if (!SendAll(fd, pieces[i])) return false;
    // A pause lets the gateway receive the piece on its own.
    if (i + 1 < pieces.size()) {
      usleep(delivery.mode == Delivery::kSplit ? 2000 : 100);
    }
  }
  return true;
}

void FakeAppServer::Serve(std::vector<Step> script, bool hold) {
  std::vector<std::thread> others;
  for (int n = 0; n < connections; ++n) {
    struct pollfd waits[2] = {{listenFd_, POLLIN, 0},
                              {stopPipe_[0], POLLIN, 0}};
    if (poll(waits, 2, kWaitMs) <= 0 || waits[1].revents != 0) {
      if (n == 0) failure = "no connection";
      break;
    }
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (n == 0) failure = "accept failed";
      break;
    }
    if (hold) {
      // Read nothing: the gateway's writes fill the buffers and block.
      WaitForStop();
      close(fd);
      return;
    }
    if (connections == 1) {
      if (Converse(fd, script, true)) ++completed;
      close(fd);
      break;
    }
    others.emplace_back([this, fd, &script, n] {
      if (Converse(fd, script, n == 0)) ++completed;
      close(fd);
    });
  }
  for (std::thread& t : others) t.join();
}

bool FakeAppServer::Converse(int fd, const std::vector<Step>& script,
                             bool record) {
  std::string localFailure;
  std::vector<std::pair<int32_t, int32_t>> localAnswers;
  std::vector<std::string> localReplies;
  std::vector<std::pair<std::string, std::string>> localFields;
  std::string body;
  int32_t kind = 0;
  bool ok = true;

  if (delivery.mode == Delivery::kSplit || delivery.mode == Delivery::kBytes) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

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

  if (requestReadLimit != SIZE_MAX) {
    std::string part;
    // Only holding the connection counts, not how much of it came.
    (void)ReadExact(fd, requestReadLimit, &part);
    WaitForStop();
    localFailure = "held the request";
    ok = false;
    return finish(false);
  }
  uint32_t documentTime;
  if (!ReadHeader(fd, &kind) || !ReadInt(fd, &documentTime) ||
      !ReadText(fd, &body)) {
    localFailure = "bad request header";
    return finish(false);
  }
  std::string name;
  std::string value;
  for (int i = 0; i < 25; ++i) {
    if (!ReadText(fd, &name) || !ReadText(fd, &value)) {
      localFailure = "bad request field";
      return finish(false);
    }
    localFields.emplace_back(name, value);
  }
  if (!ReadEndMark(fd)) {
    localFailure = "no end mark after request";
    return finish(false);
  }

  if (answerDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
  }
  if (delivery.mode == Delivery::kAhead) {
    std::string all;
    for (const Step& step : script) {
      if (step.type == Step::kClose) break;
      if (step.type == Step::kAwait) continue;
      if (step.type == Step::kRaw) {
        all += step.bytes;
        continue;
      }
      bool hasText = step.kind == 2 || step.kind == 4 || step.kind == 6;
      all += FrameMessage(step.kind, hasText ? &step.bytes : nullptr);
    }
    if (!SendAll(fd, all)) localFailure = "send failed";
    if (holdAfterScript) WaitForStop();
    return finish(true);
  }

  for (const Step& step : script) {
    if (step.type == Step::kClose) break;
    if (step.type == Step::kAwait) {
      if (!AwaitRelease() && localFailure.empty()) {
        localFailure = "not released in time";
      }
      continue;
    }
    if (step.type == Step::kRaw) {
      if (!SendAll(fd, step.bytes)) break;
      continue;
    }
    bool hasText = step.kind == 2 || step.kind == 4 || step.kind == 6;
    if (!Deliver(fd,
                 FrameMessage(step.kind, hasText ? &step.bytes : nullptr))) {
      localFailure = "send failed";
      break;
    }
    if (!hasText) continue;
    // Chunks are acknowledged with their kind; file requests are answered
    // with a file reply.
    int32_t answerKind;
    uint32_t status;
    if (!ReadHeader(fd, &answerKind) || !ReadInt(fd, &status)) {
      localFailure = "no answer";
      break;
    }
    localAnswers.emplace_back(answerKind, static_cast<int32_t>(status));
    if (answerKind == 3 && status == 1) {
      std::string bytes;
      if (!ReadText(fd, &bytes)) {
        localFailure = "bad file reply";
        break;
      }
      localReplies.push_back(bytes);
    }
    if (!ReadEndMark(fd)) {
      localFailure = "no end mark after answer";
      break;
    }
  }
  if (holdAfterScript) WaitForStop();
  return finish(true);
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Starts a connection to port; true when it completes within waitMs.
bool ConnectsWithin(int fd, uint16_t port, int waitMs) {
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  struct pollfd pfd = {fd, POLLOUT, 0};
  if (poll(&pfd, 1, waitMs) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
}

}  // namespace

SilentPort::SilentPort() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      listen(listenFd_, 0) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Connections complete until the queue is full; the first one that does
  // not is left pending, and from then on the kernel drops every attempt.
  for (int i = 0; i < 16; ++i) {
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    queued_.push_back(fd);
    if (!ConnectsWithin(fd, port_, 300)) {
      ok_ = true;
      return;
    }
  }
}

SilentPort::~SilentPort() {
  for (int fd : queued_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}
