/*
 * Tests of the response relay: how status lines are parsed, how RelayChunk writes header blocks
 * and body chunks to the current CgiIo in normal and "nph-" mode, the nph error status lines,
 * ChunkTrampoline, and ProcessClientResponse driven by scripted clients. Several tests change
 * process-wide state (clientName, clientStanza, relayStatusField, the current CgiIo) and set it
 * back before they end.
 */
#include "gateway/response_relay.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/local_file.h"
#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "gateway/client_definition.h"
#include "gateway/front_end.h"
#include "gtest/gtest.h"
#include "testing/fake_cgi_io.h"

namespace {

// Sets the process's client name for the life of the scope.
class ScopedClientName {
 public:
  // The whole buffer is saved first so the destructor restores it byte for byte. A name longer
  // than kClientNameSize - 1 characters is cut short, and the forced NUL keeps the copy
  // terminated.
  explicit ScopedClientName(const char* name) {
    std::memcpy(saved_, clientName, kClientNameSize);
    std::strncpy(clientName, name, kClientNameSize - 1);
    clientName[kClientNameSize - 1] = '\0';
  }
  ~ScopedClientName() { std::memcpy(clientName, saved_, kClientNameSize); }

 private:
  char saved_[kClientNameSize];
};

// Relays one chunk as the client hands it over: the bytes followed by an
// uncounted NUL.
bool Relay(int32_t kind, const std::string& bytes) {
  // c_str() supplies the NUL after the counted bytes. These tests pass a null client and null user
  // data to RelayChunk.
  return RelayChunk(nullptr, 0, kind, bytes.c_str(),
                    static_cast<uint32_t>(bytes.size()), nullptr);
}

// restOffset is where HeaderRest must point within text; status, reason and restOffset are checked
// only when ok is true.
struct StatusCase {
  std::string text;
  bool ok;
  int32_t status;
  const char* reason;
  size_t restOffset;
};

TEST(ParseResponseHeader, StatusLineForms) {
  // "HTTP/1.0 200 OK\r\n" is 17 bytes, so rest lands just past its end. The minor digits may be
  // missing ("HTTP/1. "), a lone LF counts as part of the reason ("A\nB"), and only CR LF ends the
  // line. The 18-byte string is built with an explicit length so the NUL inside the reason stays
  // in the text and causes a failure.
  const StatusCase kCases[] = {
      {"HTTP/1.0 200 OK\r\n", true, 200, "OK", 17},
      {"HTTP/1.1 404 \r\nX: y\r\n", true, 404, "", 15},
      {"HTTP/1. 302 Moved Temporarily\r\n\r\n", true, 302, "Moved Temporarily",
       31},
      {"HTTP/12.34 500 A\nB\r\n", true, 500, "A\nB", 20},
      {"HTTP/1.0 200\r\n", false, 0, nullptr, 0},
      {"HTTP/1.0 2000 OK\r\n", false, 0, nullptr, 0},
      {"HTTP/1.0 20 OK\r\n", false, 0, nullptr, 0},
      {"HTTP/1.0  200 OK\r\n", false, 0, nullptr, 0},
      {"HTTP/.0 200 OK\r\n", false, 0, nullptr, 0},
      {"HTTP/1 200 OK\r\n", false, 0, nullptr, 0},
      {"HTTP/1.0 200 OK\n", false, 0, nullptr, 0},
      {"HTTP/1.0 200 OK\r", false, 0, nullptr, 0},
      {"HTTP/1.0 200 OK\rX\n", false, 0, nullptr, 0},
      {"http/1.0 200 OK\r\n", false, 0, nullptr, 0},
      {" HTTP/1.0 200 OK\r\n", false, 0, nullptr, 0},
      {"Content-type: text/html\r\n\r\n", false, 0, nullptr, 0},
      {std::string("HTTP/1.0 200 O\0K\r\n", 18), false, 0, nullptr, 0},
      {"", false, 0, nullptr, 0},
  };
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.text);
    ParsedHeader* parsed = ParseResponseHeader(
        c.text.c_str(), static_cast<uint32_t>(c.text.size()));
    ASSERT_EQ(c.ok, parsed != nullptr);
    if (parsed == nullptr) continue;
    EXPECT_EQ(c.status, parsed->status);
    EXPECT_STREQ(c.reason, parsed->reason.cStr());
    // This compares pointers, so rest must point into the caller's text and not into a copy of it.
    EXPECT_EQ(c.text.c_str() + c.restOffset, HeaderRest(parsed));
    FreeParsedHeader(parsed);
  }
  EXPECT_EQ(nullptr, ParseResponseHeader(nullptr, 0));
}

