#include "client/user_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/mwsp_client.h"
#include "client/soc_cgi_mwsp_client.h"

namespace {

// 24 digits of a bare reference, and prefixes of the two forms.
const std::string kBare = "0123456789abcdefABCDEF01";
const std::string kTag = "a1B2";              // tagged, hexadecimal
const std::string kAddress = "7F0000011F90";  // 127.0.0.1 port 8080
const std::string kLong = "MarbleWick_UserReference=";
const std::string kShort = "_UserReference=";

TEST(RewriteUserReference, StripsThePrefixWhereverTheServerWouldSeeIt) {
  const std::string kOtherBare = "ffffffffffffffffffffffff";
  struct Case {
    const char* what;
    std::string text;
    char separator;
    std::string want;
  };
  const Case kCases[] = {
      {"cookie header, tagged", "a=1; " + kLong + kTag + kBare + "; b=2", ';',
       "a=1; " + kLong + kBare + "; b=2"},
      {"cookie header, addressed", kLong + kAddress + kBare, ';',
       kLong + kBare},
      {"query string, tagged", "x=1&" + kShort + kTag + kBare + "&y=2", '&',
       "x=1&" + kShort + kBare + "&y=2"},
      {"query string, addressed", kShort + kAddress + kBare, '&',
       kShort + kBare},
      {"form body", "name=x&" + kShort + kTag + kBare, '&',
       "name=x&" + kShort + kBare},
      {"two occurrences of one form",
       kShort + kTag + kBare + "&again" + kShort + "FFFF" + kOtherBare, '&',
       kShort + kBare + "&again" + kShort + kOtherBare},
      {"upper- and lower-case digits",
       kShort + "ABcd" + "ABCDEFabcdef0123456789aA", '&',
       kShort + "ABCDEFabcdef0123456789aA"},
      {"tag that is not hexadecimal stays whole", kShort + "SRV2" + kBare, '&',
       kShort + "SRV2" + kBare},
      {"bytes above 127 are no digits", kShort + "\xC3\xA9\xFF\xE0" + kBare,
       '&', kShort + "\xC3\xA9\xFF\xE0" + kBare},
      {"bare reference untouched", kShort + kBare, '&', kShort + kBare},
      {"other lengths untouched", kShort + kTag + kBare + "0", '&',
       kShort + kTag + kBare + "0"},
      {"32 characters untouched", kShort + "00000000" + kBare, '&',
       kShort + "00000000" + kBare},
      {"no reference", "a=1&b=2", '&', "a=1&b=2"},
      {"empty text", "", '&', ""},
      {"name inside another cookie's value",
       "data=" + kLong + kTag + kBare + "; z=1", ';',
       "data=" + kLong + kBare + "; z=1"},
      // The first value found chooses the pattern for every occurrence, so
      // a later 36-character value loses only four characters.
      {"length of the first value rules",
       kShort + kTag + kBare + "&" + kShort + kAddress + kBare, '&',
       kShort + kBare + "&" + kShort + "00011F90" + kBare},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The form body is copied for the rewrite only when the check sees a
    // reference: every text that the rewrite changes must pass it.
    if (c.want != c.text) {
      EXPECT_TRUE(hasUserReference(c.text.data(), c.text.size(), c.separator));
    }
    MwText text(c.text.c_str());
    rewriteUserReference(text, c.separator);
    EXPECT_EQ(std::string(text.cStr(), text.length()), c.want);
  }
  EXPECT_FALSE(hasUserReference("a=1&b=2", 7, '&'));
  EXPECT_FALSE(hasUserReference(nullptr, 0, '&'));
}

TEST(RewriteUserReference, PrefersTheLongNameWhenItHasAValue) {
  // By the short name the first value would be Other's 28 characters; the
  // long name's 36-character value decides instead, and only the long
  // pattern is applied.
  const std::string text =
      "Other" + kShort + kTag + kBare + "; " + kLong + kAddress + kBare;
  MwText cookie(text.c_str());
  rewriteUserReference(cookie, ';');
  EXPECT_STREQ(
      cookie.cStr(),
      ("Other" + kShort + kTag + kBare + "; " + kLong + kBare).c_str());

  // With an empty long value the short name is looked up; it finds the
  // long name's empty value first, so nothing changes.
  const std::string emptyLong = kLong + "; x" + kShort + kTag + kBare;
  MwText other(emptyLong.c_str());
  rewriteUserReference(other, ';');
  EXPECT_STREQ(other.cStr(), emptyLong.c_str());
}

class UserReference : public ::testing::Test {
 protected:
  bool read() { return client_.readUserReference(&request_); }
  void setCookie(const std::string& value) {
    request_.cookies[RequestRecord::kCookieIncoming].SetValue(value.c_str());
  }
  void setQuery(const std::string& value) {
    request_.fields[RequestRecord::kQueryString].SetValue(value.c_str());
  }

