#include "gateway/entry_point.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "client/mwsp_client.h"
#include "client/socket.h"
#include "gateway/client_definition.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "runtime/t_ex_error.h"
#include "testing/failing_new.h"
#include "testing/fake_app_server.h"
#include "testing/fake_cgi_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

// A path written with "/" in the system's own form: "\\" on Windows.
std::string SystemPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', kInvocationPathSeparator);
  return path;
}

TEST(TakeClientName, PartAfterLastSeparator) {
  const std::string longName(300, 'n');
  // A path with the other system's separator is one name.
  const std::string foreign = kInvocationPathSeparator == '/'
                                  ? "C:\\web\\cgi\\nph-shop.exe"
                                  : "/usr/lib/cgi-bin/nph-shop.cgi";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {SystemPath("/usr/lib/cgi-bin/nph-shop.cgi"), "nph-shop.cgi"},
      {"shop.cgi", "shop.cgi"},
      {SystemPath("./shop"), "shop"},
      {SystemPath("/usr/lib/cgi-bin/"), ""},
      {SystemPath("/"), ""},
      {"", ""},
      {foreign, foreign},
      {longName, longName.substr(0, 255)},
      {SystemPath("/cgi-bin/") + longName, longName.substr(0, 255)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    char out[kClientNameSize];
    std::memset(out, 'x', sizeof(out));
    TakeClientName(c.path.c_str(), out);
    EXPECT_EQ(c.want, out);
  }
  char out[kClientNameSize];
  std::memset(out, 'x', sizeof(out));
  TakeClientName(nullptr, out);
  EXPECT_STREQ("", out);
}

// Without a client name start-up fails before the client definition is
// touched, so the whole error output is known.
TEST(RunGateway, MissingClientNameEndsWith601Page) {
  const std::string folder = SystemPath("/usr/lib/cgi-bin/");
  for (const char* path :
       {folder.c_str(), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path != nullptr ? path : "(null)");
    FakeCgiIo io;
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

// The two modes of the allocator: without a new_handler a failed new
// throws std::bad_alloc; once a runtime thread has started, the
// allocation-failure handler is installed for the whole process.
class AllocationModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) InstallThreadHandlers();
  }
  void TearDown() override { std::set_new_handler(nullptr); }
};

INSTANTIATE_TEST_SUITE_P(WithAndWithoutHandler, AllocationModes,
                         ::testing::Bool());

TEST_P(AllocationModes, CreateClientGivesNullWhateverAllocationFails) {
  for (int succeed = 0;; ++succeed) {
    SCOPED_TRACE(succeed);
    MwspClient* client = nullptr;
    int refused = 0;
    {
      FailingNew failing(succeed);
      EXPECT_NO_THROW(client = CreateClient());
      refused = failing.refused();
    }
    if (succeed == 0) {
      EXPECT_EQ(nullptr, client);
    }
    if (client != nullptr) {
      EXPECT_TRUE(DestroyClient(client));
    }
    if (refused == 0) {
      EXPECT_NE(nullptr, client) << "nothing refused, yet no client";
      break;
    }
    ASSERT_LT(succeed, 100);
  }
}

// A started front end (single-request mode) whose client's one server does
// not listen, so that every request ends in an error page.
class StartedFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::ofstream(dir_.file("clients.ini"), std::ios::binary)
        << "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
           "[gw]\r\nMARBLEWICK_SERVER="
        << servers_ << "\r\n\r\n";
    definitionLock.Destroy();
    std::strcpy(clientName, "gw");
    ASSERT_TRUE(GatewayInit(true, nullptr, clientName));
  }
  void TearDown() override {
    EXPECT_TRUE(GatewayShutdown());
    clientName[0] = '\0';
    errorState.Reset();
  }

  // One request through ServeRequest; its whole output. With
  // failAllocations, every operator new of the request fails.
  std::string Serve(const std::map<std::string, std::string>& env,
                    const std::string& input, int wantCode,
                    bool failAllocations = false) {
    FakeCgiIo io;
    io.env = env;
    io.input = input;
    io.output.reserve(4096);
    ScopedCgiIo scope(&io);
    int code;
    {
      FailingNew failing(failAllocations ? 0 : 1 << 30);
      code = ServeRequest(true, "/cgi-bin/gw");
    }
    EXPECT_EQ(wantCode, code);
    EXPECT_TRUE(io.closed);
    return io.output;
  }

  // The client's MARBLEWICK_SERVER, none of which listens.
  std::string servers_ = "127.0.0.1,1";
  TempDir dir_;
  ScopedConfigDir configDir_{dir_.path().c_str()};
};

