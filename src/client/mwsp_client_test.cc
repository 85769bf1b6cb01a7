#include "client/mwsp_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/soc_cgi_mwsp_client.h"
#include "log/event_log.h"
#include "testing/fake_app_server.h"
#include "testing/temp_dir.h"

namespace {

struct Call {
  int32_t kind;
  std::string bytes;
  bool terminated;  // a NUL follows the bytes
};

struct Recorder {
  std::vector<Call> calls;
  int32_t callerValue = 0;
  // The handler answers false at this call (counted from 0); -1 never.
  int stopAt = -1;
};

bool recordChunk(MwspClient* client, int32_t callerValue, int32_t kind,
                 const char* bytes, uint32_t count, void* context) {
  auto* recorder = static_cast<Recorder*>(context);
  EXPECT_TRUE(IsValidClient(client));
  EXPECT_NE(bytes, nullptr);
  recorder->callerValue = callerValue;
  recorder->calls.push_back(
      {kind, std::string(bytes, count), count == 0 || bytes[count] == '\0'});
  return static_cast<int>(recorder->calls.size()) - 1 != recorder->stopAt;
}

std::vector<int32_t> kindsOf(const Recorder& recorder) {
  std::vector<int32_t> kinds;
  for (const Call& call : recorder.calls) kinds.push_back(call.kind);
  return kinds;
}

// The gateway's client with the name that server selection would give it.
class NamedClient : public SocCGIMwspClient {
 public:
  NamedClient() { definitionName_.assign("shop.cgi"); }
};

// A client connected to the fake server, with waits short enough that a
// broken conversation ends the test instead of hanging it. With
// slowReader, both ends' socket buffers are small, so that the client is
// held back while it sends a large reply until the server reads it.
class Conversation {
 public:
  explicit Conversation(std::function<void(TestConnection&)> script,
                        bool slowReader = false)
      : server_(std::move(script), slowReader ? kSmallBuffer : 0) {
    client_.setIoTimeout(10000);
    connected_ = client_.connectServer("127.0.0.1", server_.portText().c_str());
    if (connected_ && slowReader) {
      connected_ = setSendBuffer(client_.socket().handle(), kSmallBuffer);
    }
  }
  bool connected() const { return connected_; }
  SocCGIMwspClient& client() { return client_; }
  // Closes the client's end, so that the server sees the end of the
  // stream, and waits for the script.
  void finish() {
    (void)client_.socket().close();  // a failure shows in the server's wait
    server_.Join();
  }

 private:
  static constexpr int kSmallBuffer = 16 << 10;