// The parser stops at the block's count even when no NUL follows: every
// proper prefix of a status line, in a buffer of exactly that size, fails.
TEST(ParseResponseHeader, EveryTruncationFails) {
  const std::string line = "HTTP/1.1 200 OK\r\n";
  for (size_t n = 1; n < line.size(); ++n) {
    SCOPED_TRACE(n);
    // Each prefix sits in a heap array of exactly n bytes, so a memory checker would catch any
    // read past the count.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), line.data(), n);
    EXPECT_EQ(nullptr,
              ParseResponseHeader(exact.get(), static_cast<uint32_t>(n)));
  }
  // The whole line parses, which shows each failure above comes from truncation alone.
  ParsedHeader* whole =
      ParseResponseHeader(line.data(), static_cast<uint32_t>(line.size()));
  ASSERT_NE(nullptr, whole);
  FreeParsedHeader(whole);
}

TEST(ParseResponseHeader, RecordsWithOtherTagsAreLeftAlone) {
  // A record on the stack whose tag, 95, differs from kTag.
  ParsedHeader stranger;
  stranger.tag = 95;
  stranger.rest = "x";
  EXPECT_EQ(nullptr, HeaderRest(&stranger));
  FreeParsedHeader(&stranger);  // must not free a record it does not own
  // The tag is unchanged, so FreeParsedHeader left the record untouched.
  EXPECT_EQ(95, stranger.tag);
  FreeParsedHeader(nullptr);
}

// Members are built in declaration order, so io_ exists before scope_ makes it the current CgiIo,
// and scope_ is torn down first.
class RelayTest : public ::testing::Test {
 protected:
  FakeCgiIo io_;
  ScopedCgiIo scope_{&io_};
};

// A status line, one field and the empty line that ends the block.
const char kThreeLineBlock[] = "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n";

TEST_F(RelayTest, HeaderBlockLosesStatusLineInNormalMode) {
  // nph detection is case-sensitive and prefix-only: "NPH-gw.exe", "xnph-gw" and an empty name all
  // count as normal mode.
  for (const char* name : {"gw.exe", "NPH-gw.exe", "xnph-gw", ""}) {
    SCOPED_TRACE(name);
    ScopedClientName scopedName(name);
    io_.output.clear();
    EXPECT_TRUE(Relay(kHeaderBlock, kThreeLineBlock));
    EXPECT_EQ("Location: /x\r\n\r\n", io_.output);
  }
}

// For a FastCGI web server the status travels as a "Status:" field; one
// the server wrote itself stays the only one.
TEST_F(RelayTest, StatusFieldStandsForTheStatusLineWhenAsked) {
  struct Case {
    const char* block;
    bool asked;
    const char* want;
  };
  // When asked, a "Status:" line built from the status and reason replaces the status line. It is
  // not added for 200, or when the block already has a status field, matched without regard to
  // case ("status: 410"). "X-Status" does not count as such a field.
  const Case kCases[] = {
      {kThreeLineBlock, true, "Status: 302 Found\r\nLocation: /x\r\n\r\n"},
      {kThreeLineBlock, false, "Location: /x\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, "A: b\r\n\r\n"},
      {"HTTP/1.1 404 \r\n\r\n", true, "Status: 404 \r\n\r\n"},
      {"HTTP/1.1 404 Gone\r\nA: b\r\nstatus: 410 Gone\r\n\r\n", true,
       "A: b\r\nstatus: 410 Gone\r\n\r\n"},
      {"HTTP/1.1 500 Oops\r\nX-Status: 1\r\n\r\n", true,
       "Status: 500 Oops\r\nX-Status: 1\r\n\r\n"},
  };
  ScopedClientName scopedName("gw");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.block);
    relayStatusField = c.asked;
    io_.output.clear();
    EXPECT_TRUE(Relay(kHeaderBlock, c.block));
    EXPECT_EQ(c.want, io_.output);
  }
  // relayStatusField is process-wide, so it is reset here and later tests start from false.
  relayStatusField = false;
}

TEST_F(RelayTest, HeaderBlockPassesWholeInNphMode) {
  ScopedClientName scopedName("nph-gw.exe");
  EXPECT_TRUE(Relay(kHeaderBlock, kThreeLineBlock));
  EXPECT_EQ(kThreeLineBlock, io_.output);
}

