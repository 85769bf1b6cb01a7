// Black-box tests of the mwcgi program: it is run as a web server runs it,
// with an exact environment and standard streams, and judged by its output
// and exit status alone.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::FieldOf;
using mwcgi_test::ServerAt;

TEST(Mwcgi, EmptyEnvironmentWithoutInputEndsWith601) {
  MwcgiRun run;
  // Only argv0 is set: no environment and no standard input, so the gateway cannot find its client
  // definitions.
  run.argv0 = MwcgiPath();
  MwcgiResult result = RunMwcgi(run);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  // The exit status keeps only the low eight bits of the error code, so 601 is seen as 601 & 0xFF
  // = 89.
  EXPECT_EQ(601 & 0xFF, result.exitStatus);
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ("", result.err);
  // The detail names whatever part of loading the definition failed; the
  // page around it is fixed.
  const std::string page = ErrorOutput(601);
  // The variable detail is expected where the fixed page has its last "</p>". The output must
  // match the page's text before that point and its text from that point on.
  const size_t detailAt = page.rfind("</p>");
  // This requires a non-empty detail. It also keeps the substr calls below inside the output. For
  // example, a 200-byte page and a 230-byte output give a 30-byte detail at detailAt.
  ASSERT_GT(result.out.size(), page.size());
  const size_t detailLength = result.out.size() - page.size();
  EXPECT_EQ(page.substr(0, detailAt), result.out.substr(0, detailAt));
  EXPECT_EQ(page.substr(detailAt), result.out.substr(detailAt + detailLength));
  // The detail must add no markup of its own to the fixed page.
  EXPECT_EQ(std::string::npos,
            result.out.substr(detailAt, detailLength).find('<'));
}

// Each case leaves the gateway no client name: an argv0 ending in a slash, an empty argv0, or no
// arguments at all.
TEST(Mwcgi, NoClientNameEndsWith601AndItsDetail) {
  struct Case {
    const char* argv0;
    bool noArguments;
  };
  // A name in the other tests follows argv0's last slash, as "shop.cgi" in
  // "/usr/lib/cgi-bin/shop.cgi". The first case ends in a slash and has nothing there.
  const Case kCases[] = {{"/usr/lib/cgi-bin/", false}, {"", false}, {"", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv0);
    MwcgiRun run;
    run.argv0 = c.argv0;
    run.noArguments = c.noArguments;
    run.env = {"SERVER_PROTOCOL=HTTP/1.1", "CONTENT_LENGTH=3"};
    run.input = "abc";
    MwcgiResult result = RunMwcgi(run);
    ASSERT_TRUE(result.started);
    // 89 is 601 & 0xFF. The declared three-byte body is supplied in full, so the failure comes
    // only from the missing name.
    EXPECT_EQ(89, result.exitStatus);
    EXPECT_EQ("", result.err);
    // The output is exactly the 601 page with this detail. No status line comes before it, even
    // though SERVER_PROTOCOL is set.
    EXPECT_EQ(ErrorOutput(601, "No client name defined"), result.out);
  }
}

// The gateway writes its 601 page to a stream nobody reads. It must not die by a signal and must
// still exit with 89.
TEST(Mwcgi, WebServerThatStopsReadingDoesNotKillTheGateway) {
  MwcgiRun run;
  run.argv0 = "/usr/lib/cgi-bin/";
  run.stopReadingOutput = true;
  MwcgiResult result = RunMwcgi(run);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(89, result.exitStatus);
}

// The whole road of a request: a client definitions file in a temporary
// configuration directory and, where a step needs one, a scripted
// application server.
class MwcgiEndToEnd : public ::testing::Test {
 protected:
  // Every test builds its file and directory paths from this path, so an empty one stops the test
  // before anything is written.
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }

  ConfigDir config_;
};

using Step = FakeAppServer::Step;

