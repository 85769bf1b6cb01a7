#include "gateway/error_state.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "gateway/client_definition.h"
#include "gateway/front_end.h"
#include "gateway/test_allocation_limit.h"
#include "gtest/gtest.h"

namespace {

std::string Page(int code, const std::string& message,
                 const std::string& detail) {
  return "<html><head><title>Client Error</title></head><body><h3>"
         "Client/Plug-in Error</h3>Error Code: " +
         std::to_string(code) + "<br /><p>" + message + "</p><p>" + detail +
         "</p></body></html>";
}

TEST(ErrorState, StartsAtSixHundredWithEmptyTexts) {
  ErrorState state;
  EXPECT_EQ(600, state.code);
  EXPECT_EQ(0u, state.detail.length());
  state.SetError(602, "gone");
  state.spare.assign("x");
  state.BuildErrorPage(602);
  state.Reset();
  EXPECT_EQ(600, state.code);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(0u, state.spare.length());
  EXPECT_EQ(0u, state.page.length());
}

TEST(ErrorState, PageOfCurrentCodeCarriesDetail) {
  ErrorState state;
  state.SetError(601, nullptr);
  state.SetErrorDetail("No client name defined");
  EXPECT_EQ(Page(601, "Unable to initialize the client's environment.",
                 "No client name defined"),
            state.BuildErrorPage(601));
  EXPECT_EQ(601, state.code);
}

TEST(ErrorState, PageOfAnotherCodeHasEmptyDetail) {
  ErrorState state;
  state.SetError(200, "left over");
  EXPECT_EQ(Page(603, "Unable to prepare an application server request.", ""),
            state.BuildErrorPage(603));
  EXPECT_EQ(603, state.code);
  EXPECT_EQ(0u, state.detail.length());
}

TEST(ErrorState, EveryCodeHasItsMessage) {
  struct Case {
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {602,
       "Unable to connect to the application server.  Check the application "
       "server process is running."},
      {604,
       "Unable to send a request to the application server.  Check the "
       "application server process is running."},
      {605,
       "The client encountered problems in communicating with the "
       "application server. Please check events.log for further "
       "information."},
      {606, "The HTTP header received from the application server is invalid."},
      {607, "Reserved"},
      {608, "An internal client error has occured."},
      {609,
       "The client error HTML file (ERROR_HTML) can not be found or is not "
       "accessible."},
      {610, "Unable to allocate application server's client."},
      {611, "Unhandled exception caught in the client."},
      {612, "Unable to destroy request."},
      {613, "Unable to destroy connectiion"},
      {600, "The specified error code is unknown or invalid."},
      {999, "The specified error code is unknown or invalid."},
      {200, "The specified error code is unknown or invalid."},
      {0, "The specified error code is unknown or invalid."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    ErrorState state;
    EXPECT_EQ(Page(c.code, c.message, ""), state.BuildErrorPage(c.code));
  }
}

TEST(ErrorState, SetErrorDetailFormatsAndKeepsCode) {
  ErrorState state;
  state.SetError(602, nullptr);
  state.SetErrorDetail("client %s on %s", "shop", "127.0.0.1,18155");
  EXPECT_STREQ("client shop on 127.0.0.1,18155", state.detail.cStr());
  const char* emptyFormat = "";
  state.SetErrorDetail(emptyFormat);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(602, state.code);
  state.SetErrorDetail("x");
  state.SetErrorDetail(nullptr);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(602, state.code);
}

TEST(ErrorState, LongDetailIsCutWithThePage) {
  ErrorState state;
  state.SetError(602, nullptr);
  state.SetErrorDetail("%s", std::string(2000, 'd').c_str());
  EXPECT_EQ(1024u, state.detail.length());
  std::string page = state.BuildErrorPage(602);
  EXPECT_EQ(1024u, page.size());
  EXPECT_EQ(0u, page.find("<html>"));
}

// GetErrorPage with a client, a hand-built client stanza and a page file in
// a per-test directory.
class GetErrorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mwcgi_page_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    pagePath_ = dir_ + "/error.html";
    savedStanza_ = clientStanza;
    clientStanza = &stanza_;
    errorState.Reset();
  }
  void TearDown() override {
    clientStanza = savedStanza_;
    unlink(pagePath_.c_str());
    rmdir(dir_.c_str());
    errorState.Reset();
  }
  void WritePageFile(const std::string& bytes) {
    FILE* file = std::fopen(pagePath_.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
  }

  std::string dir_;
  std::string pagePath_;
  Stanza stanza_{"shop"};
  Stanza* savedStanza_ = nullptr;
  SocCGIMwspClient client_;
};

const char kPageFile[] = "<html><body>Sorry: %d %s %s</body></html>\r\n";

TEST_F(GetErrorPageTest, PageFileIsUsedUnchanged) {
  WritePageFile(kPageFile);
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  EXPECT_STREQ(kPageFile, GetErrorPage(&client_, 602));
}

TEST_F(GetErrorPageTest, LargePageFileIsReadWhole) {
  std::string big(100000, 'p');
  WritePageFile(big);
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  EXPECT_EQ(big, GetErrorPage(&client_, 602));
}

// A page file that the scratch buffer cannot grow to hold is not read into
// the smaller buffer it still has.
TEST_F(GetErrorPageTest, PageFileTooLargeToHoldGives609) {
  WritePageFile(std::string(100000, 'p'));
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  AllocationLimit limit(50000);
  EXPECT_EQ(Page(609, ErrorMessage(609), ""), GetErrorPage(&client_, 602));
}

TEST_F(GetErrorPageTest, ReportClientErrorForcesBuiltInPage) {
  WritePageFile(kPageFile);
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  stanza_.Add("REPORTCLIENTERROR", "yes");
  errorState.SetError(602, "detail of 602");
  EXPECT_EQ(Page(602, ErrorMessage(602), "detail of 602"),
            GetErrorPage(&client_, 602));
}

TEST_F(GetErrorPageTest, ReportClientErrorOtherValuesKeepPageFile) {
  WritePageFile(kPageFile);
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  stanza_.Add("REPORTCLIENTERROR", "no");
  EXPECT_STREQ(kPageFile, GetErrorPage(&client_, 605));
}

TEST_F(GetErrorPageTest, MissingPageFileGives609) {
  stanza_.Add("ERROR_HTML", (dir_ + "/missing.html").c_str());
  errorState.SetError(602, "detail of 602");
  EXPECT_EQ(Page(609, ErrorMessage(609), ""), GetErrorPage(&client_, 602));
  EXPECT_EQ(609, errorState.code);
}

TEST_F(GetErrorPageTest, BuiltInPageWithoutClientOrDefinition) {
  WritePageFile(kPageFile);
  stanza_.Add("ERROR_HTML", pagePath_.c_str());
  EXPECT_EQ(Page(605, ErrorMessage(605), ""), GetErrorPage(nullptr, 605));
  // Start-up failures never consult the definition.
  errorState.SetError(601, "why");
  EXPECT_EQ(Page(601, ErrorMessage(601), "why"), GetErrorPage(&client_, 601));
  clientStanza = nullptr;
  EXPECT_EQ(Page(602, ErrorMessage(602), ""), GetErrorPage(&client_, 602));
}

TEST_F(GetErrorPageTest, EmptyErrorHtmlGivesBuiltInPage) {
  stanza_.Add("ERROR_HTML", "");
  EXPECT_EQ(Page(610, ErrorMessage(610), ""), GetErrorPage(&client_, 610));
}

}  // namespace
