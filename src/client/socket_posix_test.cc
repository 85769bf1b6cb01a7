#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/socket.h"
#include "testing/fake_app_server.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            since)
          .count());
}

// A listening socket on 127.0.0.1 with a port of the system's choice, and
// the connections it accepted; all closed at the end.
class Listener {
 public:
  explicit Listener(int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    if (receiveBuffer > 0) {
      // Accepted connections inherit it; set before listen() so that the
      // window is small from the start.
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0,
              bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(fd_, 8));
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int peer : peers_) close(peer);
    close(fd_);
  }

  uint16_t port() const { return port_; }

  // The next connection, waiting at most 10 s; -1 when none came.
  int accept() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    const int peer = ::accept(fd_, nullptr, nullptr);
    if (peer >= 0) peers_.push_back(peer);
    return peer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> peers_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Opens s as the client does and connects it to the listener; the accepted
// peer's descriptor, or -1.
int Connect(Socket& s, Listener& listener) {
  if (!s.open(AF_INET, nullptr, nullptr)) return -1;
  if (!s.connect("127.0.0.1", listener.port(), 5000)) return -1;
  if (!s.isConnected()) return -1;
  return listener.accept();
}

std::string ReadPeer(int peer, size_t count) {
  std::string got;
  char buffer[256];
  while (got.size() < count) {
    pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Sends data through s while a thread reads it at the peer, the reader
// starting after readerDelayMs; all of it must be sent and arrive unchanged.
void ExpectSentWhole(Socket& s, int peer, const std::string& data,
                     int readerDelayMs) {
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(readerDelayMs));
    got = ReadPeer(peer, data.size());
  });
  EXPECT_EQ(static_cast<int>(data.size()),
            s.sendAll(data.data(), static_cast<uint32_t>(data.size())));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(Socket, TransfersWithoutASocketFailWithNotOpen) {
  Socket s;
  char buffer[4];
  EXPECT_EQ(-1, s.send("abc", 3, 0));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
  EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
  EXPECT_EQ(-1, s.sendAll("abc", 3));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
  EXPECT_FALSE(s.waitReady(10, true, true, false));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());

  // The same after a connection has been closed.
  Listener listener;
  ASSERT_GE(Connect(s, listener), 0);
  EXPECT_TRUE(s.close());
  EXPECT_EQ(-1, s.send("abc", 3, 0));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
  EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
}

TEST(Socket, SetTimeoutReturnsPreviousAndZeroMeansDefault) {
  Socket s;
  EXPECT_EQ(300000u, s.setTimeout(5));
  EXPECT_EQ(5u, s.setTimeout(0));
  EXPECT_EQ(300000u, s.setTimeout(7));
}

TEST(Socket, ConnectRejectsBadArgumentsWithoutASystemCall) {
  struct Case {
    const char* address;
    uint32_t port;
  };
  const Case kCases[] = {
      {nullptr, 80}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"localhost", 80},
      {"", 80},      {"1.2.3", 80},    {"256.1.1.1", 80}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address ? c.address : "(null)");
    SCOPED_TRACE(c.port);
    // Without a socket a system call would fail with the system's own
    // error, not this one.
    Socket s;
    EXPECT_FALSE(s.connect(c.address, c.port, 100));
    EXPECT_EQ(Socket::kInvalidArgument, s.lastError());
  }
}

TEST(Socket, ConnectsAndTransfersBothWays) {
  Listener listener;
  Socket s;
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(0, s.sendAll("", 0));
  EXPECT_EQ(5, s.sendAll("hello", 5));
  EXPECT_EQ("hello", ReadPeer(peer, 5));

  ASSERT_EQ(5, ::send(peer, "world", 5, 0));
  char buffer[16];
  ASSERT_EQ(5, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ("world", std::string(buffer, 5));
  EXPECT_EQ(0, s.lastError());
  EXPECT_TRUE(s.close());
}

TEST(Socket, LargeTransferArrivesWhole) {
  Listener listener;
  Socket s;
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 31 + i / 4093);
  }
  ExpectSentWhole(s, peer, data, 0);
}

