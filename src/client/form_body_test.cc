#include <gtest/gtest.h>

#include <string>

#include "client/mwsp_client.h"

namespace {

const std::string kBare = "0123456789abcdef01234567";
const std::string kBody = "a=1&_UserReference=abcd" + kBare + "&b=2";
const std::string kStripped = "a=1&_UserReference=" + kBare + "&b=2";

std::string bodyOf(const RequestRecord& request) {
  if (request.body.storage() == nullptr) return "(none)";
  return std::string(request.body.storage(), request.body.storedLength());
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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.contentType);
    RequestRecord request;
    request.fields[RequestRecord::kContentType].SetValue(c.contentType);
    request.SetBody(kBody.data(), static_cast<uint32_t>(kBody.size()));
    rewriteFormBody(&request);
    EXPECT_EQ(bodyOf(request), c.rewritten ? kStripped : kBody);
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
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(body);
    RequestRecord request;
    request.fields[RequestRecord::kContentType].SetValue(
        "application/x-www-form-urlencoded");
    request.SetBody(body.data(), static_cast<uint32_t>(body.size()));
    rewriteFormBody(&request);
    EXPECT_EQ(bodyOf(request), body);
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

}  // namespace
