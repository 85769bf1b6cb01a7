#include "client/form_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "client/request_record.h"
#include "client/user_reference.h"

namespace {

const std::string kBare = "0123456789abcdef01234567";
const std::string kBody = "a=1&_UserReference=abcd" + kBare + "&b=2";
const std::string kStripped = "a=1&_UserReference=" + kBare + "&b=2";

std::string bodyOf(const RequestRecord& request) {
  if (!request.spool.isOpen() && request.body.storage() == nullptr) {
    return "(none)";
  }
  std::string bytes;
  EXPECT_TRUE(request.ReadBody([&bytes](const char* piece, uint32_t count) {
    bytes.append(piece, count);
    return true;
  }));
  return bytes;
}

// The body in memory, or in a spool as a large body would be.
void setBody(RequestRecord* request, const std::string& body, bool spooled) {
  if (!spooled) {
    request->SetBody(body.data(), static_cast<uint32_t>(body.size()));
    return;
  }
  ASSERT_TRUE(request->spool.open(ReadSpoolSettings()));
  ASSERT_TRUE(request->spool.append(body.data(), body.size()));
}

// Every match of the rewrite, left to right and without overlap, written
// out plainly: the oracle for texts of any size.
std::string stripped(const std::string& text, const std::string& name,
                     size_t prefix) {
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (c >= 'A' && c <= 'F');
  };
  std::string out;
  size_t p = 0;
  while (p < text.size()) {
    bool match = text.compare(p, name.size() + 1, name + "=") == 0 &&
                 p + name.size() + 1 + prefix + 24 <= text.size();
    for (size_t i = 0; match && i < prefix + 24; ++i) {
      match = isHex(text[p + name.size() + 1 + i]);
    }
    if (!match) {
      out += text[p++];
      continue;
    }
    out += name + "=" + text.substr(p + name.size() + 1 + prefix, 24);
    p += name.size() + 1 + prefix + 24;
  }
  return out;
}

TEST(FormBody, OnlyTheFormContentTypeIsRewritten) {
  struct Case {
    const char* contentType;
    bool rewritten;
  };
  const Case kCases[] = {
      {"application/x-www-form-urlencoded", true},
      {"APPLICATION/X-WWW-FORM-URLENCODED", true},
      {"   application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=UTF-8", true},
      {"application/x-www-form-urlencodedXYZ", true},
      {"application/x-www-form-urlencode", false},
      {"application/x-www-form", false},
      {"\tapplication/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=xyz", false},
      {"text/plain", false},
      {"", false},
  };
  for (bool spooled : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << c.contentType << (spooled ? ", spooled" : ""));
      RequestRecord request;
      request.fields[RequestRecord::kContentType].SetValue(c.contentType);
      setBody(&request, kBody, spooled);
      rewriteFormBody(&request);
      EXPECT_EQ(bodyOf(request), c.rewritten ? kStripped : kBody);
    }
  }
}

TEST(FormBody, BodiesWithoutAQualifyingReferenceStayByteForByte) {
  const std::string withZero =
      std::string("a=1\0&", 5) + "_UserReference=abcd" + kBare;
  const std::string kBodies[] = {
      "a=1&b=2",
      "_UserReference=" + kBare,
      "_UserReference=abcd" + kBare + "0",
      // Text cut at a zero byte would lose the rest: such a body is not
      // form data and travels as captured.
      withZero,
  };
  for (bool spooled : {false, true}) {
    for (const std::string& body : kBodies) {
      SCOPED_TRACE(testing::Message() << body << (spooled ? ", spooled" : ""));
      RequestRecord request;
      request.fields[RequestRecord::kContentType].SetValue(
          "application/x-www-form-urlencoded");
      setBody(&request, body, spooled);
      rewriteFormBody(&request);
      EXPECT_EQ(bodyOf(request), body);
    }
  }
}

TEST(FormBody, NoBodyStaysWithoutStorage) {
  RequestRecord request;
  request.fields[RequestRecord::kContentType].SetValue(
      "application/x-www-form-urlencoded");
  rewriteFormBody(&request);
  EXPECT_EQ(bodyOf(request), "(none)");
  rewriteFormBody(nullptr);
}

// A spooled body is rewritten piece by piece: references that straddle the
// edge of a piece, at every offset, lose their prefix as they would in one
// text, and a zero byte far behind the first reference still keeps the body
// as it is.
TEST(FormBody, SpooledBodyIsRewrittenAcrossPieceEdges) {
  const size_t kPiece = RequestRecord::kBodyPiece;
  // Each ends its item, so that the first value found has a reference's
  // length.
  const std::string tagged = "_UserReference=abcd" + kBare + "&";
  const std::string addressed =
      "MarbleWick_UserReference=0A0000020050" + kBare + "&";
  std::string body(3 * kPiece + 100, 'x');
  // Each reference starts a little further before a piece edge, so that
  // every cut through "NAME=", the prefix and the digits comes up.
  for (size_t edge = kPiece, back = 1; edge < body.size() - 64;
       edge += kPiece / 8, back += 5) {
    body.replace(edge - back, tagged.size(), tagged);
  }
  struct Case {
    std::string body;
    std::string want;
  };
  std::string withLong = body;
  withLong.replace(kPiece - 20, addressed.size(), addressed);
  std::string withZero = body;
  withZero[withZero.size() - 1] = '\0';
  const Case kCases[] = {
      {body, stripped(body, "_UserReference", 4)},
      // The long name, once it has a value, decides the form: the tagged
      // short references then stay.
      {withLong, stripped(withLong, "MarbleWick_UserReference", 12)},
      {withZero, withZero},
  };
  for (const Case& c : kCases) {
    RequestRecord request;
    request.fields[RequestRecord::kContentType].SetValue(
        "application/x-www-form-urlencoded");
    setBody(&request, c.body, true);
    rewriteFormBody(&request);
    EXPECT_FALSE(request.spool.broken());
    EXPECT_EQ(c.want.size(), request.BodyLength());
    EXPECT_TRUE(bodyOf(request) == c.want) << "the bytes differ";
  }
}

// Texts made of references, their parts and filler, fed in pieces cut at
// random: the rewrite must come out as the oracle says, wherever the cuts.
TEST(FormBody, PrefixStripperAgreesWithTheWholeTextRewrite) {
  const std::string kParts[] = {"_UserReference=",
                                "MarbleWick",
                                "_User",
                                "abcd",
                                kBare,
                                "0A000002",
                                "0050",
                                "&",
                                "x",
                                "=",
                                "g"};
  std::mt19937 random(4242);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < parts; ++i)
      text += kParts[random() % std::size(kParts)];
    const bool longName = random() % 2 == 0;
    const uint32_t length = random() % 2 == 0 ? 28 : 36;
    const std::string want =
        stripped(text, longName ? "MarbleWick_UserReference" : "_UserReference",
                 length - 24);
    PrefixStripper stripper(ReferenceForm{longName, length});
    std::string got;
    size_t from = 0;
    while (from < text.size()) {
      const size_t count = 1 + random() % 9;
      const size_t n = std::min(count, text.size() - from);
      stripper.feed(text.data() + from, n, &got);
      from += n;
    }
    stripper.finish(&got);
    ASSERT_EQ(want, got) << text;
  }
}

}  // namespace