  FakeAppServer server_;
  NamedClient client_;
  bool connected_;
};

TEST(MwspClientResponse, RelaysPiecesInOrderAndAcknowledgesEach) {
  const std::string header =
      "Status: 200 OK\r\nContent-type: text/plain\r\n\r\n";
  const std::string binary("a\0b\xff", 4);
  std::vector<std::string> acks;
  std::string rest;
  Conversation conversation([&](TestConnection& server) {
    std::string got;
    server.sendBytes(frame(kHeaderBlock, item(header)));
    server.readExact(20, &got);
    acks.push_back(got);
    server.sendBytes(frame(kBodyChunk, item("hello")));
    server.readExact(20, &got);
    acks.push_back(got);
    server.sendBytes(frame(kBodyChunk, item(binary)));
    server.readExact(20, &got);
    acks.push_back(got);
    server.sendBytes(frame(kEndOfResponse, ""));
    rest = server.readRest();
  });
  ASSERT_TRUE(conversation.connected());
  Recorder recorder;
  EXPECT_TRUE(
      conversation.client().processResponse(recordChunk, 42, &recorder, false));
  conversation.finish();

  EXPECT_EQ(kindsOf(recorder), (std::vector<int32_t>{6, 4, 4, 7}));
  ASSERT_EQ(recorder.calls.size(), 4u);
  EXPECT_EQ(recorder.calls[0].bytes, header);
  EXPECT_EQ(recorder.calls[1].bytes, "hello");
  EXPECT_EQ(recorder.calls[2].bytes, binary);
  EXPECT_EQ(recorder.calls[3].bytes, "");
  for (const Call& call : recorder.calls) EXPECT_TRUE(call.terminated);
  EXPECT_EQ(recorder.callerValue, 42);
  const std::string ackHeader(
      "MWSP\xff\xfd\xff\xfd\0\0\0\x06\0\0\0\x01"
      "END!",
      20);
  const std::string ackChunk(
      "MWSP\xff\xfd\xff\xfd\0\0\0\x04\0\0\0\x01"
      "END!",
      20);
  EXPECT_EQ(acks, (std::vector<std::string>{ackHeader, ackChunk, ackChunk}));
  EXPECT_EQ(rest, "");
}

TEST(MwspClientResponse, WorksWithoutHandler) {
  std::string got;
  Conversation conversation([&](TestConnection& server) {
    server.sendBytes(frame(kBodyChunk, item("x")));
    server.readExact(20, &got);
    server.sendBytes(frame(kEndOfResponse, ""));
  });
  ASSERT_TRUE(conversation.connected());
  EXPECT_TRUE(
      conversation.client().processResponse(nullptr, 0, nullptr, false));
  conversation.finish();
  EXPECT_EQ(got, ack(kBodyChunk));
}

TEST(MwspClientResponse, HandlerRefusalEndsAfterTheAcknowledgement) {
  std::vector<std::string> acks;
  std::string rest;
  Conversation conversation([&](TestConnection& server) {
    std::string got;
    server.sendBytes(frame(kHeaderBlock, item("H: 1\r\n\r\n")));
    server.readExact(20, &got);
    acks.push_back(got);
    server.sendBytes(frame(kBodyChunk, item("first")));
    server.readExact(20, &got);
    acks.push_back(got);
    rest = server.readRest();
  });
  ASSERT_TRUE(conversation.connected());
  Recorder recorder;
  recorder.stopAt = 1;
  EXPECT_FALSE(
      conversation.client().processResponse(recordChunk, 0, &recorder, false));
  conversation.finish();
  EXPECT_EQ(kindsOf(recorder), (std::vector<int32_t>{6, 4}));
  EXPECT_EQ(acks,
            (std::vector<std::string>{ack(kHeaderBlock), ack(kBodyChunk)}));
  EXPECT_EQ(rest, "");
}

// A broken message ends the answer before the handler hears of it, and
// nothing is acknowledged.
TEST(MwspClientResponse, BrokenMessagesEndBeforeTheHandler) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case kCases[] = {
      {"marker 0", frame(kBodyChunk, item("x"), 0)},
      {"wrong magic", "MWSQ" + frame(kBodyChunk, item("x")).substr(4)},
      {"wrong end mark",
       "MWSP" + be32(0xFFFDFFFDu) + be32(kBodyChunk) + item("x") + "END?"},
      {"end of response without end mark",
       "MWSP" + be32(0xFFFDFFFDu) + be32(kEndOfResponse)},
      {"chunk cut short",
       "MWSP" + be32(0xFFFDFFFDu) + be32(kBodyChunk) + be32(10) + "abc"},
      {"length that cannot be held",
       "MWSP" + be32(0xFFFDFFFDu) + be32(kBodyChunk) + be32(0xFFFFFFFFu)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string rest;
    Conversation conversation([&](TestConnection& server) {
      server.sendBytes(c.bytes);
      // A client waiting for more sees the end of the stream at once.
      server.shutdownSending();
      rest = server.readRest();
    });
    ASSERT_TRUE(conversation.connected());
    Recorder recorder;
    EXPECT_FALSE(conversation.client().processResponse(recordChunk, 0,
                                                       &recorder, false));
    conversation.finish();
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(rest, "");
  }
}

TEST(MwspClientResponse, UnknownKindIsAHeaderAlone) {
  Conversation conversation([&](TestConnection& server) {
    // Kind 9 carries nothing the client reads: the next bytes are the
    // header of the end message.
    server.sendBytes("MWSP" + be32(0xFFFDFFFDu) + be32(9));
    server.sendBytes(frame(kEndOfResponse, ""));
    server.readRest();
  });
  ASSERT_TRUE(conversation.connected());
  Recorder recorder;
  EXPECT_TRUE(
      conversation.client().processResponse(recordChunk, 0, &recorder, false));
  conversation.finish();
  EXPECT_EQ(kindsOf(recorder), (std::vector<int32_t>{9, 7}));
}

class MwspClientFileRequest : public ::testing::Test {
 protected:
  // Asks for each path in turn, reads each reply, then ends the answer with
  // a body chunk and the end message; returns the replies.
  std::vector<std::string> serve(const std::vector<std::string>& paths,
                                 bool convertSeparators, Recorder* recorder,
                                 bool* result,
                                 FileRequestRoots roots = FileRequestRoots()) {
    std::vector<std::string> replies;
    Conversation conversation([&](TestConnection& server) {
      for (const std::string& path : paths) {
        server.sendBytes(frame(kFileRequest, item(path)));
        replies.push_back(server.readStatusMessage(true));
      }
      std::string got;
      server.sendBytes(frame(kBodyChunk, item("after")));
      server.readExact(20, &got);
      server.sendBytes(frame(kEndOfResponse, ""));
      server.readRest();
    });
    EXPECT_TRUE(conversation.connected());
    conversation.client().setFileRequestRoots(std::move(roots));
    *result = conversation.client().processResponse(recordChunk, 0, recorder,
                                                    convertSeparators);
    conversation.finish();
    return replies;
  }