std::string Page(int code, const char* message, const char* detail) {
  return std::string("Content-type: text/html\r\n\r\n") +
         "<html><head><title>Client Error</title></head><body><h3>"
         "Client/Plug-in Error</h3>Error Code: " +
         std::to_string(code) + "<br /><p>" + message + "</p><p>" + detail +
         "</p></body></html>";
}

constexpr char k602[] =
    "Unable to connect to the application server.  Check the application "
    "server process is running.";

// Requests served one after the other by one process: each page shows its
// own code and only its own detail.
TEST_F(StartedFrontEnd, SuccessiveRequestsLeaveNothingToTheNext) {
  const std::string page602 =
      Page(602, k602,
           "Tried connecting to MarbleWick Server for client gw on "
           "127.0.0.1,1");
  EXPECT_EQ(page602, Serve({{"REQUEST_METHOD", "GET"}}, "", 602));
  EXPECT_EQ(Page(603, "Unable to prepare an application server request.", ""),
            Serve({{"CONTENT_LENGTH", "10"}}, "1234", 603));
  EXPECT_EQ(Page(610, "Unable to allocate application server's client.", ""),
            Serve({}, "", 610, true));
  EXPECT_EQ(page602, Serve({{"REQUEST_METHOD", "GET"}}, "", 602));
}

#ifndef _WIN32
// The descriptor the next open gets: the lowest free one.
int LowestFreeDescriptor() {
  const int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

// With several servers a body larger than memory holds is searched for a
// user reference on its way to the spool; an allocation that fails there,
// or anywhere else in the capture, fails the request with everything it
// held given back, its spool among them.
class StartedFrontEndWithServers : public StartedFrontEnd {
 protected:
  StartedFrontEndWithServers() { servers_ = "127.0.0.1,1:127.0.0.1,2"; }
};

TEST_F(StartedFrontEndWithServers, FailedAllocationInCaptureKeepsNoSpool) {
  const std::string body(RequestRecord::kBodyMemoryLimit + 100, 'b');
  const std::map<std::string, std::string> env = {
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_LENGTH", std::to_string(body.size())}};
  const int freeBefore = LowestFreeDescriptor();
  ASSERT_GE(freeBefore, 0);
  bool allServed = false;  // a run with no allocation refused was reached
  for (int succeed = 0; succeed < 400 && !allServed; ++succeed) {
    SCOPED_TRACE(succeed);
    FakeCgiIo io;
    io.env = env;
    io.input = body;
    io.output.reserve(4096);
    ScopedCgiIo scope(&io);
    int refused = 0;
    int code = 0;
    {
      FailingNew failing(succeed);
      code = ServeRequest(true, "/cgi-bin/gw");
      refused = failing.refused();
    }
    EXPECT_EQ(freeBefore, LowestFreeDescriptor());
    if (refused == 0) {
      EXPECT_EQ(602, code);
      allServed = true;
    }
  }
  EXPECT_TRUE(allServed);
}
#endif

// Requests served through RunGateway with a client definitions file in a
// temporary configuration directory; what reaches the system log is
// collected.
class GatewayLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetLogNoticeSink(&Collect, &notices_);
    io_.env["REQUEST_METHOD"] = "GET";
    io_.env["SERVER_PROTOCOL"] = "HTTP/1.1";
  }
  void TearDown() override {
    SetLogNoticeSink(nullptr, nullptr);
    // A request leaves its definition loaded, as the process would; after a
    // failed start the gateway is down already and this fails harmlessly.
    (void)GatewayShutdown();
  }
  static void Collect(const LogNotice& notice, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(notice.text);
  }
  void WriteServers(const std::string& servers) {
    std::ofstream out(dir_.file("clients.ini"), std::ios::binary);
    out << "[MarbleWick Client Definitions]\r\nshop=\r\n\r\n[shop]\r\n"
        << "MARBLEWICK_SERVER=" << servers << "\r\n\r\n";
  }
  int Run() {
    ScopedCgiIo scope(&io_);
    // Events as at program start: GatewayInit creates them.
    definitionLock.Destroy();
    return RunGateway(SystemPath("/usr/lib/cgi-bin/shop").c_str());
  }

  TempDir dir_;
  ScopedConfigDir configDir_{dir_.path().c_str()};
  FakeCgiIo io_;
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
  const std::string refused = socketErrorText(RefusedConnectionError());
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
  FakeAppServer server([](TestConnection& conn) {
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
  server.Join();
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
