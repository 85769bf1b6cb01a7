// Request bodies larger than the gateway keeps in memory, on every kind of
// standard input that web servers give a CGI program: each must reach the
// application server byte for byte, no more than its length, and a short
// one must fail before anything is sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::FieldOf;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;
using Kind = MwcgiRun::InputKind;

const std::vector<Step> kAnswer = Answer("ok");

// Bytes that do not repeat in step with any piece size, and hold neither
// a zero byte nor a reference.
std::string Patterned(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(1 + (i * 131 + i / 4099) % 250);
  }
  return bytes;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kPipe:
      return "pipe";
    case Kind::kSocket:
      return "socket";
    case Kind::kFile:
      return "regular file";
    case Kind::kZeros:
      return "/dev/zero";
  }
  return "?";
}

// A server on 127.0.0.1 that listens and never accepts: a connection to it
// waits in its queue, where the test can see whether one came.
class IdleListener {
 public:
  IdleListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~IdleListener() {
    if (fd_ >= 0) close(fd_);
  }
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  uint16_t port() const { return port_; }
  bool connected() const {
    pollfd wait = {fd_, POLLIN, 0};
    return poll(&wait, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class MwcgiBody : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }
  ConfigDir config_;
};

// A client with one server (the body is not searched) and one with two
// (the body is searched for a user reference on its way to the spool).
TEST_F(MwcgiBody, LargeBodiesArriveWholeFromEveryKindOfInput) {
  const size_t kSize = (3u << 20) + 7;
  const std::string body = Patterned(kSize);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> env;
    bool complete;  // the whole body arrived
    std::string wantSent;
  };
  const std::string length = "CONTENT_LENGTH=" + std::to_string(kSize);
  const std::vector<Case> kCases = {
      {"exactly CONTENT_LENGTH", body, {length}, true, body},
      {"more input than CONTENT_LENGTH",
       body + "trailing",
       {length},
       true,
       body},
      {"less input than CONTENT_LENGTH",
       body.substr(0, 2u << 20),
       {length},
       false,
       ""},
      {"chunked, to the end of input",
       body,
       {"HTTP_TRANSFER_ENCODING=chunked"},
       true,
       body},
  };
  for (Kind kind : {Kind::kPipe, Kind::kSocket, Kind::kFile}) {
    for (bool twoServers : {false, true}) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(KindName(kind)) + ", " +
                     (twoServers ? "two servers" : "one server") + ", " +
                     c.name);
        FakeAppServer server;
        server.connections = 2;  // both entries may name it
        ASSERT_TRUE(server.Start(kAnswer));
        std::string list = ServerAt(server.port());
        if (twoServers) list += ":" + list;
        config_.WriteClientsForServer("shop", list);
        MwcgiRun run = config_.Run("/cgi-bin/shop");
        run.env.push_back("REQUEST_METHOD=POST");
        run.env.push_back("MARBLEWICK_TEMP_DIR=" + config_.path());
        run.env.insert(run.env.end(), c.env.begin(), c.env.end());
        run.input = c.input;
        run.inputKind = kind;
        const MwcgiResult result = RunMwcgi(run);
        server.Stop();
        if (!c.complete) {
          EXPECT_EQ(603 & 0xFF, result.exitStatus);
          EXPECT_EQ(ErrorOutput(603), result.out);
          EXPECT_FALSE(server.sawRequest) << "something was sent";
          continue;
        }
        EXPECT_EQ(0, result.exitStatus);
        EXPECT_EQ(std::string(kRelayedHeader) + "ok", result.out);
        EXPECT_TRUE(server.requestBody == c.wantSent)
            << "sent " << server.requestBody.size() << " bytes, not "
            << c.wantSent.size();
        EXPECT_EQ(std::to_string(c.wantSent.size()),
                  FieldOf(server, "CONTENT_LENGTH"));
      }
    }
  }
}

// An input that the system cannot move into the spool (a character
// device) is read as it always was.
TEST_F(MwcgiBody, InputTheSystemCannotMoveIsRead) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(kAnswer));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  MwcgiRun run = config_.Run("/cgi-bin/shop");
  const size_t kSize = (2u << 20) + 3;
  run.env.push_back("REQUEST_METHOD=POST");
  run.env.push_back("CONTENT_LENGTH=" + std::to_string(kSize));
  run.input = "";
  run.inputKind = Kind::kZeros;
  const MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_TRUE(server.requestBody == std::string(kSize, '\0'))
      << "sent " << server.requestBody.size() << " bytes";
}

