/*
 * Tests how ErrorState resets, the rule that a detail survives only for its own code, every
 * message text, detail formatting and its 1024-character cut, and how GetErrorPage chooses between
 * a page file and the built-in page. Page() rebuilds the built-in page by hand, separately from
 * kErrorPageTemplate, so any change to the template fails these tests. The GetErrorPage cases
 * point the global clientStanza at a stack Stanza and set the global errorState directly. The
 * fixture saves and restores both, and each loop iteration builds its own page file, stanza and
 * client.
 */
#include "gateway/error_state.h"

#include <cstdio>
#include <string>

#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "gateway/client_definition.h"
#include "gateway/front_end.h"
#include "gtest/gtest.h"
#include "testing/allocation_probe.h"
#include "testing/temp_dir.h"

namespace {

// Concatenates the expected page in the same order as the template: code, then message, then
// detail.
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
  // Every field is set to something non-empty before Reset, so each check below proves that Reset
  // emptied it.
  state.SetError(602, "gone");
  state.spare.assign("x");
  state.BuildErrorPage(602);
  state.Reset();
  EXPECT_EQ(600, state.code);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(0u, state.spare.length());
  EXPECT_EQ(0u, state.page.length());
}

// A detail shows only on the page of the code that is current.
TEST(ErrorState, PageCarriesTheDetailOfItsOwnCodeOnly) {
  struct Case {
    int code;
    const char* setDetail;    // given with SetError
    const char* laterDetail;  // given with SetErrorDetail, when not null
    int pageCode;
    const char* message;
    const char* detail;
  };
  // Case 1: SetErrorDetail keeps code 601, so the 601 page shows the detail. Case 2: the page for
  // 603 differs from code 200, so "left over" is dropped and the code becomes 603.
  const Case kCases[] = {
      {601, nullptr, "No client name defined", 601,
       "Unable to initialize the client's environment.",
       "No client name defined"},
      {200, "left over", nullptr, 603,
       "Unable to prepare an application server request.", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pageCode);
    ErrorState state;
    state.SetError(c.code, c.setDetail);
    if (c.laterDetail != nullptr) state.SetErrorDetail("%s", c.laterDetail);
    EXPECT_EQ(Page(c.pageCode, c.message, c.detail),
              state.BuildErrorPage(c.pageCode));
    // BuildErrorPage changes the record as well as returning text, so the code and detail are
    // checked afterwards.
    EXPECT_EQ(c.pageCode, state.code);
    EXPECT_STREQ(c.detail, state.detail.cStr());
  }
}

// The messages are typed out again on purpose: users and their scripts know
// these texts, misspellings included, so a change to one must fail here.
TEST(ErrorState, EveryCodeHasItsMessage) {
  struct Case {
    int code;
    const char* message;
  };
  // Code 601 is covered by the previous test. Codes 600, 999, 200 and 0 take the unknown-code
  // fallback.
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
    // A fresh state starts at code 600 with an empty detail, so every page here shows an empty
    // detail.
    EXPECT_EQ(Page(c.code, c.message, ""), state.BuildErrorPage(c.code));
  }
}

TEST(ErrorState, SetErrorDetailFormatsAndKeepsCode) {
  ErrorState state;
  state.SetError(602, nullptr);
  state.SetErrorDetail("client %s on %s", "shop", "127.0.0.1,18155");
  EXPECT_STREQ("client shop on 127.0.0.1,18155", state.detail.cStr());
  // An empty format empties the detail and leaves code 602 in place.
  const char* emptyFormat = "";
  state.SetErrorDetail(emptyFormat);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(602, state.code);
  // The detail is made non-empty first, so the null case proves that it clears the detail rather
  // than finding it already empty.
  state.SetErrorDetail("x");
  state.SetErrorDetail(nullptr);
  EXPECT_EQ(0u, state.detail.length());
  EXPECT_EQ(602, state.code);
}

TEST(ErrorState, LongDetailIsCutWithThePage) {
  ErrorState state;
  state.SetError(602, nullptr);
  // The 2000 'd' bytes are cut to 1024.
  state.SetErrorDetail("%s", std::string(2000, 'd').c_str());
  EXPECT_EQ(1024u, state.detail.length());
  std::string page = state.BuildErrorPage(602);
  // The template plus a 1024-character detail would exceed 1024 characters, yet the page is
  // exactly 1024 characters and still begins with the template, so the page is cut at the same
  // length.
  EXPECT_EQ(1024u, page.size());
  EXPECT_EQ(0u, page.find("<html>"));
}

// GetErrorPage with a client, a hand-built client stanza and a page file in
// a per-test directory.
class GetErrorPageTest : public ::testing::Test {
 protected:
  // SetUp saves the global stanza pointer because each case points it at a Stanza that lives only
  // for one iteration.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    savedStanza_ = clientStanza;
    errorState.Reset();
  }
  void TearDown() override {
    // Restoring the saved pointer stops later tests from seeing a stanza that has gone out of
    // scope.
    clientStanza = savedStanza_;
    errorState.Reset();
  }

  TempDir dir_;
  // This is initialised after dir_ because it is declared after it.
  const std::string pagePath_ = dir_.file("error.html");
  Stanza* savedStanza_ = nullptr;
};