  static std::string found(const std::string& bytes) {
    return frame(kFileReply, be32(1) + item(bytes));
  }
  static std::string notFound() { return frame(kFileReply, be32(0)); }
  // size bytes that differ from one position to the next.
  static std::string pattern(size_t size, int step) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(i * step + i / 251);
    }
    return bytes;
  }

  TempDir dir_;
};

TEST_F(MwspClientFileRequest, AnswersWithTheFileOrStatusZero) {
  ASSERT_FALSE(dir_.path().empty());
  const std::string small("bin\0ary\r\n", 9);
  const std::string large = pattern(10000, 7);
  // Read whole before the count, read in pieces after it, and the sizes
  // either side of where one turns into the other.
  const uint32_t chunk = MwspClient::kFileChunkSize;
  const std::string edge = pattern(chunk, 3);
  const std::string over = pattern(chunk + 1, 5);
  const std::string streamed = pattern(3 * chunk + 17, 11);
  ASSERT_TRUE(writeTestFile(dir_.file("small.bin"), small));
  ASSERT_TRUE(writeTestFile(dir_.file("large.bin"), large));
  ASSERT_TRUE(writeTestFile(dir_.file("edge.bin"), edge));
  ASSERT_TRUE(writeTestFile(dir_.file("over.bin"), over));
  ASSERT_TRUE(writeTestFile(dir_.file("streamed.bin"), streamed));
  ASSERT_TRUE(writeTestFile(dir_.file("empty.txt"), ""));
  std::filesystem::create_directory(dir_.file("sub"));

  const std::vector<std::string> paths = {
      dir_.file("small.bin"),   dir_.file("missing.txt"),
      dir_.file("sub"),         dir_.file("empty.txt"),
      dir_.file("large.bin"),   "",
      dir_.file("edge.bin"),    dir_.file("over.bin"),
      dir_.file("streamed.bin")};
  Recorder recorder;
  bool result = false;
  const std::vector<std::string> replies =
      serve(paths, false, &recorder, &result);

  EXPECT_TRUE(result);
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                found(small), notFound(), notFound(), notFound(), found(large),
                notFound(), found(edge), found(over), found(streamed)}));
  ASSERT_EQ(recorder.calls.size(), paths.size() + 2);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(recorder.calls[i].kind, kFileRequest);
    EXPECT_EQ(recorder.calls[i].bytes, paths[i]);
  }
  EXPECT_EQ(recorder.calls[paths.size()].bytes, "after");
}

