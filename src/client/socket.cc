#include "client/socket.h"

#include <climits>
#include <cstring>
#include <new>

#include "client/socket_system.h"
#include "runtime/clock.h"
#include "wire/number_text.h"

namespace {

// Attempts of one transfer that the system reports as would-block; after
// kSpinAttempts of them each further attempt first sleeps 1 ms.
constexpr int kTransferAttempts = 100;
constexpr int kSpinAttempts = 50;
constexpr uint32_t kDefaultConnectTimeoutMs = 3000;
// One system call moves at most this many bytes, so that its count fits the
// int result.
constexpr uint32_t kMaxTransfer = INT_MAX;

}  // namespace

Socket::Socket()
    : handle_(kInvalidHandle),
      localAddress_(new (std::nothrow) sockaddr_in{}),
      lastError_(0),
      timeoutMs_(kDefaultTimeoutMs) {
  if (localAddress_) localAddress_->sin_family = AF_INET;
}

Socket::~Socket() { close(); }

bool Socket::hasSocket() const {
  return handle_ != kInvalidHandle && localAddress_ != nullptr;
}

bool Socket::open(int family, const char* localAddressText,
                  const char* localPortText) {
  if (hasSocket()) {
    lastError_ = kAlreadyOpen;
    return false;
  }
  const uint16_t port = portFromText(localPortText);

  localAddress_.reset();
  if (family == AF_UNIX) return false;
  localAddress_.reset(new (std::nothrow) sockaddr_in{});
  if (!localAddress_) return false;
  localAddress_->sin_family =
      static_cast<decltype(sockaddr_in::sin_family)>(family);
  localAddress_->sin_port = htons(port);
  localAddress_->sin_addr.s_addr = htonl(INADDR_ANY);
  if (localAddressText != nullptr && *localAddressText != '\0' &&
      inet_pton(AF_INET, localAddressText, &localAddress_->sin_addr) != 1) {
    // Text that is no dotted address stands for no usable address, so bind
    // fails with the system's own error.
    localAddress_->sin_addr.s_addr = htonl(INADDR_NONE);
  }

  int error = 0;
  // Non-blocking from the start: connect and the transfers wait for
  // readiness themselves. Linger stays off, as a new socket has it.
  handle_ = NewSocket(family, &error);
  if (handle_ != kInvalidHandle &&
      (localAddress_->sin_addr.s_addr != htonl(INADDR_ANY) || port != 0)) {
    // The wildcard address with port 0 is what connect picks anyway; only
    // a chosen address or port needs the bind.
    const int on = 1;
    if (setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
        bind(handle_, reinterpret_cast<const sockaddr*>(localAddress_.get()),
             sizeof(sockaddr_in)) != 0) {
      error = LastSocketError();
    }
    if (error != 0) (void)CloseSocket(handle_, false);  // the error counts
  }
  if (error != 0) {
    release();
    lastError_ = error;
    return false;
  }
  return true;
}

uint32_t Socket::setTimeout(uint32_t ms) {
  const uint32_t previous = timeoutMs_;
  timeoutMs_ = ms == 0 ? kDefaultTimeoutMs : ms;
  return previous;
}

void Socket::setWaitHook(WaitHook hook, void* context) {
  waitHook_ = hook;
  waitHookContext_ = context;
}

bool Socket::connect(const char* addressText, uint32_t port,
                     uint32_t timeoutMs) {
  sockaddr_in address{};
  if (addressText == nullptr || (port & 0xFFFF) == 0 ||
      inet_pton(AF_INET, addressText, &address.sin_addr) != 1) {
    lastError_ = kInvalidArgument;
    return false;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return connectAddress(reinterpret_cast<const sockaddr*>(&address),
                        sizeof address, timeoutMs);
}

bool Socket::connectAddress(const sockaddr* address, uint32_t length,
                            uint32_t timeoutMs) {
  if (timeoutMs == 0) timeoutMs = kDefaultConnectTimeoutMs;
  if (::connect(handle_, address, static_cast<socklen_t>(length)) != 0) {
    // A non-blocking connect goes on in the background; so does one
    // interrupted by a signal.
    const int error = LastSocketError();
    if (!IsConnectPending(error)) {
      lastError_ = error;
      return false;
    }
  }
  return waitReady(timeoutMs, false, true, false);
}

bool Socket::isConnected() const {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  return getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int Socket::connectionError() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return LastSocketError();
  }
  return error;
}

bool Socket::waitReady(uint32_t ms, bool forRead, bool forWrite,
                       bool forExcept) {
  lastError_ = 0;
  if (!hasSocket()) {
    lastError_ = kNotOpen;
    return false;
  }
  // The system's wait takes an int time-out and a signal cuts a wait
  // short: wait in pieces until the deadline.
  const uint64_t deadline = MonotonicMilliseconds() + ms;
  for (;;) {
    const uint64_t now = MonotonicMilliseconds();
    const uint64_t left = deadline > now ? deadline - now : 0;
    const int piece = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    int error = 0;
    const int ready =
        WaitSocket(handle_, piece, forRead, forWrite, forExcept, &error);
    if (ready > 0) return true;
    if (ready < 0) {
      if (IsRetryableSocketError(error)) continue;
      lastError_ = error;
      return false;
    }
    if (piece == 0 || MonotonicMilliseconds() >= deadline) break;
  }
  lastError_ = kTimedOut;
  return false;
}