// The printf markers and the CRLF are compared byte for byte, which proves that the file is
// returned unformatted and unchanged.
const char kPageFile[] = "<html><body>Sorry: %d %s %s</body></html>\r\n";

TEST_F(GetErrorPageTest, PageFileOrBuiltInPage) {
  enum ErrorHtml { kPagePath, kMissingPath, kEmpty };
  struct Case {
    const char* what;
    const char* pageFile = nullptr;  // written when not null
    size_t largePageFile = 0;        // or this many 'p' bytes when not 0
    ErrorHtml errorHtml = kPagePath;
    const char* reportClientError = nullptr;  // set when not null
    int errorCode = 0;                        // SetError before, when not 0
    const char* errorDetail = nullptr;
    bool withClient = true;
    bool withDefinition = true;
    size_t refuseFrom = 0;  // blocks this large cannot be had, when not 0
    int code;
    bool fromPageFile = false;  // else the built-in page of wantCode
    int wantCode;
    const char* wantDetail = "";
  };
  // The page-file cases expect code 600: when the file is used, errorState is never touched, so
  // the code stays at the value Reset gave it.
  const Case kCases[] = {
      {.what = "the page file is used unchanged",
       .pageFile = kPageFile,
       .code = 602,
       .fromPageFile = true,
       .wantCode = 600},
      {.what = "a large page file is read whole",
       .largePageFile = 100000,
       .code = 602,
       .fromPageFile = true,
       .wantCode = 600},
      // A page file that the scratch buffer cannot grow to hold is not read
      // into the smaller buffer it still has.
      {.what = "a page file too large to hold gives 609",
       .largePageFile = 100000,
       .refuseFrom = 50000,
       .code = 602,
       .wantCode = 609},
      {.what = "REPORTCLIENTERROR forces the built-in page",
       .pageFile = kPageFile,
       .reportClientError = "yes",
       .errorCode = 602,
       .errorDetail = "detail of 602",
       .code = 602,
       .wantCode = 602,
       .wantDetail = "detail of 602"},
      {.what = "other REPORTCLIENTERROR values keep the page file",
       .pageFile = kPageFile,
       .reportClientError = "no",
       .code = 605,
       .fromPageFile = true,
       .wantCode = 600},
      {.what = "a missing page file gives 609",
       .errorHtml = kMissingPath,
       .errorCode = 602,
       .errorDetail = "detail of 602",
       .code = 602,
       .wantCode = 609},
      {.what = "without a client: the built-in page",
       .pageFile = kPageFile,
       .withClient = false,
       .code = 605,
       .wantCode = 605},
      // Start-up failures never consult the definition.
      {.what = "601: the built-in page",
       .pageFile = kPageFile,
       .errorCode = 601,
       .errorDetail = "why",
       .code = 601,
       .wantCode = 601,
       .wantDetail = "why"},
      {.what = "without a definition: the built-in page",
       .pageFile = kPageFile,
       .withDefinition = false,
       .code = 602,
       .wantCode = 602},
      {.what = "an empty ERROR_HTML gives the built-in page",
       .errorHtml = kEmpty,
       .code = 610,
       .wantCode = 610},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from code 600 and an empty detail, whatever the previous case left behind.
    errorState.Reset();
    // This removes the previous case's file, so the kMissingPath and kEmpty cases find no page
    // file.
    std::remove(pagePath_.c_str());
    std::string pageFile;
    if (c.pageFile != nullptr) pageFile = c.pageFile;
    // A large file replaces any pageFile text with that many 'p' bytes.
    if (c.largePageFile > 0) pageFile.assign(c.largePageFile, 'p');
    if (!pageFile.empty()) {
      ASSERT_TRUE(writeTestFile(pagePath_, pageFile));
    }

    Stanza stanza("shop");
    switch (c.errorHtml) {
      case kPagePath:
        stanza.Add("ERROR_HTML", pagePath_.c_str());
        break;
      case kMissingPath:
        stanza.Add("ERROR_HTML", dir_.file("missing.html").c_str());
        break;
      case kEmpty:
        stanza.Add("ERROR_HTML", "");
        break;
    }
    if (c.reportClientError != nullptr) {
      stanza.Add("REPORTCLIENTERROR", c.reportClientError);
    }
    // The stanza is valid only until this iteration ends; TearDown restores the saved pointer.
    clientStanza = c.withDefinition ? &stanza : nullptr;
    if (c.errorCode != 0) errorState.SetError(c.errorCode, c.errorDetail);
    SocCGIMwspClient client;
    AllocationProbe probe;
    if (c.refuseFrom > 0) probe.refuseFrom(c.refuseFrom);

    const char* page = GetErrorPage(c.withClient ? &client : nullptr, c.code);
    ASSERT_NE(nullptr, page);
    if (c.fromPageFile) {
      EXPECT_EQ(pageFile, page);
    } else {
      // The message comes from ErrorMessage; the texts themselves are checked in
      // EveryCodeHasItsMessage.
      EXPECT_EQ(Page(c.wantCode, ErrorMessage(c.wantCode), c.wantDetail), page);
    }
    // The resulting code is checked as well as the page: 609 when the file fails, 600 when the
    // file is used.
    EXPECT_EQ(c.wantCode, errorState.code);
  }
}

}  // namespace