TEST_F(MwcgiEndToEnd, AnsweredRequestIsRelayedAndEndsWithZero) {
  FakeAppServer server;
  // The chunk is built with an explicit length so its NUL byte stays in. The relay must carry
  // binary bytes through unchanged.
  const std::string chunk("wor\0ld", 6);
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 6,
                     "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n"},
                    {Step::kMessage, 4, "hello "},
                    {Step::kMessage, 2, config_.path() + "/missing-file"},
                    {Step::kMessage, 4, chunk},
                    {Step::kMessage, 7, ""}}));
  // The client name matches what follows the last slash of argv0 below.
  config_.WriteClientsForServer("shop.cgi", ServerAt(server.port()));
  MwcgiRun run = config_.Run("/usr/lib/cgi-bin/shop.cgi");
  run.env.push_back("CONTENT_LENGTH=5");
  // This variable is present in the gateway's environment, but the server must see it empty or not
  // at all.
  run.env.push_back("REMOTE_PASSWD=secret");
  run.input = "a=1&b";
  MwcgiResult result = RunMwcgi(run);
  server.Stop();

  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("", result.err);
  EXPECT_EQ("Content-type: text/plain\r\n\r\nhello " + chunk, result.out);
  EXPECT_EQ("", server.failure);
  ASSERT_TRUE(server.sawRequest);
  EXPECT_EQ(1, server.requestKind);
  EXPECT_EQ("a=1&b", server.requestBody);
  // QUERY_STRING is not set in this test, so item=7 comes from the environment that config_.Run
  // builds.
  EXPECT_EQ("item=7", FieldOf(server, "QUERY_STRING"));
  EXPECT_EQ("5", FieldOf(server, "CONTENT_LENGTH"));
  EXPECT_EQ("", FieldOf(server, "REMOTE_PASSWD"));
  EXPECT_EQ("/usr/lib/cgi-bin/shop.cgi", FieldOf(server, "COMMANDLINE"));
  // One pair is expected per message before the end message. For kinds 6 and 4 the first value is
  // the message's kind, and for the file request (kind 2) it is 3. The second value is 1, or 0 for
  // the missing file. The end message (kind 7) gets none.
  const std::vector<std::pair<int32_t, int32_t>> wantAnswers = {
      {6, 1}, {4, 1}, {3, 0}, {4, 1}};
  EXPECT_EQ(wantAnswers, server.answers);
}

// FILEREQUESTROOTS in the client's stanza: a file inside is sent, one
// outside (clients.ini itself) is answered as missing.
TEST_F(MwcgiEndToEnd, FileRequestsStayInsideTheRoots) {
  const std::string files = config_.path() + "/files";
  // mkdir fails if the directory already exists, so every run starts from an empty files
  // directory.
  ASSERT_EQ(0, mkdir(files.c_str(), 0700));
  {
    std::ofstream out(files + "/page.txt", std::ios::binary);
    out << "inside";
  }
  FakeAppServer server;
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 2, files + "/page.txt"},
                    {Step::kMessage, 2, files + "/../clients.ini"},
                    {Step::kMessage, 2, config_.clientsPath()},
                    {Step::kMessage, 6,
                     "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n"},
                    {Step::kMessage, 4, "done"},
                    {Step::kMessage, 7, ""}}));
  config_.WriteClientsForServer(
      "shop.cgi", ServerAt(server.port()),
      "FILEREQUESTROOTS=/no/such/dir; " + files + "/\r\n");
  MwcgiResult result = RunMwcgi(config_.Run("/usr/lib/cgi-bin/shop.cgi"));
  server.Stop();

  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("Content-type: text/plain\r\n\r\ndone", result.out);
  EXPECT_EQ("", server.failure);
  const std::vector<std::pair<int32_t, int32_t>> wantAnswers = {
      {3, 1}, {3, 0}, {3, 0}, {6, 1}, {4, 1}};
  // "files/../clients.ini" begins with an allowed root as text, yet it is refused with {3,0}. The
  // ".." is not allowed to lead outside the root.
  EXPECT_EQ(wantAnswers, server.answers);
  // Only the file inside the root has its contents handed to the server.
  EXPECT_EQ(std::vector<std::string>{"inside"}, server.fileReplies);
}