TEST_F(MwspClientFileRequest, ConvertsSlashesToBackslashes) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows file name cannot hold a backslash";
#endif
  ASSERT_FALSE(dir_.path().empty());
  // The converted path names a file whose name holds backslashes; the
  // unconverted one names nothing.
  ASSERT_TRUE(writeTestFile(dir_.file("docs\\page.html"), "converted"));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());

  Recorder converted;
  bool result = false;
  const std::vector<std::string> withConversion =
      serve({"docs/page.html"}, true, &converted, &result);
  EXPECT_TRUE(result);
  Recorder plain;
  const std::vector<std::string> withoutConversion =
      serve({"docs/page.html"}, false, &plain, &result);
  std::filesystem::current_path(previous);

  EXPECT_EQ(withConversion, (std::vector<std::string>{found("converted")}));
  ASSERT_FALSE(converted.calls.empty());
  EXPECT_EQ(converted.calls[0].bytes, "docs\\page.html");
  EXPECT_EQ(withoutConversion, (std::vector<std::string>{notFound()}));
  ASSERT_FALSE(plain.calls.empty());
  EXPECT_EQ(plain.calls[0].bytes, "docs/page.html");
}

// Collects what reaches the system log while it lives.
class CapturedLog {
 public:
  CapturedLog() { SetLogNoticeSink(&CapturedLog::keep, this); }
  ~CapturedLog() { SetLogNoticeSink(nullptr, nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines;

 private:
  static void keep(const LogNotice& notice, void* context) {
    static_cast<CapturedLog*>(context)->lines.emplace_back(notice.text);
  }
};

// With roots, a file is served only when the file itself, links and ".."
// followed, lies inside one of them; a refusal looks like a missing file to
// the server and leaves one log line.
TEST_F(MwspClientFileRequest, RootsAdmitOnlyFilesResolvedInsideThem) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no symbolic links "
                  "(local_file_win32_test.cc checks the roots there)";
#endif
  ASSERT_FALSE(dir_.path().empty());
  namespace fs = std::filesystem;
  const std::string base = dir_.path();
  fs::create_directories(base + "/srv/a/sub");
  fs::create_directories(base + "/srv/ab");
  fs::create_directories(base + "/outside");
  ASSERT_TRUE(writeTestFile(base + "/srv/a/in.txt", "inside"));
  ASSERT_TRUE(writeTestFile(base + "/srv/a/sub/deep.txt", "deep"));
  ASSERT_TRUE(writeTestFile(base + "/srv/ab/x.txt", "sibling"));
  ASSERT_TRUE(writeTestFile(base + "/outside/secret.txt", "secret"));
  fs::create_symlink(base + "/outside/secret.txt", base + "/srv/a/link-out");
  fs::create_symlink("../../outside", base + "/srv/a/dir-out");
  fs::create_symlink(base + "/srv/a/in.txt", base + "/outside/link-in");
  fs::create_symlink(base + "/srv/a", base + "/srv/link-to-a");

  struct Case {
    std::vector<std::string> roots;  // below base
    std::string path;                // below base
    const char* served;              // the bytes sent, or null: not found
    bool logged;                     // a refusal line in the log
  };
  const std::vector<std::string> a = {"/srv/a"};
  const Case kCases[] = {
      {a, "/srv/a/in.txt", "inside", false},
      {a, "/srv/a/sub/deep.txt", "deep", false},
      {a, "/srv/a/sub/../in.txt", "inside", false},
      {a, "/srv/a/../a/sub/deep.txt", "deep", false},
      {a, "/srv/a/../../outside/secret.txt", nullptr, true},
      {a, "/srv/a/sub/../../ab/x.txt", nullptr, true},
      {a, "/outside/secret.txt", nullptr, true},
      // A root is no prefix of a sibling's name.
      {a, "/srv/ab/x.txt", nullptr, true},
      // Links inside that point outside, to a file or a directory.
      {a, "/srv/a/link-out", nullptr, true},
      {a, "/srv/a/dir-out/secret.txt", nullptr, true},
      // A link outside that points inside serves the file inside.
      {a, "/outside/link-in", "inside", false},
      // Missing files and directories are not available, and not refusals.
      {a, "/srv/a/missing.txt", nullptr, false},
      {a, "/outside/missing.txt", nullptr, false},
      {a, "/srv/a/sub", nullptr, false},
      // A trailing separator, or a root reached through a link, names the
      // same directory.
      {{"/srv/a/"}, "/srv/a/in.txt", "inside", false},
      {{"/srv/a/"}, "/srv/ab/x.txt", nullptr, true},
      {{"/srv/link-to-a"}, "/srv/a/in.txt", "inside", false},
      {{"/srv/link-to-a"}, "/srv/link-to-a/sub/deep.txt", "deep", false},
      // Any one of several roots admits.
      {{"/srv/a", "/outside"}, "/outside/secret.txt", "secret", false},
      {{"/no/such/root", "/srv/ab"}, "/srv/ab/x.txt", "sibling", false},
      // The key with no usable directory admits nothing.
      {{}, "/srv/a/in.txt", nullptr, true},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> roots;
    for (const std::string& root : c.roots) roots.push_back(base + root);
    const std::string path = base + c.path;
    SCOPED_TRACE(c.path + " with " + std::to_string(roots.size()) + " roots");
    CapturedLog log;
    Recorder recorder;
    bool result = false;
    const std::vector<std::string> replies = serve(
        {path}, false, &recorder, &result, FileRequestRoots::confinedTo(roots));
    EXPECT_TRUE(result);
    EXPECT_EQ(replies, (std::vector<std::string>{c.served ? found(c.served)
                                                          : notFound()}));
    if (c.logged) {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_NE(log.lines[0].find("[shop.cgi] file request outside "
                                  "FILEREQUESTROOTS refused: " +
                                  path),
                std::string::npos)
          << log.lines[0];
    } else {
      EXPECT_EQ(log.lines, std::vector<std::string>());
    }
  }
}

// The log line names the file a link leads to, with the control bytes of
// the requested path escaped.
TEST_F(MwspClientFileRequest, RefusalLineNamesTheResolvedFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no symbolic links, and a Windows file name holds "
                  "no newline";
#endif
  ASSERT_FALSE(dir_.path().empty());
  namespace fs = std::filesystem;
  const std::string base = dir_.path();
  fs::create_directories(base + "/root");
  ASSERT_TRUE(writeTestFile(base + "/secret.txt", "secret"));
  fs::create_symlink(base + "/secret.txt", base + "/root/odd\nname");
  CapturedLog log;
  Recorder recorder;
  bool result = false;
  serve({base + "/root/odd\nname"}, false, &recorder, &result,
        FileRequestRoots::confinedTo({base + "/root"}));
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string resolved = fs::canonical(base + "/secret.txt").string();
  EXPECT_NE(
      log.lines[0].find(base + "/root/odd\\x0Aname resolves to " + resolved),
      std::string::npos)
      << log.lines[0];
}

// The path is converted before it is resolved against the roots.
TEST_F(MwspClientFileRequest, RootsApplyToTheConvertedPath) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows file name cannot hold a backslash";
#endif
  ASSERT_FALSE(dir_.path().empty());
  std::filesystem::create_directories(dir_.file("root"));
  ASSERT_TRUE(writeTestFile(dir_.file("root/docs\\page.html"), "converted"));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.file("root"));
  Recorder recorder;
  bool result = false;
  const std::vector<std::string> replies =
      serve({"docs/page.html"}, true, &recorder, &result,
            FileRequestRoots::confinedTo({dir_.file("root")}));
  std::filesystem::current_path(previous);
  EXPECT_EQ(replies, (std::vector<std::string>{found("converted")}));
}