// A user reference near the end of a large form body, after piece
// boundaries, picks the server it names, whichever input carries it; its
// prefix is stripped from the spooled body on the way.
TEST_F(MwcgiBody, ReferenceAtTheEndOfALargeBodyPicksItsServer) {
  const std::string reference = "b0b00123456789abcdef01234567";
  std::string body(3u << 20, 'f');
  body[0] = 'a';
  body[1] = '=';
  const std::string tail = "&_UserReference=" + reference + "&z=1";
  body.replace(body.size() - tail.size(), tail.size(), tail);
  std::string sent = body;
  sent.replace(sent.size() - tail.size(), tail.size(),
               "&_UserReference=" + reference.substr(4) + "&z=1");
  for (Kind kind : {Kind::kPipe, Kind::kSocket, Kind::kFile}) {
    SCOPED_TRACE(KindName(kind));
    FakeAppServer a;
    FakeAppServer b;
    ASSERT_TRUE(a.Start(kAnswer));
    ASSERT_TRUE(b.Start(kAnswer));
    config_.WriteClientsForServer(
        "shop", "a0a0," + ServerAt(a.port()) + ":b0b0," + ServerAt(b.port()));
    MwcgiRun run = config_.Run("/cgi-bin/shop");
    run.env.push_back("REQUEST_METHOD=POST");
    run.env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    run.env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    run.input = body;
    run.inputKind = kind;
    const MwcgiResult result = RunMwcgi(run);
    a.Stop();
    b.Stop();
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_FALSE(a.sawRequest);
    ASSERT_TRUE(b.sawRequest);
    // Chosen by the reference's tag, not by the fail-over.
    EXPECT_EQ("MarbleWickClient=shop; marblewick_cgiIP=b0b0",
              FieldOf(b, "HTTP_COOKIE"));
    EXPECT_TRUE(b.requestBody == sent)
        << "sent " << b.requestBody.size() << " bytes";
  }
}

// A body larger than the client takes (MAXREQUESTBODY, 8 MiB without it)
// fails with 603 before any server is tried: announced by CONTENT_LENGTH it
// is not read at all; chunked it is refused at the first byte past the
// limit. A body at the limit goes through.
TEST_F(MwcgiBody, BodyOverTheClientsLimitGets603AndNoConnection) {
  struct Case {
    const char* name;
    std::string stanzaLines;
    size_t size;
    bool chunked;
    uint64_t limit;  // 0: the body is within it
  };
  const size_t kDefault = 8u << 20;
  const std::vector<Case> kCases = {
      {"announced, over the default", "", kDefault + 1, false, kDefault},
      {"chunked, over the default", "", kDefault + 1, true, kDefault},
      {"announced, over 64k", "MAXREQUESTBODY=64k\r\n", (64u << 10) + 1, false,
       64u << 10},
      {"chunked, over 64k", "MAXREQUESTBODY=64k\r\n", (64u << 10) + 1, true,
       64u << 10},
      {"chunked, over 2M (spooled)", "MAXREQUESTBODY=2M\r\n", (2u << 20) + 1,
       true, 2u << 20},
      {"announced, at 64k", "MAXREQUESTBODY=64k\r\n", 64u << 10, false, 0},
      {"chunked, at 2M", "MAXREQUESTBODY=2M\r\n", 2u << 20, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = Patterned(c.size);
    FakeAppServer server;
    IdleListener idle;
    ASSERT_NE(0, idle.port());
    if (c.limit == 0) {
      ASSERT_TRUE(server.Start(kAnswer));
    }
    config_.WriteClientsForServer(
        "shop", ServerAt(c.limit == 0 ? server.port() : idle.port()),
        "CLIENTIOTIMEOUT=1\r\n" + c.stanzaLines);
    MwcgiRun run = config_.Run("/cgi-bin/shop");
    run.env.push_back("REQUEST_METHOD=POST");
    run.env.push_back("MARBLEWICK_TEMP_DIR=" + config_.path());
    if (c.chunked) {
      run.env.push_back("HTTP_TRANSFER_ENCODING=chunked");
    } else {
      run.env.push_back("CONTENT_LENGTH=" + std::to_string(c.size));
    }
    run.input = body;
    const MwcgiResult result = RunMwcgi(run);
    if (c.limit == 0) {
      server.Stop();
      EXPECT_EQ(0, result.exitStatus);
      EXPECT_TRUE(server.requestBody == body)
          << "sent " << server.requestBody.size() << " bytes";
      continue;
    }
    EXPECT_EQ(603 & 0xFF, result.exitStatus);
    EXPECT_EQ(ErrorOutput(603, "The request body is larger than " +
                                   std::to_string(c.limit) +
                                   " bytes, the most this client takes "
                                   "(MAXREQUESTBODY)."),
              result.out);
    EXPECT_FALSE(idle.connected()) << "a server was tried";
  }
}

// A body that must be spooled and finds no directory that takes it fails
// with 603, with or without CONTENT_LENGTH, and no server is tried: it is
// not held in memory instead, where a full disk would become exhausted
// memory.
TEST_F(MwcgiBody, BodyWithoutASpoolGets603AndNoConnection) {
  const std::string body = Patterned(3u << 20);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "CONTENT_LENGTH");
    IdleListener idle;
    ASSERT_NE(0, idle.port());
    config_.WriteClientsForServer("shop", ServerAt(idle.port()),
                                  "CLIENTIOTIMEOUT=1\r\n");
    MwcgiRun run = config_.Run("/cgi-bin/shop");
    run.env.push_back("REQUEST_METHOD=POST");
    run.env.push_back("MARBLEWICK_TEMP_DIR=" + config_.path() + "/missing");
    run.env.push_back("TMPDIR=" + config_.path() + "/missing-too");
    if (chunked) {
      run.env.push_back("HTTP_TRANSFER_ENCODING=chunked");
    } else {
      run.env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    }
    run.input = body;
    const MwcgiResult result = RunMwcgi(run);
    EXPECT_EQ(603 & 0xFF, result.exitStatus);
    EXPECT_EQ(ErrorOutput(603,
                          "No temporary file could take a request body of "
                          "more than 1048576 bytes (MARBLEWICK_TEMP_DIR, "
                          "TMPDIR)."),
              result.out);
    EXPECT_FALSE(idle.connected()) << "a server was tried";
  }
}

}  // namespace
