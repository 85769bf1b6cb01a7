/*
 * Drives a FastCGI server from a test. EncodeFcgiRequest turns an FcgiRequest into BEGIN_REQUEST,
 * PARAMS and STDIN records for request id 1. The Connect functions open a socket to a Unix path or
 * a loopback port. ExchangeFcgi sends the bytes, then ReadFcgiAnswer gathers stdout and stderr
 * until END_REQUEST. Every read of the answer shares one deadline, so a slow server fails the
 * whole exchange, not one record. Problems come back as text in answer.failure.
 */
#include "testing/fcgi_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The protocol's record types and role; a test fake keeps its own copy.
enum : uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kResponder = 1,
};
// The id fits in the header's low id byte; the high byte is written as 0.
constexpr uint16_t kRequestId = 1;

// Splits content into records of at most 65535 bytes, the limit of the 16-bit length field, with
// no padding. For example, 70000 bytes give records of 65535 and 4465. The do-while writes one
// record even for empty content, which is how an empty record ending a stream is made.
void AppendRecord(std::string* out, uint8_t type, const std::string& content) {
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(content.size() - at, 65535);
    const char head[8] = {1,
                          static_cast<char>(type),
                          0,
                          static_cast<char>(kRequestId),
                          static_cast<char>(n >> 8),
                          static_cast<char>(n & 0xFF),
                          0,
                          0};
    out->append(head, 8);
    out->append(content, at, n);
    at += n;
  } while (at < content.size());
}

// A name or value length under 128 takes one byte. Otherwise it takes four big-endian bytes with
// the top bit set: 300 becomes 0x80 0x00 0x01 0x2C.
void AppendLength(std::string* out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<char>(n));
    return;
  }
  out->push_back(static_cast<char>(0x80 | (n >> 24)));
  out->push_back(static_cast<char>(n >> 16));
  out->push_back(static_cast<char>(n >> 8));
  out->push_back(static_cast<char>(n));
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 or an error ends the write with false.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes before the deadline.
bool ReadExact(int fd, char* p, size_t n,
               std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out again on each pass, so all pieces share the deadline. Under one
    // millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int ConnectFcgiUnix(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy is cut to leave the zeroed last byte of sun_path as the terminator.
  std::strncpy(address.sun_path, socketPath.c_str(),
               sizeof address.sun_path - 1);
  if (fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFcgiTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string EncodeFcgiRequest(const FcgiRequest& request) {
  std::string out;
  // Role 1 (responder) in the first two bytes, then the flags byte, whose bit 0 asks the server to
  // keep the connection, then five reserved bytes.
  std::string begin("\0\1\0\0\0\0\0\0", 8);
  if (request.keepConn) begin[2] = 1;
  AppendRecord(&out, kBeginRequest, begin);
  std::string params;
  for (const auto& [name, value] : request.params) {
    AppendLength(&params, name.size());
    AppendLength(&params, value.size());
    params += name;
    params += value;
  }
  // No PARAMS content is sent when there are no params, but the empty record always follows to end
  // the stream; STDIN works the same way.
  if (!params.empty()) AppendRecord(&out, kParams, params);
  AppendRecord(&out, kParams, "");
  if (!request.body.empty()) AppendRecord(&out, kStdin, request.body);
  AppendRecord(&out, kStdin, "");
  return out;
}

// True when the socket turns readable within timeoutMs and a one-byte non-blocking recv sees the
// end of stream or an error. If a byte of data arrives instead, it is used up and the result is
// false.
bool FcgiPeerClosed(int fd, int timeoutMs) {
  pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

FcgiAnswer SendFcgiRequest(const std::string& socketPath,
                           const FcgiRequest& request, int timeoutMs) {
  const int fd = ConnectFcgiUnix(socketPath);
  if (fd < 0) {
    FcgiAnswer answer;
    // errno still holds the failure from socket or connect.
    answer.failure = "connect: " + std::string(std::strerror(errno));
    return answer;
  }
  FcgiAnswer answer = ExchangeFcgi(fd, request, timeoutMs);
  close(fd);
  return answer;
}

FcgiAnswer ExchangeFcgi(int fd, const FcgiRequest& request, int timeoutMs) {
  FcgiAnswer answer;
  const std::string out = EncodeFcgiRequest(request);
  // The deadline is set before sending, so time spent sending counts against timeoutMs.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!WriteAll(fd, out)) {
    answer.failure = "sending the request failed";
    return answer;
  }
  return ReadFcgiAnswer(fd, request, deadline);
}

FcgiAnswer ReadFcgiAnswer(int fd, const FcgiRequest& request, int timeoutMs) {
  return ReadFcgiAnswer(
      fd, request,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

FcgiAnswer ReadFcgiAnswer(int fd, const FcgiRequest& request,
                          std::chrono::steady_clock::time_point deadline) {
  FcgiAnswer answer;
  for (;;) {
    char head[8];
    if (!ReadExact(fd, head, 8, deadline)) {
      answer.failure = "the connection ended before the end of the request";
      break;
    }
    const uint8_t type = static_cast<uint8_t>(head[1]);
    const size_t length =
        (static_cast<uint8_t>(head[4]) << 8) | static_cast<uint8_t>(head[5]);
    const size_t padding = static_cast<uint8_t>(head[6]);
    // The padding is read with the content, so the stream stays aligned on record headers; the
    // resize then drops it.
    std::string content(length + padding, '\0');
    if (!ReadExact(fd, content.data(), content.size(), deadline)) {
      answer.failure = "a record was cut short";
      break;
    }
    content.resize(length);
    if (type == kStdout) {
      answer.stdoutBytes += content;
      answer.stdoutRecords.push_back(content.size());
      // The callback sees all stdout gathered so far, not just this record.
      if (request.onStdout) request.onStdout(answer.stdoutBytes);
      // With closeAfterStdout 100 and records of 60 bytes, reading stops after the second record,
      // since 120 >= 100.
      if (request.closeAfterStdout >= 0 &&
          answer.stdoutBytes.size() >=
              static_cast<size_t>(request.closeAfterStdout)) {
        answer.failure = "closed by the client";
        break;
      }
    } else if (type == kStderr) {
      answer.stderrBytes += content;
    } else if (type == kEndRequest && length >= 5) {
      const auto* b = reinterpret_cast<const uint8_t*>(content.data());
      answer.appStatus = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                         (uint32_t{b[2]} << 8) | b[3];
      answer.protocolStatus = b[4];
      answer.complete = true;
      break;
    }
  }
  return answer;
}
