#include "gateway/entry_point.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/mwsp_client.h"
#include "client/test_server.h"
#include "gateway/client_definition.h"
#include "gateway/test_cgi_io.h"
#include "gtest/gtest.h"
#include "log/event_log.h"

namespace {

TEST(TakeClientName, PartAfterLastSlash) {
  const std::string longName(300, 'n');
  struct Case {
    const char* path;
    std::string want;
  };
  const Case kCases[] = {
      {"/usr/lib/cgi-bin/nph-shop.cgi", "nph-shop.cgi"},
      {"shop.cgi", "shop.cgi"},
      {"./shop", "shop"},
      {"/usr/lib/cgi-bin/", ""},
      {"/", ""},
      {"", ""},
      {nullptr, ""},
      {"C:\\web\\cgi\\nph-shop.exe", "C:\\web\\cgi\\nph-shop.exe"},
      {longName.c_str(), longName.substr(0, 255)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    char out[kClientNameSize];
    std::memset(out, 'x', sizeof(out));
    TakeClientName(c.path, out);
    EXPECT_EQ(c.want, out);
  }
  const std::string longPath = "/cgi-bin/" + longName;
  char out[kClientNameSize];
  TakeClientName(longPath.c_str(), out);
  EXPECT_EQ(longName.substr(0, 255), out);
}

// Without a client name start-up fails before the client definition is
// touched, so the whole error output is known.
TEST(RunGateway, MissingClientNameEndsWith601Page) {
  for (const char* path :
       {"/usr/lib/cgi-bin/", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path != nullptr ? path : "(null)");
    TestCgiIo io;
    io.env["SERVER_PROTOCOL"] = "HTTP/1.1";
    ScopedCgiIo scope(&io);
    // Events as at program start: GatewayInit creates them, and creating
    // them twice fails (other tests of this program create them).
    definitionLock.Destroy();
    EXPECT_EQ(601, RunGateway(path));
    EXPECT_EQ(
        "Content-type: text/html\r\n\r\n"
        "<html><head><title>Client Error</title></head><body><h3>"
        "Client/Plug-in Error</h3>Error Code: 601<br /><p>Unable to "
        "initialize the client's environment.</p><p>No client name "
        "defined</p></body></html>",
        io.output);
    EXPECT_FALSE(io.flushedOutputs.empty());
    EXPECT_EQ(0, io.readCalls);
  }
}

// Requests served through RunGateway with a client definitions file in a
// temporary configuration directory; what reaches the system log is
// collected.
class GatewayLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/entry_point_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    ASSERT_EQ(0, setenv("MARBLEWICK_CONFIG_DIR", dir_.c_str(), 1));
    SetLogNoticeSink(&Collect, &notices_);
    io_.env["REQUEST_METHOD"] = "GET";
    io_.env["SERVER_PROTOCOL"] = "HTTP/1.1";
  }
  void TearDown() override {
    SetLogNoticeSink(nullptr, nullptr);
    // A request leaves its definition loaded, as the process would.
    (void)GatewayShutdown();
    std::remove((dir_ + "/clients.ini").c_str());
    rmdir(dir_.c_str());
    unsetenv("MARBLEWICK_CONFIG_DIR");
  }
  static void Collect(const LogNotice& notice, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(notice.text);
  }
  void WriteServers(const std::string& servers) {
    std::ofstream out(dir_ + "/clients.ini", std::ios::binary);
    out << "[MarbleWick Client Definitions]\r\nshop=\r\n\r\n[shop]\r\n"
        << "MARBLEWICK_SERVER=" << servers << "\r\n\r\n";
  }
  int Run() {
    ScopedCgiIo scope(&io_);
    // Events as at program start: GatewayInit creates them.
    definitionLock.Destroy();
    return RunGateway("/usr/lib/cgi-bin/shop");
  }

  std::string dir_;
  TestCgiIo io_;
  std::vector<std::string> notices_;
};

TEST_F(GatewayLogTest, FailedConnectionLogsOneLineWithEveryServerTried) {
  TestPort first(false);
  TestPort second(false);
  ASSERT_TRUE(first.ok() && second.ok());
  WriteServers(first.entry() + ":" + second.entry());
  EXPECT_EQ(602, Run());
  ASSERT_EQ(1u, notices_.size());
  const std::string& text = notices_[0];
  EXPECT_NE(std::string::npos,
            text.find("request failed: client=\"shop\" code=602 detail=\""
                      "Tried connecting to MarbleWick Server for client shop "
                      "on 127.0.0.1,"))
      << text;
  const std::string refused = std::strerror(ECONNREFUSED);
  for (const TestPort* port : {&first, &second}) {
    EXPECT_NE(std::string::npos,
              text.find(port->entry() + " (" + refused + ")"))
        << text;
  }
}

TEST_F(GatewayLogTest, CaptureFailureLogsThePagesEmptyDetail) {
  TestPort unused(false);
  WriteServers(unused.entry());
  io_.env["CONTENT_LENGTH"] = "10";
  io_.input = "short";
  EXPECT_EQ(603, Run());
  ASSERT_EQ(1u, notices_.size());
  EXPECT_NE(std::string::npos,
            notices_[0].find(
                "request failed: client=\"shop\" code=603 detail=\"\"\n"))
      << notices_[0];
}

TEST_F(GatewayLogTest, SuccessfulRequestLogsNothing) {
  TestServer server([](TestConnection& conn) {
    // The whole request: it ends with the end mark.
    std::string request;
    std::string byte;
    while (request.size() < 4 ||
           request.compare(request.size() - 4, 4, "END!") != 0) {
      if (!conn.readExact(1, &byte)) return;
      request += byte;
    }
    std::string ackBytes;
    conn.sendBytes(
        frame(kHeaderBlock, item("HTTP/1.0 200 OK\r\n"
                                 "Content-Type: text/plain\r\n\r\n")));
    conn.readExact(ack(kHeaderBlock).size(), &ackBytes);
    conn.sendBytes(frame(kEndOfResponse, ""));
    conn.readRest();
  });
  WriteServers("127.0.0.1," + server.portText());
  EXPECT_EQ(0, Run());
  server.join();
  EXPECT_TRUE(notices_.empty()) << notices_[0];
}

TEST_F(GatewayLogTest, StartUpFailureIsLoggedToo) {
  ScopedCgiIo scope(&io_);
  definitionLock.Destroy();
  EXPECT_EQ(601, RunGateway(""));
  ASSERT_EQ(1u, notices_.size());
  EXPECT_NE(std::string::npos,
            notices_[0].find("request failed: client=\"\" code=601 "
                             "detail=\"No client name defined\"\n"));
}

}  // namespace