int Socket::send(const void* bytes, uint32_t length, int flags) {
  // send() only reads through the pointer that transfer() shares with
  // recv().
  return transfer(true, const_cast<void*>(bytes), length, flags);
}

int Socket::sendAll(const void* bytes, uint32_t length) {
  if (length > static_cast<uint32_t>(INT_MAX)) {
    lastError_ = kInvalidArgument;
    return -1;
  }
  const char* p = static_cast<const char*>(bytes);
  uint32_t sent = 0;
  while (sent < length) {
    const int n = send(p + sent, length - sent, 0);
    if (n < 0) return -1;
    if (n == 0) break;
    sent += static_cast<uint32_t>(n);
  }
  return static_cast<int>(sent);
}

int Socket::receive(void* buffer, uint32_t size, int flags) {
  return transfer(false, buffer, size, flags);
}

// The transfer is tried before any wait: on a busy connection the data or
// the room is usually there already, and the readiness wait would cost a
// system call per transfer. Only a transfer that would block waits, with the
// full time-out, and is then retried as many times as before.
template <typename Once>
int Socket::transferWithRetries(bool forWrite, Once once) {
  if (!hasSocket()) {
    lastError_ = kNotOpen;
    return -1;
  }
  lastError_ = 0;
  const int first = once();
  if (first >= 0 || !IsRetryableSocketError(lastError_)) return first;
  if (waitHook_ != nullptr) waitHook_(waitHookContext_);
  if (!waitReady(timeoutMs_, !forWrite, forWrite, false)) return -1;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
    if (attempt > kSpinAttempts) SleepOneMillisecond();
    lastError_ = 0;
    const int n = once();
    if (n >= 0 || !IsRetryableSocketError(lastError_)) return n;
  }
  return -1;
}

int Socket::sendFile(int fileHandle, uint64_t offset, uint32_t count) {
  const size_t n = count > kMaxTransfer ? kMaxTransfer : count;
  return transferWithRetries(true, [&]() -> int {
    int error = 0;
    const long sent = SendFileOnce(handle_, fileHandle, offset, n, &error);
    if (sent >= 0) return static_cast<int>(sent);
    lastError_ = error;
    return -1;
  });
}

int Socket::transferOnce(bool forWrite, void* bytes, size_t count, int flags) {
  lastError_ = 0;
  int error = 0;
  const long n = forWrite ? SendOnce(handle_, bytes, count, flags, &error)
                          : ReceiveOnce(handle_, bytes, count, flags, &error);
  if (n >= 0) return static_cast<int>(n);
  lastError_ = error;
  return -1;
}

int Socket::transfer(bool forWrite, void* bytes, uint32_t size, int flags) {
  const size_t count = size > kMaxTransfer ? kMaxTransfer : size;
  return transferWithRetries(
      forWrite, [&] { return transferOnce(forWrite, bytes, count, flags); });
}

int Socket::setNonBlocking(bool on) {
  int error = 0;
  const int result = SetSocketNonBlocking(handle_, on, &error);
  if (result < 0) lastError_ = error;
  return result;
}

bool Socket::close() {
  bool ok = true;
  if (handle_ != kInvalidHandle) ok = CloseSocket(handle_, true);
  release();
  return ok;
}

void Socket::release() {
  localAddress_.reset();
  handle_ = kInvalidHandle;
  lastError_ = 0;
}

const char* socketErrorText(int error) {
  switch (error) {
    case Socket::kAlreadyOpen:
      return "socket already open";
    case Socket::kNotOpen:
      return "no socket";
    case Socket::kTimedOut:
      return "timed out";
    case Socket::kInvalidArgument:
      return "invalid address or port";
    case Socket::kCannotSendFile:
      return "cannot send from a file";
    default:
      return SystemSocketErrorText(error);
  }
}

const char* resolveHost(const char* host, MwText* out, bool all) {
  if (out == nullptr) return nullptr;
  out->clear();
  if (host == nullptr || *host == '\0') return nullptr;

  in_addr parsed;
  if (inet_pton(AF_INET, host, &parsed) == 1) {
    out->assign(host);
    return out->cStr();
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, or each address would come back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return nullptr;
  bool ok = true;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET ||
        entry->ai_addrlen < sizeof(sockaddr_in)) {
      ok = false;
      break;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) ==
        nullptr) {
      ok = false;
      break;
    }
    if (all && out->length() > 0) out->append(":");
    out->append(dotted);
    if (!all) break;
  }
  freeaddrinfo(list);
  if (!ok) {
    out->clear();
    return nullptr;
  }
  return out->cStr();
}

uint16_t portFromText(const char* portText) {
  if (portText == nullptr) return 0;
  // The low 16 bits of the value modulo 2^32 are those modulo 2^16.
  return static_cast<uint16_t>(
      ReadLenientNumber(portText, NumberOverflow::kWrap).value);
}
