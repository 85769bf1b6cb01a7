// Starts mwsp-demo-server and talks to it with a tiny hand-written gateway.
// The request and acknowledgements are encoded here byte by byte, apart
// from the server's own encoder, so that a framing fault shows.

#include "demo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Kept apart from wire/mwsp_protocol.h on purpose: the tests check the bytes.
const char* const kFieldNames[25] = {
    "QUERY_STRING",   "PATH_INFO",    "PATH_TRANSLATED", "REQUEST_METHOD",
    "REMOTE_HOST",    "REMOTE_IDENT", "REMOTE_USER",     "REMOTE_PASSWD",
    "REMOTE_NAME",    "REMOTE_PORT",  "SERVER_NAME",     "SERVER_PORT",
    "SCRIPT_NAME",    "HTTP_REFERER", "HTTP_USER_AGENT", "CONTENT_TYPE",
    "CONTENT_LENGTH", "PLUGIN",       "REMOTE_ADDR",     "HTTP_COOKIE",
    "COMMANDLINE",    "HTTP_FROM",    "HTTP_ACCEPT",     "SOAPACTION",
    "FULLHEADER"};

// Encodes big-endian, most significant byte first: Be32(11) gives the bytes 00 00 00 0B. Every
// count, length, marker and kind the tests send goes through here.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// Kept apart from wire/mwsp_protocol.h on purpose: the tests check the bytes.
std::string Header(uint32_t kind, uint32_t marker = 0xFFFDFFFDu) {
  // A header is twelve bytes: the four letters MWSP, the marker and the kind, each of the last two
  // as Be32. The marker parameter lets the malformed-request test send 0 instead, while every
  // other caller takes the default.
  return "MWSP" + Be32(marker) + Be32(kind);
}

// A text item is its length as Be32 followed by the raw bytes, so embedded NUL bytes survive.
// Counted("POST") is 00 00 00 04 followed by POST.
std::string Counted(const std::string& bytes) {
  return Be32(static_cast<uint32_t>(bytes.size())) + bytes;
}

// values[i] is the value paired with kFieldNames[i], so the vector must keep its 25 entries or
// encode reads past its end.
struct TestRequest {
  uint32_t documentTime = 1234;
  std::string body = "hello=world";
  std::vector<std::string> values = std::vector<std::string>(25);

  // These defaults are what the echo test looks for. Index 0 is QUERY_STRING, 3 is REQUEST_METHOD,
  // 16 is CONTENT_LENGTH (matching the 11-byte default body), 19 is HTTP_COOKIE and 20 is
  // COMMANDLINE.
  TestRequest() {
    values[0] = "a=1&b=2";
    values[3] = "POST";
    values[16] = "11";
    values[19] = "MWCLIENT=gw";
    values[20] = "/cgi/gw";
  }

  // The wire order is a kind-1 header, the document time, the counted body, then 25 pairs of
  // counted name and counted value in table order, then END!. With the defaults the body part is
  // 00 00 00 0B followed by hello=world.
  std::string encode() const {
    std::string m = Header(1) + Be32(documentTime) + Counted(body);
    for (int i = 0; i < 25; ++i) {
      m += Counted(kFieldNames[i]) + Counted(values[i]);
    }
    return m + "END!";
  }
};

// An acknowledgement is a header of the acknowledged kind, the count 1 and the end mark.
// WaitsForEachAcknowledgement sends one of the wrong kind to see the server give up.
std::string Ack(uint32_t kind) { return Header(kind) + Be32(1) + "END!"; }