// A transfer is tried before it waits: one that would block must still wait
// for the peer instead of failing with would-block.
TEST(Socket, TransfersThatWouldBlockWaitForThePeer) {
  Listener listener;
  Socket s;
  s.setTimeout(10000);
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);

  std::thread late([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::send(peer, "late", 4, 0);
  });
  char buffer[16];
  const int got = s.receive(buffer, sizeof buffer, 0);
  late.join();
  ASSERT_EQ(4, got);
  EXPECT_EQ("late", std::string(buffer, 4));

  // Far more than the socket buffers hold, with a reader that starts late.
  ExpectSentWhole(s, peer, std::string(8 << 20, 'y'), 150);
}

// The wait hook runs just before a transfer would wait, and only then: a
// hook that sends the awaited bytes itself must see them received, which
// it would not if it ran after the wait (the wait would run out) or not at
// all.
TEST(Socket, WaitHookRunsBeforeATransferWaitsAndOnlyThen) {
  Listener listener;
  Socket s;
  s.setTimeout(10000);
  struct Seen {
    int peer = -1;
    int calls = 0;
  } seen;
  s.setWaitHook(
      [](void* context) {
        Seen* seen = static_cast<Seen*>(context);
        if (++seen->calls == 1) ::send(seen->peer, "late", 4, 0);
      },
      &seen);
  seen.peer = Connect(s, listener);
  ASSERT_GE(seen.peer, 0);
  char buffer[16];
  ASSERT_EQ(4, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ("late", std::string(buffer, 4));
  EXPECT_EQ(1, seen.calls);

  // Data that is there already, and room to send into: no waiting.
  ASSERT_EQ(3, ::send(seen.peer, "now", 3, 0));
  ASSERT_EQ(3, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(2, s.sendAll("ok", 2));
  EXPECT_EQ("ok", ReadPeer(seen.peer, 2));
  EXPECT_EQ(1, seen.calls);

  // A send that fills the buffers waits for the reader, after the hook.
  ExpectSentWhole(s, seen.peer, std::string(8 << 20, 'y'), 150);
  const int calls = seen.calls;
  EXPECT_GT(calls, 1);

  s.setWaitHook(nullptr, nullptr);
  s.setTimeout(50);
  EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(calls, seen.calls);
}

TEST(Socket, OpenTwiceFailsAndLeavesTheConnectionAlone) {
  Listener listener;
  Socket s;
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  const int handle = s.handle();
  EXPECT_FALSE(s.open(AF_INET, nullptr, nullptr));
  EXPECT_EQ(Socket::kAlreadyOpen, s.lastError());
  EXPECT_EQ(handle, s.handle());
  EXPECT_TRUE(s.isConnected());
  EXPECT_EQ(3, s.sendAll("abc", 3));
  EXPECT_EQ("abc", ReadPeer(peer, 3));
}

TEST(Socket, FailedOpenLeavesTheSocketClosed) {
  Socket s;
  // 192.0.2.1 is a documentation address that no interface here holds:
  // bind fails. Nothing is sent anywhere.
  const int nextBefore = dup(0);
  close(nextBefore);
  EXPECT_FALSE(s.open(AF_INET, "192.0.2.1", nullptr));
  EXPECT_NE(0, s.lastError());
  // The descriptor made for the attempt is closed again.
  const int nextAfter = dup(0);
  close(nextAfter);
  EXPECT_EQ(nextBefore, nextAfter);
  EXPECT_EQ(Socket::kInvalidHandle, s.handle());
  EXPECT_EQ(-1, s.send("x", 1, 0));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());

  // Local sockets have no address here: the cause stays as it was.
  EXPECT_FALSE(s.open(AF_UNIX, nullptr, nullptr));
  EXPECT_EQ(Socket::kNotOpen, s.lastError());
  EXPECT_EQ(Socket::kInvalidHandle, s.handle());

  // The same object opens and connects afterwards.
  Listener listener;
  EXPECT_GE(Connect(s, listener), 0);
}

TEST(Socket, OpenBindsTheGivenLocalAddressAndPort) {
  // The port text is read leniently, as a decimal number up to the first
  // other character.
  const char* const kForms[] = {"%u", "  %u", "%uxyz", "+%u"};
  for (const char* form : kForms) {
    SCOPED_TRACE(form);
    const uint16_t port = FreePort();
    char text[32];
    std::snprintf(text, sizeof text, form, port);
    Listener listener;
    Socket s;
    ASSERT_TRUE(s.open(AF_INET, "127.0.0.1", text)) << s.lastError();
    ASSERT_TRUE(s.connect("127.0.0.1", listener.port(), 5000));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(0,
              getpeername(peer, reinterpret_cast<sockaddr*>(&from), &length));
    EXPECT_EQ(port, ntohs(from.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  }
}

TEST(Socket, RefusedConnectionIsAFailedAttempt) {
  // Held bound, so no other process can start listening on it meanwhile.
  TestPort refusing(false);
  ASSERT_TRUE(refusing.ok());
  Socket s;
  ASSERT_TRUE(s.open(AF_INET, nullptr, nullptr));
  const bool attempted = s.connect("127.0.0.1", refusing.port(), 2000);
  EXPECT_FALSE(attempted && s.isConnected());
  // The refusal is named, whichever step saw it.
  const int error = attempted ? s.connectionError() : s.lastError();
  EXPECT_EQ(ECONNREFUSED, error);
  EXPECT_STREQ(std::strerror(ECONNREFUSED), socketErrorText(error));
  s.close();
}

TEST(Socket, ConnectedSocketHasNoConnectionError) {
  TestPort listening(true);
  ASSERT_TRUE(listening.ok());
  Socket s;
  ASSERT_TRUE(s.open(AF_INET, nullptr, nullptr));
  ASSERT_TRUE(s.connect("127.0.0.1", listening.port(), 2000));
  ASSERT_TRUE(s.isConnected());
  EXPECT_EQ(0, s.connectionError());
}

TEST(Socket, ReceiveReturnsZeroWhenThePeerHasClosed) {
  Listener listener;
  Socket s;
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(2, ::send(peer, "ok", 2, 0));
  shutdown(peer, SHUT_RDWR);
  char buffer[8];
  EXPECT_EQ(2, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(0, s.receive(buffer, sizeof buffer, 0));
}

TEST(Socket, ReceiveTimesOutWhenNothingArrives) {
  Listener listener;
  Socket s;
  s.setTimeout(200);
  ASSERT_GE(Connect(s, listener), 0);
  char buffer[8];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(Socket::kTimedOut, s.lastError());
  EXPECT_GE(ElapsedMs(start), 190);
}

// The time-out is set once, before a first connection that is closed: it
// must still rule the transfers of the next one.
TEST(Socket, SendFailsWithTimeoutWhenThePeerStopsReading) {
  Listener listener(4096);
  Socket s;
  s.setTimeout(300);
  ASSERT_GE(Connect(s, listener), 0);
  ASSERT_TRUE(s.close());
  ASSERT_GE(Connect(s, listener), 0);
  const int small = 4096;
  setsockopt(s.handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const std::string chunk(1 << 20, 'x');
  int result = 0;
  long lastCallMs = 0;
  const Clock::time_point begin = Clock::now();
  // Bounded: the buffers on both sides hold far less than this.
  for (int i = 0; i < 256 && result >= 0; ++i) {
    const Clock::time_point start = Clock::now();
    result = s.sendAll(chunk.data(), static_cast<uint32_t>(chunk.size()));
    lastCallMs = ElapsedMs(start);
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(Socket::kTimedOut, s.lastError());
  EXPECT_GE(lastCallMs, 290);
  EXPECT_LT(ElapsedMs(begin), 60000);
}

// An unnamed file holding bytes, open for reading; -1 when it cannot be
// made.
int FileHolding(const std::string& bytes) {
  const int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Socket, SendToAClosedPeerFailsWithoutASignal) {
  const int file = FileHolding("data");
  ASSERT_GE(file, 0);
  // From memory and straight from a file.
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "sendFile" : "sendAll");
    Listener listener;
    Socket s;
    const int peer = Connect(s, listener);
    ASSERT_GE(peer, 0);
    close(peer);
    auto sendData = [&] {
      return fromFile ? s.sendFile(file, 0, 4) : s.sendAll("data", 4);
    };
    // The first sends may still be taken; once the peer has answered with a
    // reset, sends fail, and the ones after that meet a broken pipe, which
    // would raise SIGPIPE and end this process.
    int result = 0;
    for (int i = 0; i < 200 && result >= 0; ++i) {
      result = sendData();
      if (result >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(-1, result);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(-1, sendData());
      EXPECT_TRUE(s.lastError() == EPIPE || s.lastError() == ECONNRESET)
          << s.lastError();
    }
  }
  close(file);
}

// A file's bytes leave straight from the file, from the offset asked and
// no more than the count; past its end nothing is sent. A descriptor that
// the system cannot send from is told apart from a failed connection.
TEST(Socket, SendsStraightFromAFile) {
  const int file = FileHolding("0123456789");
  ASSERT_GE(file, 0);
  Listener listener;
  Socket s;
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(4, s.sendFile(file, 3, 4));
  EXPECT_EQ(3, s.sendFile(file, 7, 100));
  EXPECT_EQ(0, s.sendFile(file, 10, 5));
  EXPECT_EQ("3456789", ReadPeer(peer, 7));
  // Sending never moves the file's own position.
  EXPECT_EQ(10, lseek(file, 0, SEEK_CUR));
  EXPECT_EQ(-1, s.sendFile(peer, 0, 1));  // a socket is no file
  EXPECT_EQ(Socket::kCannotSendFile, s.lastError());
  close(file);
}

// A large file into a peer that reads slowly: every send that would block
// waits and goes on, and all of it arrives in order.
TEST(Socket, LargeFileWaitsForARoomOfTheSlowPeer) {
  std::string data(6u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + i / 65521);
  }
  const int file = FileHolding(data);
  ASSERT_GE(file, 0);
  Listener listener(4096);
  Socket s;
  s.setTimeout(10000);
  const int peer = Connect(s, listener);
  ASSERT_GE(peer, 0);
  std::string got;
  std::thread reader([&] { got = ReadPeer(peer, data.size()); });
  uint64_t sent = 0;
  int n = 1;
  while (sent < data.size() && n > 0) {
    n = s.sendFile(file, sent, static_cast<uint32_t>(data.size() - sent));
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  reader.join();
  EXPECT_EQ(data.size(), sent);
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
  close(file);
}

// A CGI process can inherit many open descriptors, so its socket may be
// numbered beyond what a select() descriptor set holds.
TEST(Socket, WorksWithAHandleBeyondTheSelectLimit) {
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlim_t wanted = FD_SETSIZE + 64;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }
  std::vector<int> fillers;
  const int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  for (;;) {
    const int fd = dup(devNull);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE + 8) break;
  }

  Listener listener;
  Socket s;
  s.setTimeout(200);
  const int peer = Connect(s, listener);
  EXPECT_GE(s.handle(), FD_SETSIZE);
  if (peer >= 0) {
    EXPECT_EQ(3, s.sendAll("abc", 3));
    EXPECT_EQ("abc", ReadPeer(peer, 3));
    char buffer[4];
    EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
    EXPECT_EQ(Socket::kTimedOut, s.lastError());
  } else {
    ADD_FAILURE() << "no connection: " << s.lastError();
  }
  s.close();
  for (int fd : fillers) close(fd);
  close(devNull);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ResolveHost, DottedAddressComesBackUnchanged) {
  for (bool all : {false, true}) {
    MwText out("stale");
    const char* got = resolveHost("10.20.30.40", &out, all);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("10.20.30.40", got);
    EXPECT_STREQ("10.20.30.40", out.cStr());
  }
}

TEST(ResolveHost, NameResolvesToDottedAddress) {
  MwText out("stale");
  const char* got = resolveHost("localhost", &out, false);
  ASSERT_NE(nullptr, got);
  EXPECT_STREQ("127.0.0.1", got);

  // With all, every address is dotted and they are joined by ':'.
  got = resolveHost("localhost", &out, true);
  ASSERT_NE(nullptr, got);
  const std::string joined = got;
  EXPECT_EQ(0u, joined.rfind("127.0.0.1", 0)) << joined;
  size_t start = 0;
  for (;;) {
    const size_t end = joined.find(':', start);
    const std::string part = joined.substr(start, end - start);
    in_addr parsed;
    EXPECT_EQ(1, inet_pton(AF_INET, part.c_str(), &parsed)) << part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST(ResolveHost, MissingNameGivesNoResultAndEmptiesOut) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    MwText out("stale");
    EXPECT_EQ(nullptr, resolveHost(name, &out, false));
    EXPECT_EQ(0u, out.length());
  }
}

}  // namespace
