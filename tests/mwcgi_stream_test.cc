// An application that streams its answer is seen streaming: each header
// block and body chunk reaches the web server when the application server
// sends it, not when a later one comes or the answer ends.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::ConfigDir;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;

// The server stops after the header block and after the first chunk until
// the test has read that piece from the gateway's standard output; had the
// gateway kept a piece back for the next one, the server would wait in vain
// (the test fails once its wait runs out, instead of hanging).
TEST(MwcgiStream, EachPieceReachesTheWebServerBeforeTheNextIsSent) {
  for (const char* name : {"/cgi-bin/shop", "/cgi-bin/nph-shop"}) {
    SCOPED_TRACE(name);
    const bool nph = std::string(name).find("nph-") != std::string::npos;
    const std::string status = "HTTP/1.0 200 OK\r\n";
    const std::string fields = "Content-type: text/plain\r\n\r\n";
    const std::string header = nph ? status + fields : fields;
    FakeAppServer server;
    server.awaitMs = 5000;
    ASSERT_TRUE(server.Start({{Step::kMessage, 6, status + fields},
                              {Step::kAwait, 0, ""},
                              {Step::kMessage, 4, "first "},
                              {Step::kAwait, 0, ""},
                              {Step::kMessage, 4, "second"},
                              {Step::kMessage, 7, ""}}));
    ConfigDir dir;
    const std::string client = std::string(name).substr(9);
    dir.WriteClientsForServer(client, ServerAt(server.port()));
    MwcgiRun run = dir.Run(name);
    const std::vector<std::string> pieces = {header, header + "first "};
    std::vector<std::string> seen;
    run.onOutput = [&](const std::string& out) {
      if (seen.size() < pieces.size() && out == pieces[seen.size()]) {
        seen.push_back(out);
        server.Release();
      }
    };
    MwcgiResult result = RunMwcgi(run);
    server.Stop();
    EXPECT_EQ(pieces, seen);
    EXPECT_EQ("", server.failure);
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(header + "first second", result.out);
  }
}

}  // namespace
