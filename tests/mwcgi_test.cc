// Black-box tests of the mwcgi program: it is run as a web server runs it,
// with an exact environment and standard streams, and judged by its output
// and exit status alone.
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "mwcgi_runner.h"

namespace {

const char kContentType[] = "Content-type: text/html\r\n\r\n";

std::string Page(int code, const std::string& message,
                 const std::string& detail) {
  return "<html><head><title>Client Error</title></head><body><h3>"
         "Client/Plug-in Error</h3>Error Code: " +
         std::to_string(code) + "<br /><p>" + message + "</p><p>" + detail +
         "</p></body></html>";
}

const char k601Message[] = "Unable to initialize the client's environment.";

TEST(Mwcgi, EmptyEnvironmentWithoutInputEndsWith601) {
  MwcgiRun run;
  run.argv0 = MwcgiPath();
  MwcgiResult result = RunMwcgi(run);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(601 & 0xFF, result.exitStatus);
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ("", result.err);
  // The detail names whatever part of loading the definition failed.
  const std::regex page(
      "Content-type: text/html\r\n\r\n"
      "<html><head><title>Client Error</title></head><body><h3>Client/"
      "Plug-in Error</h3>Error Code: 601<br /><p>Unable to initialize the "
      "client's environment\\.</p><p>[^<]*</p></body></html>");
  EXPECT_TRUE(std::regex_match(result.out, page)) << result.out;
}

TEST(Mwcgi, NoClientNameEndsWith601AndItsDetail) {
  struct Case {
    const char* argv0;
    bool noArguments;
  };
  const Case kCases[] = {
      {"/usr/lib/cgi-bin/", false}, {"", false}, {"", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv0);
    MwcgiRun run;
    run.argv0 = c.argv0;
    run.noArguments = c.noArguments;
    run.env = {"SERVER_PROTOCOL=HTTP/1.1", "CONTENT_LENGTH=3"};
    run.input = "abc";
    MwcgiResult result = RunMwcgi(run);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(89, result.exitStatus);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(kContentType + Page(601, k601Message, "No client name defined"),
              result.out);
  }
}

TEST(Mwcgi, WebServerThatStopsReadingDoesNotKillTheGateway) {
  MwcgiRun run;
  run.argv0 = "/usr/lib/cgi-bin/";
  run.stopReadingOutput = true;
  MwcgiResult result = RunMwcgi(run);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(89, result.exitStatus);
}

}  // namespace
