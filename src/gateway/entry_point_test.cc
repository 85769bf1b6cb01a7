#include "gateway/entry_point.h"

#include <cstring>
#include <string>

#include "gateway/test_cgi_io.h"
#include "gtest/gtest.h"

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

}  // namespace