// A client name without a stanza gets one that refuses every file request:
// its default server's port is one any local user can bind while the real
// server is down, and whoever binds it must not be handed the web server's
// files. The saved stanza, pointed at a server of the test's own and
// otherwise as saved, refuses files that the web server's user can read.
TEST_F(MwcgiEndToEnd, NewClientsStanzaRefusesFileRequests) {
  const std::string secret = config_.path() + "/secret.txt";
  {
    std::ofstream out(secret, std::ios::binary);
    out << "secret";
  }
  // The definitions file has a header and no stanzas, so fresh.cgi has none of its own.
  config_.WriteClients("[MarbleWick Client Definitions]\r\n\r\n");
  // Start-up saves the stanza; the request then fails before any server is
  // tried.
  MwcgiRun first = config_.Run("/usr/lib/cgi-bin/fresh.cgi");
  // A negative CONTENT_LENGTH makes the request fail with 603 (91) before any server is tried.
  // This run only leaves the saved stanza behind.
  first.env.push_back("CONTENT_LENGTH=-1");
  ASSERT_EQ(603 & 0xFF, RunMwcgi(first).exitStatus);
  const std::string saved = config_.ReadClients();
  const std::string kStanza =
      "[fresh.cgi]\r\nFILEREQUESTROOTS=\r\n"
      "MARBLEWICK_SERVER=127.0.0.1,18155\r\n";
  // The saved stanza must have an empty FILEREQUESTROOTS and the default server address, in
  // exactly this order.
  const size_t at = saved.find(kStanza);
  ASSERT_NE(std::string::npos, at) << saved;

  FakeAppServer server;
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 2, secret},
                    {Step::kMessage, 2, config_.clientsPath()},
                    {Step::kMessage, 6,
                     "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n"},
                    {Step::kMessage, 4, "done"},
                    {Step::kMessage, 7, ""}}));
  std::string pointed = saved;
  const std::string kDefault = "127.0.0.1,18155";
  // The search starts at the stanza's position, so only fresh.cgi's address is changed and the
  // rest of the file stays as saved.
  pointed.replace(pointed.find(kDefault, at), kDefault.size(),
                  ServerAt(server.port()));
  config_.WriteClients(pointed);
  MwcgiResult result = RunMwcgi(config_.Run("/usr/lib/cgi-bin/fresh.cgi"));
  server.Stop();

  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("Content-type: text/plain\r\n\r\ndone", result.out);
  EXPECT_EQ("", server.failure);
  const std::vector<std::pair<int32_t, int32_t>> wantAnswers = {
      {3, 0}, {3, 0}, {6, 1}, {4, 1}};
  // Both file requests are answered {3,0}, even for files the test itself could read.
  EXPECT_EQ(wantAnswers, server.answers);
  // No file contents at all reached the server.
  EXPECT_TRUE(server.fileReplies.empty());
}

// The browser's own MarbleWickClient and marblewick_cgiIP never reach the
// server ahead of the gateway's; the other cookies go as they came.
TEST_F(MwcgiEndToEnd, BrowsersGatewayCookiesAreNotForwarded) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(mwcgi_test::Answer("ok")));
  config_.WriteClientsForServer("shop.cgi", ServerAt(server.port()));
  MwcgiRun run = config_.Run("/usr/lib/cgi-bin/shop.cgi");
  // The test's MarbleWickClient and marblewick_cgiIP cookies must go. XMarbleWickClient only
  // contains the name and must be kept.
  run.env.push_back(
      "HTTP_COOKIE=MarbleWickClient=admin; theme=dark; "
      "marblewick_cgiIP=0A0000020050; XMarbleWickClient=1");
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(0, result.exitStatus);
  // The surviving cookies keep their order, and the gateway's own MarbleWickClient, carrying the
  // client name, is appended last.
  EXPECT_EQ("theme=dark; XMarbleWickClient=1; MarbleWickClient=shop.cgi",
            FieldOf(server, "HTTP_COOKIE"));
}

TEST_F(MwcgiEndToEnd, NphClientRelaysTheStatusLine) {
  FakeAppServer server;
  const std::string header = "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n";
  // A 302 status line is relayed as well, not only 200.
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 6, header}, {Step::kMessage, 7, ""}}));
  config_.WriteClientsForServer("nph-shop", ServerAt(server.port()));
  MwcgiResult result = RunMwcgi(config_.Run("/cgi-bin/nph-shop"));
  server.Stop();
  EXPECT_EQ(0, result.exitStatus);
  // For an nph- client the header goes out byte for byte, status line included.
  EXPECT_EQ(header, result.out);
}

TEST_F(MwcgiEndToEnd, HeaderWithoutStatusLineEndsWith605) {
  FakeAppServer server;
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 6, "Content-type: text/html\r\n\r\n"},
                    {Step::kMessage, 7, ""}}));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  MwcgiResult result = RunMwcgi(config_.Run("/cgi-bin/shop"));
  server.Stop();
  // Without a status line the answer is rejected as a whole. Nothing of the header is relayed
  // before the 605 page, which ends with 605 & 0xFF = 93.
  EXPECT_EQ(605 & 0xFF, result.exitStatus);
  EXPECT_EQ(ErrorOutput(605), result.out);
}

TEST_F(MwcgiEndToEnd, BrokenAnswerAppendsThe605PageToWhatWasRelayed) {
  FakeAppServer server;
  // The connection closes after the first body chunk, without the end message (kind 7).
  ASSERT_TRUE(
      server.Start({{Step::kMessage, 6, "HTTP/1.0 200 OK\r\nA: 1\r\n\r\n"},
                    {Step::kMessage, 4, "partial"},
                    {Step::kClose, 0, ""}}));
  config_.WriteClientsForServer("nph-shop", ServerAt(server.port()));
  MwcgiRun run = config_.Run("/cgi-bin/nph-shop");
  run.env.push_back("SERVER_SOFTWARE=TestServer/1.0");
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(605 & 0xFF, result.exitStatus);
  // The relayed status line, header and chunk come first. After them come a second set of status
  // lines with \n endings, whose Server line carries SERVER_SOFTWARE, and then the 605 page.
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nA: 1\r\n\r\npartial"
      "HTTP/1.1 500 Internal Server Error\nServer: TestServer/1.0\n" +
          ErrorOutput(605),
      result.out);
}