  SocCGIMwspClient client_;
  RequestRecord request_;
};

TEST_F(UserReference, IsLookedUpInCookieThenQueryThenBody) {
  const std::string fromCookie = kTag + kBare;
  const std::string fromQuery = kAddress + kBare;
  const std::string fromBody = "beef" + kBare;

  const std::string body = "a=b&" + kShort + fromBody;
  request_.SetBody(body.data(), static_cast<uint32_t>(body.size()));
  // Any content type: the body is searched whatever it holds.
  request_.fields[RequestRecord::kContentType].SetValue("multipart/form-data");
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), fromBody);

  setQuery("q=1&" + kShort + fromQuery);
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), fromQuery);

  setCookie("c=1; " + kLong + fromCookie);
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), fromCookie);
}

// A spooled body is searched where it lies, piece by piece: a reference cut
// by the edge of a piece is found whole, and one of the wrong length is no
// reference.
TEST_F(UserReference, IsFoundInASpooledBodyAcrossPieceEdges) {
  const std::string reference = "beef" + kBare;
  struct Case {
    size_t at;  // where "_UserReference=" begins
    std::string after;
    bool found;
  };
  const size_t kEdge = RequestRecord::kBodyPiece;
  const Case kCases[] = {
      {kEdge - 5, "&z=1", true},   // the name is cut
      {kEdge - 17, "&z=1", true},  // the value is cut
      {kEdge - 1, "\r\n", true},
      {3 * kEdge - 10, "", true},  // runs to the end of the body
      {kEdge - 17, "0&z=1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.at);
    std::string body(c.at, 'x');
    body += kShort + reference + c.after + std::string(100, 'y');
    if (c.after.empty()) body.resize(c.at + kShort.size() + reference.size());
    RequestRecord request;
    ASSERT_TRUE(request.spool.open(ReadSpoolSettings()));
    ASSERT_TRUE(request.spool.append(body.data(), body.size()));
    SocCGIMwspClient client;
    EXPECT_EQ(c.found, client.readUserReference(&request));
    EXPECT_EQ(client.userReference(), c.found ? reference : "");
  }
}

// The body is searched once: what a search found (as the capture leaves
// it) is taken without reading the body again, and a new body is searched
// anew.
TEST_F(UserReference, BodyIsSearchedOnceUntilItChanges) {
  const std::string first = "beef" + kBare;
  const std::string second = "cafe" + kBare;
  std::string body = "a=b&" + kShort + first;
  request_.SetBody(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), first);
  EXPECT_TRUE(request_.bodyReference.searched);

  // The outcome stands for the body: a search already made is not redone.
  std::memcpy(request_.bodyReference.value, second.data(), second.size());
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), second);

  body = "a=b&" + kShort + "dead" + kBare;
  request_.SetBody(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_FALSE(request_.bodyReference.searched);
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), "dead" + kBare);
}

TEST_F(UserReference, WrongLengthsAreSkippedAndFailureKeepsTheOldValue) {
  setCookie(kLong + kBare);                // 24: no prefix
  setQuery(kShort + kTag + kBare + "00");  // 30
  ASSERT_FALSE(read());
  EXPECT_STREQ(client_.userReference(), "");

  setQuery(kShort + kAddress + kBare);
  ASSERT_TRUE(read());
  setQuery("");
  EXPECT_FALSE(read());
  EXPECT_EQ(client_.userReference(), kAddress + kBare);

  // A shorter reference replaces a longer one whole.
  setCookie(kLong + kTag + kBare);
  ASSERT_TRUE(read());
  EXPECT_EQ(client_.userReference(), kTag + kBare);
}

TEST_F(UserReference, ShortNameInTheCookieIsNotLookedUp) {
  setCookie("Other" + kShort + kTag + kBare);
  EXPECT_FALSE(read());
}

TEST_F(UserReference, DecodesTagOrAddressAndPort) {
  struct Case {
    std::string reference;
    bool ok;
    const char* tag;
    const char* address;
    const char* port;
  };
  const Case kCases[] = {
      {kTag + kBare, true, "a1B2", "keep", "keep"},
      {"SRV2" + kBare, true, "SRV2", "keep", "keep"},
      {kAddress + kBare, true, "keep", "127.0.0.1", "8080"},
      {"0A0000020050" + kBare, true, "keep", "10.0.0.2", "80"},
      {"ffFE01000000" + kBare, true, "keep", "255.254.1.0", "0"},
      // A pair that is not hexadecimal reads its leading digits, or 0.
      {"0G1zG10A005x" + kBare, true, "keep", "0.1.0.10", "5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reference);
    setQuery(kShort + c.reference);
    ASSERT_TRUE(read());
    MwText tag("keep");
    MwText address("keep");
    MwText port("keep");
    EXPECT_EQ(client_.decodeUserReference(&tag, &address, &port), c.ok);
    EXPECT_STREQ(tag.cStr(), c.tag);
    EXPECT_STREQ(address.cStr(), c.address);
    EXPECT_STREQ(port.cStr(), c.port);
  }
}

TEST_F(UserReference, NothingStoredDecodesNothing) {
  MwText tag("keep");
  MwText address("keep");
  MwText port("keep");
  EXPECT_FALSE(client_.decodeUserReference(&tag, &address, &port));
  EXPECT_STREQ(tag.cStr(), "keep");
  EXPECT_STREQ(address.cStr(), "keep");
  EXPECT_STREQ(port.cStr(), "keep");
}

}  // namespace