TEST_F(RelayTest, BlockOfOnlyAStatusLine) {
  {
    ScopedClientName scopedName("gw.exe");
    // A block holding only a status line writes nothing in normal mode.
    EXPECT_TRUE(Relay(kHeaderBlock, "HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ("", io_.output);
  }
  ScopedClientName scopedName("nph-gw.exe");
  EXPECT_TRUE(Relay(kHeaderBlock, "HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ("HTTP/1.0 200 OK\r\n", io_.output);
}

TEST_F(RelayTest, NulInHeaderBlockCutsOnlyNormalMode) {
  // The explicit length of 32 keeps the NUL. Normal mode stops writing at it, leaving "A: 1\r\n";
  // nph mode writes all 32 bytes.
  const std::string block("HTTP/1.0 200 OK\r\nA: 1\r\n\0B: 2\r\n\r\n", 32);
  {
    ScopedClientName scopedName("gw.exe");
    EXPECT_TRUE(Relay(kHeaderBlock, block));
    EXPECT_EQ("A: 1\r\n", io_.output);
  }
  io_.output.clear();
  ScopedClientName scopedName("nph-gw.exe");
  EXPECT_TRUE(Relay(kHeaderBlock, block));
  EXPECT_EQ(block, io_.output);
}

TEST_F(RelayTest, InvalidHeaderBlockStopsRelayAndWritesNothing) {
  for (const char* name : {"gw.exe", "nph-gw.exe"}) {
    SCOPED_TRACE(name);
    ScopedClientName scopedName(name);
    // A block with no status line, an empty block and null bytes are each refused in both modes,
    // and no part of them is written.
    EXPECT_FALSE(Relay(kHeaderBlock, "Content-type: text/html\r\n\r\n"));
    EXPECT_FALSE(Relay(kHeaderBlock, ""));
    EXPECT_FALSE(RelayChunk(nullptr, 0, kHeaderBlock, nullptr, 0, nullptr));
    EXPECT_EQ("", io_.output);
  }
}

TEST_F(RelayTest, BodyChunksAreWrittenWhole) {
  // Body chunks are written by count, so embedded NULs pass through. Null bytes with a zero count
  // are accepted and write nothing, and no chunk causes a flush.
  const std::string chunk("a\0b\0\0c", 6);
  EXPECT_TRUE(Relay(kBodyChunk, chunk));
  EXPECT_TRUE(RelayChunk(nullptr, 0, kBodyChunk, nullptr, 0, nullptr));
  EXPECT_TRUE(Relay(kBodyChunk, "tail"));
  EXPECT_EQ(chunk + "tail", io_.output);
  EXPECT_TRUE(io_.flushedOutputs.empty());
}

// The end of the answer is left to the close of the output that follows
// it, which sends what waits: a flush here would cost a FastCGI answer a
// write of its own.
TEST_F(RelayTest,
       EndOfResponseLeavesTheAnswerToTheCloseOtherKindsWriteNothing) {
  ScopedClientName scopedName("gw.exe");
  EXPECT_TRUE(Relay(kHeaderBlock, kThreeLineBlock));
  // File requests and the unknown kind 99 return true and write nothing. The end message neither
  // flushes nor closes the output.
  EXPECT_TRUE(Relay(kFileRequest, "/etc/passwd"));
  EXPECT_TRUE(Relay(99, "unknown"));
  EXPECT_TRUE(Relay(kBodyChunk, "body"));
  EXPECT_TRUE(RelayChunk(nullptr, 0, kEndOfResponse, nullptr, 0, nullptr));
  EXPECT_EQ("Location: /x\r\n\r\nbody", io_.output);
  EXPECT_TRUE(io_.flushedOutputs.empty());
  EXPECT_FALSE(io_.closed);
}

TEST(WriteNphErrorStatus, StatusLinesEndWithLineFeedAlone) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* software;
    const char* want;
  };
  // With SERVER_PROTOCOL unset the status line uses "HTTP/1.0", and the "Server:" line appears
  // only when SERVER_SOFTWARE is set. Upper-case "NPH-" counts as normal mode and writes nothing.
  const Case kCases[] = {
      {"nph-shop.cgi", nullptr, nullptr,
       "HTTP/1.0 500 Internal Server Error\n"},
      {"nph-shop.cgi", "HTTP/1.1", nullptr,
       "HTTP/1.1 500 Internal Server Error\n"},
      {"nph-shop.cgi", "HTTP/1.1", "Apache/2.4",
       "HTTP/1.1 500 Internal Server Error\nServer: Apache/2.4\n"},
      {"nph-shop.cgi", nullptr, "lighttpd",
       "HTTP/1.0 500 Internal Server Error\nServer: lighttpd\n"},
      {"shop.cgi", "HTTP/1.1", "Apache/2.4", ""},
      {"NPH-shop.cgi", "HTTP/1.1", "Apache/2.4", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCgiIo io;
    // A variable is set only when the case gives one, so the cases with null values test its
    // absence.
    if (c.protocol != nullptr) io.env["SERVER_PROTOCOL"] = c.protocol;
    if (c.software != nullptr) io.env["SERVER_SOFTWARE"] = c.software;
    WriteNphErrorStatus(c.name, io);
    EXPECT_EQ(c.want, io.output);
  }
}

struct SeenChunk {
  MwspClient* client;
  int32_t callerValue;
  int32_t kind;
  std::string bytes;
  void* userData;
};

// RecordChunk keeps a copy of each call in the vector given as user data, recording empty bytes
// for null. It returns false only for a body chunk that reads "stop".
bool RecordChunk(MwspClient* client, int32_t callerValue, int32_t kind,
                 const char* bytes, uint32_t count, void* userData) {
  auto* seen = static_cast<std::vector<SeenChunk>*>(userData);
  seen->push_back({client, callerValue, kind,
                   std::string(bytes != nullptr ? bytes : "", count),
                   userData});
  return kind != kBodyChunk || std::string(bytes, count) != "stop";
}

TEST(ChunkTrampoline, PassesEverythingToTheHandler) {
  std::vector<SeenChunk> seen;
  RelayContext context{RecordChunk, &seen};
  SocCGIMwspClient client;
  // The trampoline passes on the client, the caller value, the kind and the bytes, and gives the
  // handler the context's user data (&seen) rather than the context itself.
  EXPECT_TRUE(ChunkTrampoline(&client, 17, kHeaderBlock, "h", 1, &context));
  EXPECT_FALSE(ChunkTrampoline(&client, 17, kBodyChunk, "stop", 4, &context));
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(&client, seen[0].client);
  EXPECT_EQ(17, seen[0].callerValue);
  EXPECT_EQ(kHeaderBlock, seen[0].kind);
  EXPECT_EQ("h", seen[0].bytes);
  EXPECT_EQ(&seen, seen[0].userData);
  // With a null context the handler is never called, so seen still holds two entries.
  EXPECT_FALSE(ChunkTrampoline(&client, 0, kBodyChunk, "x", 1, nullptr));
  EXPECT_EQ(2u, seen.size());
}

// A client whose answer is scripted: processResponse hands the chunks to
// the handler as the real conversation does.
class ScriptedClient : public SocCGIMwspClient {
 public:
  // Records convertSeparators so tests can see the PARSEFILEPATHS option reach the client. It
  // returns false at the first chunk the handler refuses, so later chunks are never delivered.
  bool processResponse(ChunkHandler handler, int32_t callerValue,
                       void* callerContext, bool convertSeparators) override {
    sawConvertSeparators = convertSeparators;
    for (const auto& [kind, bytes] : script) {
      if (!handler(this, callerValue, kind, bytes.c_str(),
                   static_cast<uint32_t>(bytes.size()), callerContext)) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::pair<int32_t, std::string>> script;
  bool sawConvertSeparators = false;
};

// clientStanza is saved and restored around each test, and every change to it is followed by
// NoteClientDefinitionChanged.
class ProcessResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { savedStanza_ = clientStanza; }
  void TearDown() override {
    clientStanza = savedStanza_;
    NoteClientDefinitionChanged();
  }

  Stanza* savedStanza_ = nullptr;
};

TEST_F(ProcessResponseTest, RelaysAnswerThroughHandler) {
  ScriptedClient client;
  client.script = {{kHeaderBlock, "HTTP/1.0 200 OK\r\nA: 1\r\n\r\n"},
                   {kBodyChunk, "one"},
                   {kBodyChunk, "two"},
                   {kEndOfResponse, ""}};
  // A null stanza sets no options, so convertSeparators stays false.
  clientStanza = nullptr;
  NoteClientDefinitionChanged();
  FakeCgiIo io;
  ScopedCgiIo scope(&io);
  ScopedClientName scopedName("shop");
  // RelayChunk runs as the handler with null user data. Because "shop" is not an nph name, the
  // status line is dropped from the output.
  EXPECT_TRUE(ProcessClientResponse(&client, 0, RelayChunk, nullptr));
  EXPECT_EQ("A: 1\r\n\r\nonetwo", io.output);
  EXPECT_TRUE(io.flushedOutputs.empty());
  EXPECT_FALSE(client.sawConvertSeparators);
}

TEST_F(ProcessResponseTest, HandlerThatStopsEndsTheAnswer) {
  ScriptedClient client;
  client.script = {{kBodyChunk, "stop"}, {kBodyChunk, "never"}};
  std::vector<SeenChunk> seen;
  // The caller value 5 and the user data reach the handler. "never" is not recorded because the
  // handler stopped at "stop".
  EXPECT_FALSE(ProcessClientResponse(&client, 5, RecordChunk, &seen));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(5, seen[0].callerValue);
  EXPECT_EQ(&seen, seen[0].userData);
}

TEST_F(ProcessResponseTest, InvalidClientIsRefused) {
  std::vector<SeenChunk> seen;
  // A null client is refused before any chunk reaches the handler.
  EXPECT_FALSE(ProcessClientResponse(nullptr, 0, RecordChunk, &seen));
  EXPECT_TRUE(seen.empty());
}

TEST_F(ProcessResponseTest, ParseFilePathsOptionReachesTheClient) {
  struct Case {
    const char* value;
    bool want;
  };
  // Under the option rule, "Yes", "true" and "1" are true, the capital in "Yes" included. "no",
  // "0", an empty value and " yes" with its leading space are false.
  const Case kCases[] = {{"Yes", true},  {"true", true}, {"1", true},
                         {"no", false},  {"0", false},   {"", false},
                         {" yes", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Stanza stanza("shop");
    stanza.Add("PARSEFILEPATHS", c.value);
    clientStanza = &stanza;
    NoteClientDefinitionChanged();
    EXPECT_EQ(c.want, ParseFilePathsOption());
    ScriptedClient client;
    // The script is empty, so RecordChunk is never called with its null user data.
    EXPECT_TRUE(ProcessClientResponse(&client, 0, RecordChunk, nullptr));
    EXPECT_EQ(c.want, client.sawConvertSeparators);
    clientStanza = nullptr;
  }
}

// Without the key file requests are not confined; with it they are, to
// its directories (to none for an empty value or a malformed entry).
TEST_F(ProcessResponseTest, FileRequestRootsReachTheClient) {
  const std::string tmp =
      std::filesystem::canonical(std::filesystem::temp_directory_path())
          .string();
  // A file below it as the file request resolves it.
  std::string resolvedTmp;
  ASSERT_TRUE(resolveDirectory(tmp.c_str(), &resolvedTmp));
  struct Case {
    bool hasKey;
    std::string value;
    bool confined;
    bool admitsTmp;  // a file in the temporary directory
  };
  // Without the key there is no confinement and every path is admitted. An empty value confines to
  // no directory at all. Entries are separated by ';' and may be quoted. The missing
  // "/no/such/dir" still leaves the quoted temporary directory admitted, while a quoted entry
  // followed by "x" admits nothing.
  const Case kCases[] = {
      {false, "", false, true},
      {true, "", true, false},
      {true, tmp, true, true},
      {true, "/no/such/dir;\"" + tmp + "\"", true, true},
      {true, "\"" + tmp + "\"x", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Stanza stanza("shop");
    if (c.hasKey) stanza.Add("FILEREQUESTROOTS", c.value.c_str());
    clientStanza = &stanza;
    NoteClientDefinitionChanged();
    ScriptedClient client;
    EXPECT_TRUE(ProcessClientResponse(&client, 0, RecordChunk, nullptr));
    // The stanza pointer is cleared before the checks, so the roots checked below are the ones the
    // client took during the call.
    clientStanza = nullptr;
    EXPECT_EQ(c.confined, client.fileRequestRoots().confined());
    EXPECT_EQ(c.admitsTmp,
              client.fileRequestRoots().admits(resolvedTmp + "/x"));
    // A path outside every root is admitted only when nothing is confined.
    EXPECT_EQ(!c.confined, client.fileRequestRoots().admits("/nowhere/x"));
  }
}

}  // namespace