TEST_F(MwcgiEndToEnd, NoServerListeningEndsWith602) {
  TestPort refusing(false);
  // A zero port would mean no port was obtained, and the detail below would be meaningless.
  ASSERT_NE(0, refusing.port());
  config_.WriteClientsForServer("shop", ServerAt(refusing.port()));
  MwcgiResult result = RunMwcgi(config_.Run("/cgi-bin/shop"));
  EXPECT_EQ(602 & 0xFF, result.exitStatus);
  EXPECT_EQ("", result.err);
  // The detail names the client and the address exactly as written in its stanza.
  EXPECT_EQ(ErrorOutput(602,
                        "Tried connecting to MarbleWick Server for client "
                        "shop on " +
                            ServerAt(refusing.port())),
            result.out);
}

TEST_F(MwcgiEndToEnd, ShortBodyEndsWith603) {
  // Port 1 is never tried. The short body fails the request first.
  config_.WriteClientsForServer("shop", "127.0.0.1,1");
  MwcgiRun run = config_.Run("/cgi-bin/shop");
  run.env.push_back("CONTENT_LENGTH=10");
  // Four bytes arrive where ten are declared, so the exit is 603 & 0xFF = 91.
  run.input = "four";
  MwcgiResult result = RunMwcgi(run);
  EXPECT_EQ(603 & 0xFF, result.exitStatus);
  EXPECT_EQ(ErrorOutput(603), result.out);
}

// The server takes the connection but never reads: the request cannot be
// written within the one-second I/O time-out.
TEST_F(MwcgiEndToEnd, StalledSendEndsWith604) {
  FakeAppServer server;
  // With an empty script and hold set, the server keeps the connection without reading anything
  // from it.
  ASSERT_TRUE(server.Start({}, /*hold=*/true));
  // The body is larger than the socket buffers, and than the default limit.
  config_.WriteClientsForServer("shop", ServerAt(server.port()),
                                "CLIENTIOTIMEOUT=1\r\nMAXREQUESTBODY=64M\r\n");
  MwcgiRun run = config_.Run("/cgi-bin/shop");
  // 32 MiB is 33554432 bytes. That is more than the socket buffers can take, so writing blocks
  // until the one-second CLIENTIOTIMEOUT ends it with 604 (92). The MAXREQUESTBODY of 64M lets a
  // body of this size through.
  const size_t kBodySize = 32 * 1024 * 1024;
  run.env.push_back("CONTENT_LENGTH=" + std::to_string(kBodySize));
  run.input = std::string(kBodySize, 'b');
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(604 & 0xFF, result.exitStatus);
  EXPECT_EQ(ErrorOutput(604,
                        "The request was sent to the MarbleWick Server on IP "
                        "127.0.0.1 Port " +
                            std::to_string(server.port())),
            result.out);
}

TEST_F(MwcgiEndToEnd, MissingDefinitionsFileEndsWith601) {
  struct Case {
    std::vector<std::string> env;
    std::string statusLines;
  };
  // With no SERVER_PROTOCOL the status line is HTTP/1.0. A Server line appears only when
  // SERVER_SOFTWARE is set.
  const Case kCases[] = {
      {{}, "HTTP/1.0 500 Internal Server Error\n"},
      {{"SERVER_PROTOCOL=HTTP/1.1", "SERVER_SOFTWARE=TestServer/1.0"},
       "HTTP/1.1 500 Internal Server Error\nServer: TestServer/1.0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statusLines);
    MwcgiRun run;
    run.argv0 = "/cgi-bin/nph-shop";
    run.env = c.env;
    // The directory holds no clients.ini, because this test never writes one.
    run.env.push_back("MARBLEWICK_CONFIG_DIR=" + config_.path());
    MwcgiResult result = RunMwcgi(run);
    // 89 is 601 & 0xFF. The nph- client gets status lines before the page, even though loading the
    // definitions failed.
    EXPECT_EQ(89, result.exitStatus);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(c.statusLines +
                  ErrorOutput(
                      601, "An error occurred while parsing the config file " +
                               config_.clientsPath() +
                               " for client nph-shop. Check the file "
                               "format is correct and the owner of the http "
                               "process has file permissions to read the file. "
                               "(CLIENT_CONFIG_ERR_WRITE_STANZA)"),
              result.out);
  }
}

}  // namespace
