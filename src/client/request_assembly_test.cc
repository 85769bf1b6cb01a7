/*
 * Checks MwspClient::sendRequest by comparing the bytes it writes with a message that
 * requestMessage builds from the field names and values in wire order. CaptureClient replaces the
 * transport so that every write lands in a string, and the RequestAssembly fixture gives each test
 * a temporary directory and one request record. Each test must run select (or selectServer) on its
 * client before sendRequest. The cases cover stripping reference prefixes from the query, form
 * body and cookie; bodies that are empty, multipart, spooled or broken; the low bits of the
 * document time; failing writes; and a full exchange over loopback with FakeAppServer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/mwsp_client.h"
#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "testing/fake_app_server.h"
#include "testing/temp_dir.h"

namespace {

// The fields of a request message, in the order they travel: typed out
// apart from wire/mwsp_protocol.h on purpose, as the bytes the tests check.
const char* const kNames[25] = {
    "QUERY_STRING",   "PATH_INFO",    "PATH_TRANSLATED", "REQUEST_METHOD",
    "REMOTE_HOST",    "REMOTE_IDENT", "REMOTE_USER",     "REMOTE_PASSWD",
    "REMOTE_NAME",    "REMOTE_PORT",  "SERVER_NAME",     "SERVER_PORT",
    "SCRIPT_NAME",    "HTTP_REFERER", "HTTP_USER_AGENT", "CONTENT_TYPE",
    "CONTENT_LENGTH", "PLUGIN",       "REMOTE_ADDR",     "HTTP_COOKIE",
    "COMMANDLINE",    "HTTP_FROM",    "HTTP_ACCEPT",     "SOAPACTION",
    "FULLHEADER"};

// 24 characters. The tests put "abcd" in front of it to make a prefixed reference and expect only
// kBare to remain after the rewrite.
const std::string kBare = "0123456789abcdef01234567";

// The gateway's client with a transport that keeps what is written;
// connecting always succeeds.
class CaptureClient : public SocCGIMwspClient {
 public:
  // Records the host and port and opens no socket, so selection succeeds for any listed address.
  // serverAddress reports what is stored here.
  bool connectServer(const char* host, const char* portText) override {
    storeConnectedServer(host, portText);
    return true;
  }
  // Every byte that reaches the transport, in order. The tests compare it whole against
  // requestMessage.
  std::string written;
  // When set, each raw write returns -1, so the first flush to the transport fails.
  bool failWrites = false;

 protected:
  // Nothing is ever read back: these clients only send.
  int rawRead(char*, uint32_t) override { return 0; }
  int rawWrite(const char* bytes, uint32_t count) override {
    if (failWrites) return -1;
    written.append(bytes, count);
    return static_cast<int>(count);
  }
};

// The request message for a document time, a body and 25 values.
std::string requestMessage(uint32_t documentTime, const std::string& body,
                           const std::vector<std::string>& values) {
  // The header is "MWSP" and two 32-bit words, 12 bytes in all, so the document time sits at bytes
  // 12 to 15. The body then follows as a single item.
  std::string message =
      "MWSP" + be32(0xFFFDFFFDu) + be32(1) + be32(documentTime) + item(body);
  // Each name and its value go as separate items, so values must hold all 25 entries in kNames
  // order.
  for (int i = 0; i < 25; ++i) message += item(kNames[i]) + item(values[i]);
  return message + "END!";
}

// Goes through cStr, so the result stops at the first NUL byte.
std::string valueOf(RequestRecord& request, int i) {
  return request.fields[i].Value().cStr();
}

class RequestAssembly : public ::testing::Test {
 protected:
  // Connects the client through a stanza listing servers.
  bool select(MwspClient* client, const char* servers) {
    Stanza stanza("shop");
    stanza.Add("MARBLEWICK_SERVER", servers);
    // The client name "shop" shows up in the expected cookie text as MarbleWickClient=shop.
    return client->selectServer(&request_, &stanza, MwText("shop"), true);
  }
  void set(int field, const std::string& value) {
    request_.fields[field].SetValue(value.c_str());
  }
  void setBody(const std::string& body) {
    // SetBody takes a 32-bit count, so the size is narrowed here.
    request_.SetBody(body.data(), static_cast<uint32_t>(body.size()));
  }

  TempDir dir_;
  RequestRecord request_;
};

TEST_F(RequestAssembly, FormPostTravelsWithPrefixesStripped) {
  ASSERT_FALSE(dir_.path().empty());
  const std::string document = dir_.file("page.html");
  ASSERT_TRUE(writeTestFile(document, "<html/>"));
  // 1234567890 fits in 32 bits, so the expected document time is exactly this value.
  ASSERT_TRUE(setModificationTime(document, 1234567890));

  // The values follow kNames order. Index 0 holds a prefixed reference, index 2 names the
  // document, and index 19 is overwritten by the rebuilt cookie text.
  std::vector<std::string> values = {"a=1&_UserReference=abcd" + kBare + "&b=2",
                                     "/info",
                                     document,
                                     "POST",
                                     "client.example",
                                     "ident",
                                     "user",
                                     "",
                                     "name",
                                     "50123",
                                     "www.example",
                                     "443",
                                     "/cgi/shop",
                                     "http://www.example/form",
                                     "Agent/1.0",
                                     "application/x-www-form-urlencoded",
                                     "37",
                                     "plugin",
                                     "192.0.2.7",
                                     "ignored: replaced by the cookie text",
                                     "/cgi/shop",
                                     "from@example",
                                     "text/html",
                                     "urn:action",
                                     ""};
  for (int i = 0; i < 25; ++i) set(i, values[i]);
  // The reference carries a 12-character prefix before kBare. That prefix reappears untouched as
  // kCookiePrepend and as the marblewick_cgiIP value.
  const std::string browser =
      "MarbleWick_UserReference=0A0000020050" + kBare + "; lang=en";
  request_.cookies[RequestRecord::kCookieIncoming].SetValue(browser.c_str());
  setBody("x=_UserReference=abcd" + kBare);

  CaptureClient client;
  // The addressed reference picks 10.0.0.2,80 out of two servers.
  ASSERT_TRUE(select(&client, "10.0.0.9,80:10.0.0.2,80"));
  EXPECT_STREQ(client.serverAddress(), "10.0.0.2");
  ASSERT_TRUE(client.sendRequest(&request_));

  std::vector<std::string> sent = values;
  // The expected edits: the query loses "abcd", and the cookie field is rebuilt from the incoming
  // cookie with its prefix dropped, followed by the client name and the prefix.
  sent[0] = "a=1&_UserReference=" + kBare + "&b=2";
  sent[19] = "MarbleWick_UserReference=" + kBare +
             "; lang=en; MarbleWickClient=shop; marblewick_cgiIP=0A0000020050";
  const std::string sentBody = "x=_UserReference=" + kBare;
  EXPECT_EQ(client.written, requestMessage(1234567890u, sentBody, sent));

  // What was edited on the way stays edited in the record.
  EXPECT_EQ(valueOf(request_, RequestRecord::kQueryString), sent[0]);
  EXPECT_EQ(valueOf(request_, RequestRecord::kHttpCookie), sent[19]);
  // A body held in memory is rewritten in the record itself, not in a copy.
  EXPECT_EQ(std::string(request_.body.storage(), request_.body.storedLength()),
            sentBody);
  EXPECT_STREQ(request_.cookies[RequestRecord::kCookiePrepend].Value().cStr(),
               "0A0000020050");
  // The incoming browser cookie stays as it was; only the outgoing field changes.
  EXPECT_STREQ(request_.cookies[RequestRecord::kCookieIncoming].Value().cStr(),
               browser.c_str());
}

// With no cookies at all, the cookie field still carries the client name. An empty body goes out
// as an empty item and leaves no storage behind.
TEST_F(RequestAssembly, GetWithoutBodyOrCookiesStillNamesTheClient) {
  std::vector<std::string> values(25);
  values[0] = "q=1";
  values[3] = "GET";
  values[16] = "0";
  for (int i = 0; i < 25; ++i) set(i, values[i]);

  CaptureClient client;
  ASSERT_TRUE(select(&client, "10.0.0.2,80"));
  ASSERT_TRUE(client.sendRequest(&request_));
  values[19] = "MarbleWickClient=shop";
  EXPECT_EQ(client.written, requestMessage(0, "", values));
  EXPECT_EQ(request_.body.storage(), nullptr);
  EXPECT_STREQ(request_.cookies[RequestRecord::kCookiePrepend].Value().cStr(),
               "");
}

TEST_F(RequestAssembly, MultipartBodyTravelsByteForByte) {
  // Built with an explicit length of 7 so that the NUL and 0xff bytes stay in. Because the type is
  // multipart, the expected message carries the body unchanged, prefix and all.
  const std::string body =
      std::string("--b\r\n\0\xff", 7) + "_UserReference=abcd" + kBare;
  set(RequestRecord::kContentType, "multipart/form-data; boundary=b");
  set(RequestRecord::kPathTranslated, dir_.file("missing.html"));
  setBody(body);
  CaptureClient client;
  ASSERT_TRUE(select(&client, "10.0.0.2,80"));
  ASSERT_TRUE(client.sendRequest(&request_));
  std::vector<std::string> values(25);
  values[2] = dir_.file("missing.html");
  values[15] = "multipart/form-data; boundary=b";
  values[19] = "MarbleWickClient=shop";
  // A missing document gives the time 0.
  EXPECT_EQ(client.written, requestMessage(0, body, values));
}

// A spooled body leaves in pieces, byte for byte as the same body held in
// memory; a form body in a spool loses its prefixes as one in memory does.
TEST_F(RequestAssembly, SpooledBodyTravelsAsTheSameBodyInMemory) {
  // A little over 3 MiB with a varying pattern, so pieces sent out of order or twice would change
  // the message.
  std::string binary((3u << 20) + 11, '\0');
  for (size_t i = 0; i < binary.size(); ++i) {
    binary[i] = static_cast<char>(i * 7 + i / 1000);
  }
  // The 45-character reference starts 9 bytes before kBodyPiece and ends 36 bytes after it. The
  // spooled rewrite therefore has to strip a prefix that spans two pieces.
  std::string form(RequestRecord::kBodyPiece + 50, 'f');
  form.replace(RequestRecord::kBodyPiece - 9, 45,
               "&_UserReference=abcd" + kBare + "&");
  struct Case {
    const char* contentType;
    const std::string* body;
  };
  const Case kCases[] = {{"application/octet-stream", &binary},
                         {"application/x-www-form-urlencoded", &form}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.contentType);
    // Indexed by the bool: slot 0 holds the message sent from memory, slot 1 the spooled one.
    std::string sent[2];
    for (bool spooled : {false, true}) {
      RequestRecord request;
      request.fields[RequestRecord::kContentType].SetValue(c.contentType);
      if (spooled) {
        ASSERT_TRUE(request.spool.open(ReadSpoolSettings()));
        ASSERT_TRUE(request.spool.append(c.body->data(), c.body->size()));
      } else {
        request.SetBody(c.body->data(), static_cast<uint32_t>(c.body->size()));
      }
      CaptureClient client;
      Stanza stanza("shop");
      stanza.Add("MARBLEWICK_SERVER", "10.0.0.2,80");
      ASSERT_TRUE(client.selectServer(&request, &stanza, MwText("shop"), true));
      ASSERT_TRUE(client.sendRequest(&request));
      sent[spooled] = client.written;
    }
    // EXPECT_TRUE keeps a mismatch from printing two multi-megabyte messages.
    EXPECT_TRUE(sent[0] == sent[1]) << "the messages differ";
    // The message must be longer than the body, which shows the body itself was written.
    EXPECT_GT(sent[0].size(), c.body->size());
  }
}

// writeBody returns false for a broken spool before it writes any count, so the whole send fails.
TEST_F(RequestAssembly, BrokenSpoolFailsTheSend) {
  ASSERT_TRUE(request_.spool.open(ReadSpoolSettings()));
  ASSERT_TRUE(request_.spool.append("abc", 3));
  request_.spool.markBroken();
  CaptureClient client;
  ASSERT_TRUE(select(&client, "10.0.0.2,80"));
  EXPECT_FALSE(client.sendRequest(&request_));
}

TEST_F(RequestAssembly, DocumentTimeKeepsTheLow32Bits) {
  ASSERT_FALSE(dir_.path().empty());
  const std::string document = dir_.file("future.html");
  ASSERT_TRUE(writeTestFile(document, "x"));
  // 2^32 + 5: its low 32 bits are 5, and that is what bytes 12 to 15 must hold.
  const int64_t later = (int64_t{1} << 32) + 5;
  // Some file systems cannot store this time; the test is skipped there rather than failed.
  if (!setModificationTime(document, later)) {
    GTEST_SKIP() << "the file system keeps no time past 2106";
  }
  set(RequestRecord::kPathTranslated, document);
  CaptureClient client;
  ASSERT_TRUE(select(&client, "10.0.0.2,80"));
  ASSERT_TRUE(client.sendRequest(&request_));
  ASSERT_GE(client.written.size(), 16u);
  EXPECT_EQ(client.written.substr(12, 4), be32(5));
}

// The first send fails on an empty request at the first flush. The second fails with a 10000-byte
// body.
TEST_F(RequestAssembly, FailedWritesFail) {
  CaptureClient client;
  ASSERT_TRUE(select(&client, "10.0.0.2,80"));
  client.failWrites = true;
  EXPECT_FALSE(client.sendRequest(&request_));
  // A body larger than the stream buffer fails while it is written.
  setBody(std::string(10000, 'b'));
  CaptureClient other;
  ASSERT_TRUE(select(&other, "10.0.0.2,80"));
  other.failWrites = true;
  EXPECT_FALSE(other.sendRequest(&request_));
  // A null request is refused by IsValidRequest before anything is written.
  EXPECT_FALSE(other.sendRequest(nullptr));
}

// The whole conversation over a loopback connection: selection, the request,
// the answer. A spooled body leaves straight from its file, with the rest
// of the message around it in order.
TEST_F(RequestAssembly, TravelsOverTheConnection) {
  std::string large((3u << 20) + 5, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 13 + i / 4093);
  }
  struct Case {
    const char* name;
    std::string body;
    bool spooled;
  };
  // The empty spooled case skips the send loop: 0 of 0 bytes sent counts as done, so only the
  // count goes out.
  const Case kCases[] = {{"in memory", std::string(6000, 'q'), false},
                         {"spooled", large, true},
                         {"spooled, empty", "", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestRecord request;
    if (c.spooled) {
      ASSERT_TRUE(request.spool.open(ReadSpoolSettings()));
      ASSERT_TRUE(request.spool.append(c.body.data(), c.body.size()));
    } else {
      request.SetBody(c.body.data(), static_cast<uint32_t>(c.body.size()));
    }
    std::vector<std::string> values(25);
    values[19] = "MarbleWickClient=shop";
    const std::string expected = requestMessage(0, c.body, values);
    std::string received;
    // Reads exactly the expected message, then replies with a "done" chunk. It reads 20 more bytes
    // from the client, ends the response, and drains the connection.
    FakeAppServer server([&](TestConnection& connection) {
      connection.readExact(expected.size(), &received);
      std::string got;
      connection.sendBytes(frame(kBodyChunk, item("done")));
      connection.readExact(20, &got);
      connection.sendBytes(frame(kEndOfResponse, ""));
      connection.readRest();
    });
    SocCGIMwspClient client;
    // The timeout makes a stalled exchange fail instead of hanging the test.
    client.setIoTimeout(10000);
    Stanza stanza("shop");
    stanza.Add("MARBLEWICK_SERVER", ("127.0.0.1," + server.portText()).c_str());
    ASSERT_TRUE(client.selectServer(&request, &stanza, MwText("shop"), true));
    ASSERT_TRUE(client.sendRequest(&request));
    // Reads the chunk and the end-of-response frame the fake server sent.
    EXPECT_TRUE(client.processResponse(nullptr, 0, nullptr, false));
    (void)client.socket().close();
    server.Join();
    EXPECT_TRUE(received == expected)
        << "received " << received.size() << " bytes of " << expected.size();
  }
}

// A spool whose file holds less than its length (cut behind its back)
// cannot give the body: the send fails rather than make bytes up.
TEST_F(RequestAssembly, SpoolShorterThanItsLengthFailsOverTheConnection) {
  ASSERT_TRUE(request_.spool.open(ReadSpoolSettings()));
  // The spool reports 2 MiB, but the file under it is cut to 1 MiB. The count for 2 MiB goes out,
  // and then the body runs short.
  ASSERT_TRUE(
      request_.spool.append(std::string(2u << 20, 's').data(), 2u << 20));
  ASSERT_EQ(0, ftruncate(request_.spool.handle(), 1u << 20));
  FakeAppServer server(
      [&](TestConnection& connection) { (void)connection.readRest(); });
  SocCGIMwspClient client;
  client.setIoTimeout(10000);
  ASSERT_TRUE(select(&client, ("127.0.0.1," + server.portText()).c_str()));
  EXPECT_FALSE(client.sendRequest(&request_));
  // In writeSpool, a send that fails partway and a readback that fails both mark the client
  // unhealthy, because the count has already left.
  EXPECT_FALSE(client.healthy());
  (void)client.socket().close();  // a failure shows in the server's wait
  server.Join();
}

}  // namespace