// A large file leaves in pieces after its count. The server reads the
// count, changes the file while the client is still held back sending it,
// and then reads on.
class MwspClientStreamedReply : public MwspClientFileRequest {
 protected:
  struct Outcome {
    bool result = false;
    uint32_t count = 0;            // announced in the reply
    std::string bytes;             // everything after the count
    std::vector<int32_t> handled;  // kinds the handler saw
  };

  // Serves `original` from a file; `change` runs on the file once the
  // count has arrived. With finish, the server then expects count bytes and
  // the end mark and ends the answer; otherwise it reads until the client
  // closes.
  Outcome run(const std::string& original,
              const std::function<void(const std::string&)>& change,
              bool finish) {
    const std::string path = dir_.file("streamed.bin");
    EXPECT_TRUE(writeTestFile(path, original));
    Outcome outcome;
    Conversation conversation(
        [&](TestConnection& server) {
          std::string got;
          server.sendBytes(frame(kFileRequest, item(path)));
          if (!server.readExact(20, &got)) return;
          outcome.count =
              static_cast<uint32_t>(static_cast<unsigned char>(got[16]) << 24 |
                                    static_cast<unsigned char>(got[17]) << 16 |
                                    static_cast<unsigned char>(got[18]) << 8 |
                                    static_cast<unsigned char>(got[19]));
          change(path);
          if (!finish) {
            outcome.bytes = server.readRest();
            return;
          }
          server.readExact(outcome.count + 4, &outcome.bytes);
          server.sendBytes(frame(kEndOfResponse, ""));
          server.readRest();
        },
        true);
    EXPECT_TRUE(conversation.connected());
    Recorder recorder;
    outcome.result =
        conversation.client().processResponse(recordChunk, 0, &recorder, false);
    conversation.finish();
    outcome.handled = kindsOf(recorder);
    return outcome;
  }
};