// The server program, started with --port 0 and the given options.
class ServerProcess {
 public:
  // SIGKILL followed by a blocking waitpid keeps a server from outliving a test that failed before
  // stopping it. After a successful waitExit, pid_ is -1 and this is skipped.
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts the server and reads its port from the first line it prints.
  void start(std::vector<std::string> args) {
    // The pipe brings the child's stdout back, so the parent can read the port line.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // With --port 0 the kernel picks a free port and the server reports it. The program path from
    // MWSP_DEMO_SERVER becomes argv[0] for execv.
    args.insert(args.begin(), {MWSP_DEMO_SERVER, "--port", "0"});
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The pipe's write end becomes the child's stdout. If execv fails, the child exits with 127
      // and the parent's read sees end of file.
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      close(pipeFds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent closes its write end so that a child which dies early yields end of file at once,
    // instead of leaving the pipe open until poll's 20-second limit.
    close(pipeFds[1]);
    out_ = pipeFds[0];
    std::string line;
    // The port line may arrive across several reads, so reading stops only at a newline. Bytes
    // after the newline stay in line, but stoi stops at the first non-digit.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 20000)) << "server printed no port";
      char c[64];
      const ssize_t n = read(out_, c, sizeof(c));
      ASSERT_GT(n, 0) << "server ended before listening";
      line.append(c, static_cast<size_t>(n));
    }
    const std::string prefix = "listening on 127.0.0.1:";
    // rfind at position 0 matches only at the start, so this checks that the line begins with the
    // prefix.
    ASSERT_EQ(0u, line.rfind(prefix, 0)) << line;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
    ASSERT_NE(0, port_);
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits for the server to end; its exit status, or -1.
  int waitExit() {
    // Polls with WNOHANG 400 times, 50 ms apart, giving up after about 20 seconds. Death by a
    // signal returns -1, the same as a time-out.
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  int stop() {
    // SIGTERM sets the server's stop flag. RunServer then returns the status of its accept loop
    // and removes any pid file.
    kill(pid_, SIGTERM);
    return waitExit();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

// The gateway side of one connection.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    // The 10-second receive time-out makes every read fail rather than hang on a silent server.
    // connected_ records whether connect worked, and tests check it before sending.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Peer() { closeNow(); }

  bool connected() const { return connected_; }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool send(const std::string& bytes) {
    // This is a single send call: a partial send counts as failure rather than being retried.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Loops until count bytes have arrived. End of file (0), an error or the receive time-out gives
  // false and leaves out partly filled.
  bool read(size_t count, std::string* out) {
    out->resize(count);
    size_t done = 0;
    while (done < count) {
      const ssize_t n = recv(fd_, out->data() + done, count - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The inverse of Be32: the first byte received is the most significant.
  bool readU32(uint32_t* v) {
    std::string b;
    if (!read(4, &b)) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    *v = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
         (uint32_t{u[2]} << 8) | u[3];
    return true;
  }

  // Reads a header and returns its kind; checks magic and marker.
  ::testing::AssertionResult readHeader(uint32_t* kind) {
    std::string magic;
    uint32_t marker = 0;
    // Magic, marker and kind are read in wire order. The kind is returned even when the magic or
    // marker is wrong, but the result is then a failure.
    if (!read(4, &magic) || !readU32(&marker) || !readU32(kind)) {
      return ::testing::AssertionFailure() << "no header";
    }
    if (magic != "MWSP" || marker != 0xFFFDFFFDu) {
      return ::testing::AssertionFailure() << "bad magic or marker";
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult readText(std::string* text) {
    uint32_t n = 0;
    // The length prefix sizes the string before the payload is read, so the text may hold NUL
    // bytes.
    if (!readU32(&n) || !read(n, text)) {
      return ::testing::AssertionFailure() << "no text";
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult readEndMark() {
    std::string mark;
    if (!read(4, &mark) || mark != "END!") {
      return ::testing::AssertionFailure() << "no end mark";
    }
    return ::testing::AssertionSuccess();
  }

  // True when the server closed the connection (after any bytes it sent).
  bool closedByServer() {
    // Drains whatever the server still sends, one byte at a time, until end of file. A reset also
    // counts as closed, since closing with unread data pending makes TCP send one. The receive
    // time-out returns false.
    char c;
    for (;;) {
      const ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // True when nothing arrives within ms.
  bool silentFor(int ms) {
    // poll returns 0 only when the time ran out with nothing readable. A close by the server
    // counts as readable, so an early close also fails this check.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The whole answer as a gateway sees it.
struct Answer {
  std::string header;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string b;
    for (const std::string& c : chunks) b += c;
    return b;
  }
};

// Reads header block, chunks and end, acknowledging as the gateway does.
void ReadAnswer(Peer& peer, Answer* answer) {
  // Follows the gateway's part. A kind-6 header block is acknowledged with Ack(6), then kind-4
  // chunks each with Ack(4), until kind 7. Fatal asserts here only leave this function, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  uint32_t kind = 0;
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_EQ(6u, kind);
  ASSERT_TRUE(peer.readText(&answer->header));
  ASSERT_TRUE(peer.readEndMark());
  ASSERT_TRUE(peer.send(Ack(6)));
  for (;;) {
    ASSERT_TRUE(peer.readHeader(&kind));
    // Kind 7 carries no text; its end mark is read after the loop.
    if (kind == 7) break;
    ASSERT_EQ(4u, kind);
    std::string chunk;
    ASSERT_TRUE(peer.readText(&chunk));
    ASSERT_TRUE(peer.readEndMark());
    answer->chunks.push_back(chunk);
    ASSERT_TRUE(peer.send(Ack(4)));
  }
  ASSERT_TRUE(peer.readEndMark());
}

void RunOnce(const std::vector<std::string>& args, const TestRequest& request,
             Answer* answer) {
  // With --once the server must close the connection after the answer and exit 0, because the
  // conversation succeeded.
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start(args));
  Peer peer(server.port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(request.encode()));
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(peer, answer));
  EXPECT_TRUE(peer.closedByServer());
  EXPECT_EQ(0, server.waitExit());
}

TEST(DemoServer, EchoesEveryFieldOfTheRequest) {
  TestRequest request;
  // A value holding '=' and a newline must come back verbatim in its NAME=value line.
  request.values[5] = "with = and\nnewline";
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(RunOnce({"--once"}, request, &answer));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
            answer.header);
  ASSERT_EQ(1u, answer.chunks.size());
  const std::string echo = answer.body();
  for (const char* line : {"method: POST\n", "query: a=1&b=2\n",
                           "document-time: 1234\n", "body-size: 11\n"}) {
    EXPECT_NE(std::string::npos, echo.find(line)) << line;
  }
  for (int i = 0; i < 25; ++i) {
    const std::string line =
        std::string(kFieldNames[i]) + "=" + request.values[i] + "\n";
    EXPECT_NE(std::string::npos, echo.find(line)) << line;
  }
  EXPECT_EQ(std::string::npos, echo.find("hello=world"))
      << "the body is echoed only with --echo-body";
}

TEST(DemoServer, EchoBodyAddsTheBodyBytes) {
  TestRequest request;
  // The 7-byte body contains a NUL, so std::string's length constructor is needed. The expected
  // line is built the same way for the same reason.
  request.body = std::string("bin\0ary", 7);
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(RunOnce({"--once", "--echo-body"}, request, &answer));
  EXPECT_NE(std::string::npos,
            answer.body().find(std::string("body: bin\0ary\n", 14)));
}

// The server reads through a buffer: a request must be understood whatever
// pieces it arrives in, with a body below, at and above the buffer's size.
TEST(DemoServer, ReadsRequestsInAnyPieces) {
  struct Case {
    size_t piece;
    size_t bodyBytes;
  };
  // Piece 1 forces a receive per byte. A body of 65536 + 3 overflows the server's 64 KiB buffer by
  // three bytes, and 65536 equals it exactly. The last two cases send pieces larger than the
  // buffer, down to a single send for the whole request.
  for (const Case& c : {Case{1, 100}, Case{7, 65536 + 3}, Case{4096, 65536},
                        Case{65536 + 5, 200000}, Case{1 << 20, 200000}}) {
    SCOPED_TRACE(testing::Message()
                 << "pieces of " << c.piece << ", body of " << c.bodyBytes);
    TestRequest request;
    request.body.assign(c.bodyBytes, 'x');
    // A distinct last byte makes a lost or shifted final byte fail the find.
    request.body.back() = 'z';
    request.values[16] = std::to_string(c.bodyBytes);
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(server.start({"--once", "--echo-body"}));
    Peer peer(server.port());
    ASSERT_TRUE(peer.connected());
    const std::string bytes = request.encode();
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      ASSERT_TRUE(peer.send(bytes.substr(at, c.piece)));
    }
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(ReadAnswer(peer, &answer));
    EXPECT_NE(std::string::npos,
              answer.body().find("body: " + request.body + "\n"));
    EXPECT_NE(std::string::npos,
              answer.body().find("CONTENT_LENGTH=" + request.values[16]));
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_EQ(0, server.waitExit());
  }
}

TEST(DemoServer, SplitsTheBodyIntoChunks) {
  TestRequest request;
  Answer whole;
  ASSERT_NO_FATAL_FAILURE(RunOnce({"--once"}, request, &whole));
  const size_t total = whole.body().size();
  ASSERT_GT(total, 100u);

  struct Case {
    std::vector<std::string> args;
    size_t chunks;
    size_t firstSize;
  };
  // Expected first sizes use ceiling division. With 301 echo bytes, --chunks 3 gives a first chunk
  // of (301 + 2) / 3 = 101, and --chunk-size 10 gives (301 + 9) / 10 = 31 chunks. A chunk size
  // larger than the echo gives one chunk.
  const Case kCases[] = {
      {{"--chunks", "3"}, 3, (total + 2) / 3},
      {{"--chunks", "1"}, 1, total},
      {{"--chunk-size", "10"}, (total + 9) / 10, 10},
      {{"--chunk-size", "100000"}, 1, total},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.push_back("--once");
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(RunOnce(args, request, &answer));
    EXPECT_EQ(c.chunks, answer.chunks.size());
    EXPECT_EQ(c.firstSize, answer.chunks[0].size());
    EXPECT_EQ(whole.body(), answer.body());
  }
}

TEST(DemoServer, MoreChunksThanBytesSendsEmptyChunks) {
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(
      RunOnce({"--once", "--body-bytes", "2", "--chunks", "4"}, TestRequest(),
              &answer));
  // Two bytes over four chunks: the first two get one pattern byte each, and the last two are sent
  // empty.
  ASSERT_EQ(4u, answer.chunks.size());
  EXPECT_EQ("a", answer.chunks[0]);
  EXPECT_EQ("b", answer.chunks[1]);
  EXPECT_EQ("", answer.chunks[2]);
  EXPECT_EQ("", answer.chunks[3]);
}

TEST(DemoServer, SyntheticBodyFollowsThePattern) {
  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> sizes;
  };
  // With no split option, 200000 bytes go in 65536-byte chunks: three full ones and 200000 - 3 *
  // 65536 = 3392. 1000 bytes in 300-byte chunks gives 300, 300, 300, 100. Zero bytes still gives
  // one empty chunk.
  const Case kCases[] = {
      {{"--body-bytes", "200000"}, {65536, 65536, 65536, 3392}},
      {{"--body-bytes", "1000", "--chunk-size", "300"}, {300, 300, 300, 100}},
      {{"--body-bytes", "0"}, {0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.push_back("--once");
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(RunOnce(args, TestRequest(), &answer));
    ASSERT_EQ(c.sizes.size(), answer.chunks.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(c.sizes[i], answer.chunks[i].size()) << i;
    }
    const std::string body = answer.body();
    for (size_t i = 0; i < body.size(); ++i) {
      // Stops at the first byte off the pattern so that one fault gives a single failure message.
      if (body[i] != demo::kSyntheticPattern[i % 64]) {
        ADD_FAILURE() << "byte " << i << " is off the pattern";
        break;
      }
    }
  }
}

TEST(DemoServer, StatusAndHeaderOptionsShapeTheHeaderBlock) {
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(
      RunOnce({"--once", "--status", "302 Found", "--header", "Location: /x",
               "--header", "X-Two: 2"},
              TestRequest(), &answer));
  // The header block is the status line, the default Content-Type, then each --header in
  // command-line order, then a blank line.
  EXPECT_EQ(
      "HTTP/1.0 302 Found\r\nContent-Type: text/plain\r\nLocation: /x\r\n"
      "X-Two: 2\r\n\r\n",
      answer.header);
}

// The file reply is echoed; with a synthetic body it is read through in
// pieces instead, and a header line says what came.
TEST(DemoServer, AsksForTheFileBeforeTheHeaderBlock) {
  struct Case {
    bool synthetic;  // with --body-bytes 5
    std::string reply;
    std::string header;  // a line of the header block, or ""
    std::string body;    // part of the body
  };
  // data holds a NUL and 0xff, so the echo must carry raw bytes. large is bigger than the server's
  // 64 KiB read buffer.
  const std::string data("PK\0\x01\xff", 5);
  const std::string large(200000, 'f');
  // A file reply is a kind-3 header and the status count. Status 1 adds the counted data; status 0
  // goes straight to the end mark.
  const Case kCases[] = {
      {false, Header(3) + Be32(1) + Counted(data) + "END!", "",
       "file: /srv/f.txt status=1 size=5\nfile-data: " + data + "\n"},
      {false, Header(3) + Be32(0) + "END!", "",
       "file: /srv/f.txt status=0 size=0\n"},
      {true, Header(3) + Be32(1) + Counted(large) + "END!",
       "\r\nX-Demo-File: status=1 size=200000\r\n", "abcde"},
      {true, Header(3) + Be32(0) + "END!",
       "\r\nX-Demo-File: status=0 size=0\r\n", "abcde"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> args = {"--once", "--file", "/srv/f.txt"};
    if (c.synthetic) args.insert(args.end(), {"--body-bytes", "5"});
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(server.start(args));
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(TestRequest().encode()));
    uint32_t kind = 0;
    // Kind 2, the file request, must come before any header block, carrying the --file path as
    // text.
    ASSERT_TRUE(peer.readHeader(&kind));
    ASSERT_EQ(2u, kind);
    std::string path;
    ASSERT_TRUE(peer.readText(&path));
    ASSERT_TRUE(peer.readEndMark());
    EXPECT_EQ("/srv/f.txt", path);
    ASSERT_TRUE(peer.send(c.reply));
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(ReadAnswer(peer, &answer));
    EXPECT_EQ(c.synthetic,
              answer.header.find("X-Demo-File") != std::string::npos);
    // For the echo cases c.header is empty, which find locates at 0, so only the synthetic cases
    // really test this.
    EXPECT_NE(std::string::npos, answer.header.find(c.header));
    EXPECT_NE(std::string::npos, answer.body().find(c.body));
    EXPECT_EQ(0, server.waitExit());
  }
}

TEST(DemoServer, WaitsForEachAcknowledgement) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--once", "--chunks", "2"}));
  Peer peer(server.port());
  ASSERT_TRUE(peer.send(TestRequest().encode()));
  uint32_t kind = 0;
  std::string text;
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_EQ(6u, kind);
  ASSERT_TRUE(peer.readText(&text));
  ASSERT_TRUE(peer.readEndMark());
  // The server must hold the first chunk until the header block is acknowledged; 300 ms of silence
  // stands for that.
  EXPECT_TRUE(peer.silentFor(300)) << "a chunk came before the header's ack";
  ASSERT_TRUE(peer.send(Ack(6)));
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_EQ(4u, kind);
  ASSERT_TRUE(peer.readText(&text));
  ASSERT_TRUE(peer.readEndMark());
  EXPECT_TRUE(peer.silentFor(300)) << "a chunk came before the chunk's ack";
  // An acknowledgement of the wrong kind ends the conversation.
  ASSERT_TRUE(peer.send(Ack(6)));
  // After the wrong acknowledgement the server closes, and --once exits 1 because the conversation
  // failed.
  EXPECT_TRUE(peer.closedByServer());
  EXPECT_EQ(1, server.waitExit());
}

TEST(DemoServer, PausesBeforeEachChunkAfterTheFirst) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--once", "--body-bytes", "4", "--chunks", "2", "--pause-ms", "1000"}));
  Peer peer(server.port());
  ASSERT_TRUE(peer.send(TestRequest().encode()));
  uint32_t kind = 0;
  std::string text;
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_TRUE(peer.readText(&text));
  ASSERT_TRUE(peer.readEndMark());
  ASSERT_TRUE(peer.send(Ack(6)));
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_EQ(4u, kind);
  ASSERT_TRUE(peer.readText(&text));
  ASSERT_TRUE(peer.readEndMark());
  EXPECT_EQ("ab", text);
  ASSERT_TRUE(peer.send(Ack(4)));
  EXPECT_TRUE(peer.silentFor(500)) << "the second chunk came without a pause";
  ASSERT_TRUE(peer.readHeader(&kind));
  ASSERT_EQ(4u, kind);
  ASSERT_TRUE(peer.readText(&text));
  EXPECT_EQ("cd", text);
}

TEST(DemoServer, MalformedRequestsCloseTheConnectionUnanswered) {
  // Each case is cut from the good encoding: substr(4) keeps all after the magic, and substr(12)
  // all after the header. 0xFFFFFFFF exceeds the default 256 MiB body limit. 0x7FFFFFFF, the first
  // field name's length after time 0 and an empty body, exceeds the 1 MiB text limit.
  const std::string good = TestRequest().encode();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badEnd = good;
  badEnd[badEnd.size() - 1] = '?';
  const Case kCases[] = {
      {"wrong magic", "MWSQ" + good.substr(4)},
      {"wrong marker", Header(1, 0) + good.substr(12)},
      {"wrong kind", Header(4) + good.substr(12)},
      {"body length over the limit", Header(1) + Be32(0) + Be32(0xFFFFFFFFu)},
      {"field length over the limit",
       Header(1) + Be32(0) + Be32(0) + Be32(0x7FFFFFFFu)},
      {"missing end mark", badEnd},
      {"truncated", good.substr(0, good.size() - 10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    // A 500 ms I/O time-out lets the truncated case end quickly instead of after the default 30
    // seconds.
    ASSERT_NO_FATAL_FAILURE(server.start({"--once", "--io-timeout-ms", "500"}));
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(c.bytes));
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_EQ(1, server.waitExit());
  }
}

TEST(DemoServer, SurvivesGatewaysThatDisconnect) {
  char dir[] = "/tmp/demo_server_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string pidFile = std::string(dir) + "/server.pid";
  // Removes the directory however the test ends.
  struct Cleanup {
    std::string dir, file;
    ~Cleanup() {
      unlink(file.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{dir, pidFile};
  ServerProcess server;
  // Without --once the server keeps serving until SIGTERM, so one process must outlast every
  // broken gateway below.
  ASSERT_NO_FATAL_FAILURE(
      server.start({"--pid-file", pidFile, "--body-bytes", "1000000"}));
  {
    std::ifstream in(pidFile);
    long pid = 0;
    in >> pid;
    EXPECT_EQ(server.pid(), pid);
  }
  {
    Peer peer(server.port());
    // 30 bytes end inside the 11-byte body (12 header, 4 time, 4 length, 10 body). The Peer's
    // destructor then closes the connection.
    ASSERT_TRUE(peer.send(TestRequest().encode().substr(0, 30)));
  }
  {
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(TestRequest().encode()));
    uint32_t kind = 0;
    ASSERT_TRUE(peer.readHeader(&kind));
    // Five bytes of an acknowledgement, then a close, leave the server's read short.
    ASSERT_TRUE(peer.send(Ack(6).substr(0, 5)));
  }
  {
    // Leaves in the middle of a large answer without reading it.
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(TestRequest().encode()));
    Answer ignored;
    uint32_t kind = 0;
    ASSERT_TRUE(peer.readHeader(&kind));
    std::string text;
    ASSERT_TRUE(peer.readText(&text));
    ASSERT_TRUE(peer.readEndMark());
    // Nothing more is read, so the server's later writes into the closed connection fail.
    // MSG_NOSIGNAL keeps them from killing it.
    ASSERT_TRUE(peer.send(Ack(6)));
  }
  // This gateway still gets the whole million-byte answer, which shows the earlier failures left
  // the server serving.
  Peer last(server.port());
  ASSERT_TRUE(last.send(TestRequest().encode()));
  Answer answer;
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(last, &answer));
  EXPECT_EQ(1000000u, answer.body().size());
  EXPECT_EQ(0, server.stop());
  struct stat st;
  // stat must fail: a stopped server removes its pid file.
  EXPECT_NE(0, stat(pidFile.c_str(), &st)) << "pid file left behind";
}

TEST(DemoServer, ForkedConnectionsAreServedSideBySide) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--fork"}));
  // The first gateway stalls after its request; the second is served anyway.
  Peer first(server.port());
  ASSERT_TRUE(first.send(TestRequest().encode()));
  Peer second(server.port());
  ASSERT_TRUE(second.send(TestRequest().encode()));
  Answer answer;
  // Reading the second answer first only works with a process per connection. Otherwise the server
  // would still wait for the first gateway's acknowledgement, and this read would hit its
  // 10-second time-out.
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(second, &answer));
  Answer stalled;
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(first, &stalled));
  EXPECT_EQ(answer.body(), stalled.body());
  EXPECT_EQ(0, server.stop());
}

TEST(DemoServerOptions, RefusesBadCommandLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  };
  // 65536 is beyond a port's range, and -1 and 80x are malformed. --chunks 0 is refused, as are
  // --chunks together with --chunk-size and a chunk size too large for uint32_t. --body-bytes
  // 10000000000 is refused with --chunks 2 but accepted alone.
  const Case kCases[] = {
      {{"--port", "8080", "--chunks", "2"}, true},
      {{"--port", "65536"}, false},
      {{"--port", "-1"}, false},
      {{"--port", "80x"}, false},
      {{"--port"}, false},
      {{"--chunks", "0"}, false},
      {{"--chunks", "2", "--chunk-size", "5"}, false},
      {{"--chunk-size", "99999999999999999999999"}, false},
      {{"--body-bytes", "10000000000", "--chunks", "2"}, false},
      {{"--body-bytes", "10000000000"}, true},
      {{"--file", ""}, false},
      {{"--pause-ms", "1000"}, true},
      {{"--pause-ms", "1s"}, false},
      {{"--frobnicate"}, false},
  };
  for (const Case& c : kCases) {
    std::vector<const char*> argv = {"mwsp-demo-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + std::string(" ") +
                 (c.args.size() > 1 ? c.args[1] : ""));
    demo::Options options;
    std::string error;
    EXPECT_EQ(c.ok, demo::ParseOptions(static_cast<int>(argv.size()),
                                       argv.data(), &options, &error));
    // A success must leave error empty, and every refusal must explain itself.
    EXPECT_EQ(c.ok, error.empty()) << error;
  }
}

}  // namespace
