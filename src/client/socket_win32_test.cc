#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/body_spool.h"
#include "client/socket.h"
#include "testing/fake_app_server.h"

// The socket class on Windows Sockets: the same contract as on a POSIX
// system, with the error numbers Winsock gives.

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            since)
          .count());
}

bool Connect(Socket& s, uint16_t port) {
  return s.open(AF_INET, nullptr, nullptr) &&
         s.connect("127.0.0.1", port, 5000) && s.isConnected();
}

TEST(SocketWin32, ConnectsAndTransfersBothWays) {
  std::string got;
  FakeAppServer server([&](TestConnection& peer) {
    peer.readExact(5, &got);
    peer.sendBytes("world");
  });
  Socket s;
  ASSERT_TRUE(Connect(s, server.port()));
  EXPECT_EQ(0, s.connectionError());
  EXPECT_EQ(5, s.sendAll("hello", 5));
  char buffer[8];
  EXPECT_EQ(5, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ("world", std::string(buffer, 5));
  server.Join();
  EXPECT_EQ("hello", got);
  EXPECT_TRUE(s.close());
}

// A refusal shows in select's exception set, not in its write set: the
// connect wait must end with it rather than run out.
TEST(SocketWin32, RefusedConnectionEndsTheWaitWithWinsocksError) {
  TestPort refusing(false);
  ASSERT_TRUE(refusing.ok());
  Socket s;
  ASSERT_TRUE(s.open(AF_INET, nullptr, nullptr));
  const Clock::time_point start = Clock::now();
  const bool attempted = s.connect("127.0.0.1", refusing.port(), 8000);
  EXPECT_LT(ElapsedMs(start), 7000);
  EXPECT_FALSE(attempted && s.isConnected());
  const int error = attempted ? s.connectionError() : s.lastError();
  EXPECT_EQ(WSAECONNREFUSED, error);
  EXPECT_STRNE("", socketErrorText(error));
}

TEST(SocketWin32, ReceiveTimesOutAndThenSeesThePeersEnd) {
  FakeAppServer server([](TestConnection& peer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    peer.sendBytes("ok");
    peer.shutdownSending();
  });
  Socket s;
  s.setTimeout(200);
  ASSERT_TRUE(Connect(s, server.port()));
  char buffer[8];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(-1, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(Socket::kTimedOut, s.lastError());
  EXPECT_GE(ElapsedMs(start), 190);
  s.setTimeout(5000);
  EXPECT_EQ(2, s.receive(buffer, sizeof buffer, 0));
  EXPECT_EQ(0, s.receive(buffer, sizeof buffer, 0));
}

// A large transfer against a slow reader goes through the would-block
// wait and its retries.
TEST(SocketWin32, LargeTransferToASlowReaderArrivesWhole) {
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + i / 251);
  }
  std::string got;
  FakeAppServer server(
      [&](TestConnection& peer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.readExact(data.size(), &got);
      },
      8192);
  Socket s;
  ASSERT_TRUE(Connect(s, server.port()));
  EXPECT_EQ(static_cast<int>(data.size()),
            s.sendAll(data.data(), static_cast<uint32_t>(data.size())));
  server.Join();
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

// TransmitFile does not suit a non-blocking socket: every file is one the
// socket cannot send from, and the caller sends the bytes itself.
TEST(SocketWin32, SendingFromAFileIsRefusedForTheOrdinaryPath) {
  FakeAppServer server([](TestConnection& peer) { peer.readRest(); });
  Socket s;
  ASSERT_TRUE(Connect(s, server.port()));
  BodySpool spool;
  ASSERT_TRUE(spool.open(ReadSpoolSettings()));
  ASSERT_TRUE(spool.append("0123456789", 10));
  EXPECT_EQ(-1, s.sendFile(spool.handle(), 0, 10));
  EXPECT_EQ(Socket::kCannotSendFile, s.lastError());
  EXPECT_STREQ("cannot send from a file", socketErrorText(s.lastError()));
}

TEST(SocketWin32, SendToAClosedPeerFailsWithWinsocksError) {
  FakeAppServer server([](TestConnection&) {});
  Socket s;
  ASSERT_TRUE(Connect(s, server.port()));
  server.Join();  // the peer's end is closed
  int result = 0;
  for (int i = 0; i < 200 && result >= 0; ++i) {
    result = s.sendAll("data", 4);
    if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(s.lastError() == WSAECONNRESET ||
              s.lastError() == WSAECONNABORTED)
      << s.lastError();
}

TEST(SocketWin32, NonBlockingModeSwitchesBothWays) {
  TestPort listening(true);
  ASSERT_TRUE(listening.ok());
  Socket s;
  ASSERT_TRUE(s.open(AF_INET, nullptr, nullptr));
  EXPECT_EQ(0, s.setNonBlocking(false));
  EXPECT_EQ(0, s.setNonBlocking(true));
  Socket none;
  EXPECT_GT(0, none.setNonBlocking(true));
  EXPECT_EQ(WSAENOTSOCK, none.lastError());
}

}  // namespace