TEST_F(MwspClientStreamedReply, FileThatShrinksEndsTheConversation) {
  ASSERT_FALSE(dir_.path().empty());
  const std::string original = pattern(8 << 20, 13);
  const Outcome outcome = run(
      original,
      [](const std::string& path) { std::filesystem::resize_file(path, 1000); },
      false);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.count, original.size());
  // Only bytes read from the file left, fewer than announced, and the
  // message was never ended.
  EXPECT_LT(outcome.bytes.size(), original.size());
  EXPECT_TRUE(outcome.bytes == original.substr(0, outcome.bytes.size()))
      << "the bytes sent are not the file's first " << outcome.bytes.size();
  EXPECT_EQ(outcome.handled, std::vector<int32_t>());
}

TEST_F(MwspClientStreamedReply, FileThatGrowsIsSentUpToItsCount) {
  ASSERT_FALSE(dir_.path().empty());
  // Not a whole number of pieces: the last read must stop at the count.
  const std::string original = pattern((4 << 20) + 1000, 17);
  const Outcome outcome = run(
      original,
      [](const std::string& path) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(1 << 20, 'G');
      },
      true);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.count, original.size());
  EXPECT_TRUE(outcome.bytes == original + "END!")
      << "the reply is not the original file and the end mark";
  EXPECT_EQ(outcome.handled,
            (std::vector<int32_t>{kFileRequest, kEndOfResponse}));
}

// The reply counts bytes in 32 bits: a larger file is not sent, and no room
// is asked for it.
TEST_F(MwspClientFileRequest, FileTooLargeForTheReplyIsRefused) {
  ASSERT_FALSE(dir_.path().empty());
  const std::string huge = dir_.file("huge.bin");
  ASSERT_TRUE(writeTestFile(huge, "x"));
  std::error_code error;
  std::filesystem::resize_file(huge, (uint64_t{1} << 32) + 10, error);
  if (error) GTEST_SKIP() << "no sparse file of 4 GiB here";
  Recorder recorder;
  bool result = false;
  EXPECT_EQ(serve({huge}, false, &recorder, &result),
            (std::vector<std::string>{notFound()}));
  EXPECT_TRUE(result);
}

TEST(MwspClientScratch, FollowsTheScratchRule) {
  SocCGIMwspClient client;
  EXPECT_EQ(client.scratch().capacity(), 5120u);
  EXPECT_EQ(client.reserveScratch(0).capacity(), 5120u);
  EXPECT_EQ(client.reserveScratch(100).capacity(), 5120u);
  EXPECT_EQ(client.reserveScratch(5120).capacity(), 5120u);
  EXPECT_GE(client.reserveScratch(100000).capacity(), 100000u);
  // Above 32767 a plain normalisation cuts back to 32767 ...
  EXPECT_EQ(client.reserveScratch(0).capacity(), 32767u);
  // ... and a smaller request than the capacity changes nothing below it.
  EXPECT_EQ(client.reserveScratch(20000).capacity(), 32767u);
  EXPECT_GE(client.reserveScratch(40000).capacity(), 40000u);
  // A request below 32767 on a larger buffer sets it to that request.
  EXPECT_EQ(client.reserveScratch(10000).capacity(), 10000u);
  EXPECT_EQ(client.reserveScratch(1).capacity(), 10000u);
  EXPECT_GE(client.reserveScratch(12000).capacity(), 12000u);
}

TEST(MwspClientScratch, SmallBufferIsRaisedToTheMinimum) {
  SocCGIMwspClient client;
  client.scratch().release();
  EXPECT_EQ(client.reserveScratch(0).capacity(), 5120u);
  client.scratch().release();
  EXPECT_EQ(client.reserveScratch(7).capacity(), 5120u);
}

TEST(SocCGIMwspClient, IoTimeoutZeroMeansFiveMinutes) {
  SocCGIMwspClient client;
  EXPECT_EQ(client.setIoTimeout(1234), 300000u);
  EXPECT_EQ(client.setIoTimeout(0), 1234u);
  EXPECT_EQ(client.setIoTimeout(7), 300000u);
}

TEST(SocCGIMwspClient, ConnectsAndNamesTheServer) {
  TestPort listening(true);
  ASSERT_TRUE(listening.ok());
  SocCGIMwspClient client;
  ASSERT_TRUE(client.connectServer("127.0.0.1", listening.portText().c_str()));
  EXPECT_TRUE(client.socket().isConnected());
  EXPECT_STREQ(client.serverAddress(), "127.0.0.1");
  EXPECT_STREQ(client.serverPort(), listening.portText().c_str());
}

TEST(SocCGIMwspClient, FailedAttemptsLeaveTheSocketClosed) {
  TestPort refusing(false);
  ASSERT_TRUE(refusing.ok());
  const std::string port = refusing.portText();
  struct Case {
    const char* host;
    const char* port;
  };
  const Case kCases[] = {{"127.0.0.1", port.c_str()}, {"127.0.0.1", "0"},
                         {"127.0.0.1", ""},           {"127.0.0.1", nullptr},
                         {"", port.c_str()},          {nullptr, port.c_str()}};
  SocCGIMwspClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + "," +
                 (c.port ? c.port : "(null)"));
    EXPECT_FALSE(client.connectServer(c.host, c.port));
    EXPECT_EQ(client.socket().handle(), Socket::kInvalidHandle);
    EXPECT_STREQ(client.serverAddress(), "");
    EXPECT_STREQ(client.serverPort(), "");
  }
  // The same client connects after failed attempts.
  TestPort listening(true);
  EXPECT_TRUE(client.connectServer("127.0.0.1", listening.portText().c_str()));
}

TEST(SocCGIMwspClient, PortTextReadsLikeAtoiLow16Bits) {
  struct Case {
    const char* text;
    uint16_t port;
  };
  const Case kCases[] = {
      {"18155", 18155},
      {" 80", 80},
      {"80x", 80},
      {"+81", 81},
      {"x80", 0},
      {"", 0},
      {nullptr, 0},
      {"65536", 0},
      {"65617", 81},
      {"-1", 65535},
      {"99999999999999999999", 65535},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(portFromText(c.text), c.port);
  }
}

TEST(MwspClient, RequestsAreCreatedValidAndDestroyed) {
  SocCGIMwspClient client;
  EXPECT_TRUE(IsValidClient(&client));
  EXPECT_FALSE(IsValidClient(nullptr));
  RequestRecord* request = client.createRequest();
  ASSERT_TRUE(IsValidRequest(request));
  EXPECT_EQ(request->body.storedLength(), 0u);
  client.destroyRequest(request);
  client.destroyRequest(nullptr);
}

}  // namespace
