// Bad input and faults, each run through the built mwcgi program with an
// exact environment and a scripted application server on 127.0.0.1, and
// judged by the exact bytes of its output and its exit status.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::FieldOf;
using mwcgi_test::kHeader;
using mwcgi_test::kIndexName;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;

// The exit status as the process sees it: the low 8 bits of the code.
int Status(int code) { return code & 0xFF; }

std::string Int(uint32_t value) {
  const uint32_t wire = htonl(value);
  return std::string(reinterpret_cast<const char*>(&wire), 4);
}

// Kept apart from wire/mwsp_protocol.h on purpose: the tests check the bytes.
std::string Header(uint32_t kind, uint32_t marker = 0xFFFDFFFDu,
                   const std::string& magic = "MWSP") {
  return magic + Int(marker) + Int(kind);
}

class MwcgiHostile : public ::testing::Test {
 protected:
  ConfigDir dir;
};

// ---- The request ---------------------------------------------------------

TEST_F(MwcgiHostile, ContentLengthIsReadLeniently) {
  struct Case {
    const char* value;  // null: the variable is not set
    std::string input;
    int code;
    std::string body;  // what the server receives
  };
  const Case kCases[] = {
      {nullptr, "ignored", 0, ""},       {"", "ignored", 0, ""},
      {"abc", "ignored", 0, ""},         {"-1", "x", 603, ""},
      {"+5", "hello world", 0, "hello"}, {" 5", "hello world", 0, "hello"},
      {"2147483648", "x", 603, ""},      {"10", "four", 603, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\""
                                    : std::string("unset"));
    FakeAppServer server;
    ASSERT_TRUE(server.Start(Answer("body")));
    dir.WriteClientsForServer("shop", ServerAt(server.port()));
    MwcgiRun run = dir.Run("/cgi-bin/shop");
    if (c.value != nullptr)
      run.env.push_back(std::string("CONTENT_LENGTH=") + c.value);
    run.input = c.input;
    MwcgiResult result = RunMwcgi(run);
    server.Stop();
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(Status(c.code), result.exitStatus);
    if (c.code != 0) {
      EXPECT_EQ(ErrorOutput(c.code), result.out);
      EXPECT_FALSE(server.sawRequest);
      continue;
    }
    EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);
    ASSERT_TRUE(server.sawRequest);
    EXPECT_EQ(c.body, server.requestBody);
    EXPECT_EQ(c.value == nullptr ? "0" : c.value,
              FieldOf(server, "CONTENT_LENGTH"));
  }
}

// Web servers turn a query string without "=" into command-line words; they
// must not change what the gateway does.
TEST_F(MwcgiHostile, CommandLineWordsChangeNothing) {
  const std::vector<std::vector<std::string>> kWords = {
      {}, {"-h"}, {"--config=/x"}, {"-h", "--config=/x", "nph-other"}};
  for (const auto& words : kWords) {
    SCOPED_TRACE(words.size());
    FakeAppServer server;
    ASSERT_TRUE(server.Start(Answer("body")));
    dir.WriteClientsForServer("shop", ServerAt(server.port()));
    MwcgiRun run = dir.Run("/cgi-bin/shop");
    run.moreArgs = words;
    MwcgiResult result = RunMwcgi(run);
    server.Stop();
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);
    EXPECT_EQ("/cgi-bin/shop", FieldOf(server, "COMMANDLINE"));
  }
}

// ---- The server ----------------------------------------------------------

TEST_F(MwcgiHostile, ServerThatNeverAnswersGives605AfterTheTimeOut) {
  FakeAppServer server;
  server.holdAfterScript = true;
  ASSERT_TRUE(server.Start({}));
  dir.WriteClientsForServer("shop", ServerAt(server.port()),
                            "CLIENTIOTIMEOUT=1\r\n");
  MwcgiResult result = RunMwcgi(dir.Run("/cgi-bin/shop"));
  server.Stop();
  EXPECT_TRUE(server.sawRequest);
  EXPECT_EQ(Status(605), result.exitStatus);
  EXPECT_EQ(ErrorOutput(605), result.out);
  EXPECT_GE(result.elapsedMs, 900);
  EXPECT_LT(result.elapsedMs, 15000);
}

// The server reads the start of the request and then nothing more: the
// request (larger than the socket buffers) cannot be written within the
// one-second time-out.
TEST_F(MwcgiHostile, ServerThatStopsReadingMidRequestGives604) {
  FakeAppServer server;
  server.requestReadLimit = 100;
  ASSERT_TRUE(server.Start({}));
  // The body is larger than the default limit too.
  dir.WriteClientsForServer("shop", ServerAt(server.port()),
                            "CLIENTIOTIMEOUT=1\r\nMAXREQUESTBODY=64M\r\n");
  MwcgiRun run = dir.Run("/cgi-bin/shop");
  const size_t kBodySize = 32 * 1024 * 1024;
  run.env.push_back("CONTENT_LENGTH=" + std::to_string(kBodySize));
  run.input = std::string(kBodySize, 'b');
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(Status(604), result.exitStatus);
  EXPECT_EQ(ErrorOutput(604,
                        "The request was sent to the MarbleWick Server on IP "
                        "127.0.0.1 Port " +
                            std::to_string(server.port())),
            result.out);
}

// Frames that break off or are wrong. The server then holds the connection
// open (or closes it where the case says), so a gateway that waited for
// more would only end at its time-out of 10 s: each must end at once with
// 605, never with 0.
TEST_F(MwcgiHostile, BrokenFramesGive605AtOnce) {
  const std::string text = Int(5) + "hello";
  struct Case {
    const char* what;
    std::string bytes;
    bool close;
  };
  const Case kCases[] = {
      {"close inside the magic", "MW", true},
      {"close after the marker", "MWSP" + Int(0xFFFDFFFDu), true},
      {"close inside a length", Header(4) + "\0\0", true},
      {"close inside a text", Header(4) + Int(10) + "abc", true},
      {"close before END! of a chunk", Header(4) + text, true},
      {"close before END! of the end", Header(7), true},
      {"close before END! of a file request", Header(2) + Int(1) + "x", true},
      {"wrong end mark", Header(4) + text + "END?", false},
      {"length 0xFFFFFFFF", Header(4) + Int(0xFFFFFFFFu) + "abcd", false},
      {"length 0x80000000", Header(4) + Int(0x80000000u) + "abcd", false},
      {"length 0x80000000 in a header block",
       Header(6) + Int(0x80000000u) + "HTTP", false},
      {"length 0x80000000 in a file request",
       Header(2) + Int(0x80000000u) + "path", false},
      {"bad magic", Header(4, 0xFFFDFFFDu, "MWSQ") + text + "END!", false},
      {"lower-case magic", Header(4, 0xFFFDFFFDu, "mwsp") + text + "END!",
       false},
      {"marker 0", Header(4, 0) + text + "END!", false},
      {"marker 0 on the end", Header(7, 0) + "END!", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeAppServer server;
    server.holdAfterScript = !c.close;
    ASSERT_TRUE(server.Start({{Step::kRaw, 0, c.bytes}}));
    dir.WriteClientsForServer("shop", ServerAt(server.port()),
                              "CLIENTIOTIMEOUT=10\r\n");
    MwcgiRun run = dir.Run("/cgi-bin/shop");
    // Where the build has AddressSanitizer, an allocation near the length
    // claimed ends the program with a report.
    run.env.push_back(
        "ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0");
    MwcgiResult result = RunMwcgi(run);
    server.Stop();
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(Status(605), result.exitStatus);
    EXPECT_EQ(ErrorOutput(605), result.out);
    EXPECT_LT(result.elapsedMs, 8000);
  }
}

// The web server stops reading the answer part-way: the gateway carries
// the conversation on to its end (every chunk acknowledged) and is not
// killed by SIGPIPE.
TEST_F(MwcgiHostile, WebServerClosingStandardOutputMidAnswer) {
  std::vector<Step> script = {{Step::kMessage, 6, kHeader}};
  for (int i = 0; i < 40; ++i) {
    script.push_back({Step::kMessage, 4, std::string(8192, 'a' + i % 26)});
  }
  script.push_back({Step::kMessage, 7, ""});
  FakeAppServer server;
  ASSERT_TRUE(server.Start(script));
  dir.WriteClientsForServer("shop", ServerAt(server.port()));
  MwcgiRun run = dir.Run("/cgi-bin/shop");
  run.stopReadingOutputAfter = 1000;
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("", server.failure);
  EXPECT_EQ(41u, server.answers.size());
}

// ---- The client definition -----------------------------------------------

// Server-entry fields hold 31 characters; a longer field fails its entry.
TEST_F(MwcgiHostile, ServerEntryFieldsOf31And32Characters) {
  struct Case {
    const char* what;
    std::string (*entry)(uint16_t port);
    bool connects;
  };
  const Case kCases[] = {
      {"port of 31",
       [](uint16_t port) {
         const std::string p = std::to_string(port);
         return "127.0.0.1," + std::string(31 - p.size(), '0') + p;
       },
       true},
      {"port of 32",
       [](uint16_t port) {
         const std::string p = std::to_string(port);
         return "127.0.0.1," + std::string(32 - p.size(), '0') + p;
       },
       false},
      {"tag of 31",
       [](uint16_t port) {
         return std::string(31, 't') + ",127.0.0.1," + std::to_string(port);
       },
       true},
      {"tag of 32",
       [](uint16_t port) {
         return std::string(32, 't') + ",127.0.0.1," + std::to_string(port);
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeAppServer server;
    ASSERT_TRUE(server.Start(Answer("body")));
    const std::string entry = c.entry(server.port());
    dir.WriteClientsForServer("shop", entry);
    MwcgiResult result = RunMwcgi(dir.Run("/cgi-bin/shop"));
    server.Stop();
    EXPECT_EQ(c.connects, server.sawRequest);
    if (c.connects) {
      EXPECT_EQ(0, result.exitStatus);
      EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);
    } else {
      EXPECT_EQ(Status(602), result.exitStatus);
      EXPECT_EQ(ErrorOutput(602,
                            "Tried connecting to MarbleWick Server for client "
                            "shop on " +
                                entry),
                result.out);
    }
  }
}

// A user reference counts only at 28 or 36 characters: then it picks the
// server and loses its prefix on the way; at any other length it does
// neither, and the fail-over picks one of the two servers.
TEST_F(MwcgiHostile, UserReferencesOfEveryLengthAroundTheTwoForms) {
  const std::string digits = "0123456789abcdef01234567";
  struct Case {
    size_t length;
    bool addressed;
  };
  const Case kCases[] = {{27, false}, {28, false}, {29, false},
                         {35, true},  {36, true},  {37, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    FakeAppServer a;
    FakeAppServer b;
    ASSERT_TRUE(a.Start(Answer("body")));
    ASSERT_TRUE(b.Start(Answer("body")));
    char port[8];
    std::snprintf(port, sizeof(port), "%04X", b.port());
    // b's tag, or b's address and port, then digits, to the length.
    std::string reference =
        c.addressed ? "7F000001" + std::string(port) : "b0b0";
    while (reference.size() < c.length) {
      reference += digits[reference.size() % digits.size()];
    }
    reference.resize(c.length);
    const std::string list =
        "a0a0," + ServerAt(a.port()) + ":b0b0," + ServerAt(b.port());
    dir.WriteClientsForServer("shop", list);
    MwcgiRun run = dir.Run("/cgi-bin/shop");
    run.env.push_back("HTTP_COOKIE=x=1; MarbleWick_UserReference=" + reference);
    MwcgiResult result = RunMwcgi(run);
    a.Stop();
    b.Stop();
    EXPECT_EQ(0, result.exitStatus);
    ASSERT_NE(a.sawRequest, b.sawRequest);
    const FakeAppServer& chosen = a.sawRequest ? a : b;
    char affinity[16];
    std::snprintf(affinity, sizeof(affinity), "7F000001%04X",
                  chosen.sawRequest && &chosen == &a ? a.port() : b.port());
    if (c.length == 28 || c.length == 36) {
      EXPECT_TRUE(b.sawRequest);
      const std::string stripped = reference.substr(c.length - 24);
      EXPECT_EQ("x=1; MarbleWick_UserReference=" + stripped +
                    "; MarbleWickClient=shop; marblewick_cgiIP=" +
                    (c.addressed ? std::string(affinity) : "b0b0"),
                FieldOf(chosen, "HTTP_COOKIE"));
    } else {
      EXPECT_EQ("x=1; MarbleWick_UserReference=" + reference +
                    "; MarbleWickClient=shop; marblewick_cgiIP=" + affinity,
                FieldOf(chosen, "HTTP_COOKIE"));
    }
  }
}

TEST_F(MwcgiHostile, ServerListWithEmptyEntries) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(Answer("body")));
  dir.WriteClientsForServer("shop", "::" + ServerAt(server.port()) + "::");
  MwcgiResult result = RunMwcgi(dir.Run("/cgi-bin/shop"));
  server.Stop();
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);

  // Nothing but separators names no server.
  dir.WriteClientsForServer("shop", ":");
  result = RunMwcgi(dir.Run("/cgi-bin/shop"));
  EXPECT_EQ(Status(602), result.exitStatus);
  EXPECT_EQ(ErrorOutput(602,
                        "Tried connecting to MarbleWick Server for client "
                        "shop on "),
            result.out);
}

// clients.ini as it may be found: at and past the size limit, with zero
// bytes, with LF alone, ending in a backslash. A file that is read as it
// is stays byte for byte as it was.
TEST_F(MwcgiHostile, DefinitionsFilesAtTheEdges) {
  const std::string kParseError =
      "An error occurred while parsing the config file %s for client shop. "
      "Check the file format is correct and the owner of the http process "
      "has file permissions to read the file. (CLIENT_CONFIG_ERR_WRITE_STANZA)";
  struct Case {
    const char* what;
    std::string (*file)(const std::string& server);
    int code;
  };
  auto padded = [](const std::string& server, size_t size) {
    std::string head =
        std::string("[") + kIndexName +
        "]\r\nshop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=" + server + "\r\n\r\n;";
    return head + std::string(size - head.size() - 2, 'c') + "\r\n";
  };
  static auto padded131072 = [padded](const std::string& s) {
    return padded(s, 131072);
  };
  static auto padded131073 = [padded](const std::string& s) {
    return padded(s, 131073);
  };
  const Case kCases[] = {
      {"131072 bytes", [](const std::string& s) { return padded131072(s); }, 0},
      {"131073 bytes", [](const std::string& s) { return padded131073(s); },
       601},
      {"zero bytes",
       [](const std::string& s) {
         using namespace std::string_literals;
         return "["s + kIndexName +
                "]\r\nshop=\r\n\r\n; a\0comment\r\n[shop]\r\nNOTE=a\0b\r\n"s +
                "MARBLEWICK_SERVER=" + s + "\r\n";
       },
       0},
      {"LF alone",
       [](const std::string& s) {
         return std::string("[") + kIndexName + "]\nshop=\n\n[shop]\n" +
                "MARBLEWICK_SERVER=" + s + "\nCLIENTIOTIMEOUT=5\n";
       },
       0},
      {"trailing backslash",
       [](const std::string& s) {
         return std::string("[") + kIndexName + "]\r\nshop=\r\n\r\n[shop]\r\n" +
                "MARBLEWICK_SERVER=" + s + "\\";
       },
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeAppServer server;
    ASSERT_TRUE(server.Start(Answer("body")));
    std::string bytes = c.file(ServerAt(server.port()));
    if (std::string(c.what) == "zero bytes") {
      ASSERT_EQ(2, std::count(bytes.begin(), bytes.end(), '\0'));
    }
    dir.WriteClients(bytes);
    MwcgiResult result = RunMwcgi(dir.Run("/cgi-bin/shop"));
    server.Stop();
    EXPECT_EQ(Status(c.code), result.exitStatus);
    if (c.code == 0) {
      EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);
    } else {
      std::string detail = kParseError;
      detail.replace(detail.find("%s"), 2, dir.clientsPath());
      EXPECT_EQ(ErrorOutput(c.code, detail), result.out);
    }
    EXPECT_EQ(bytes, dir.ReadClients());
  }
}

// A client name that clients.ini cannot hold (";" in an index entry, "]"
// in a stanza name) fails that client's start-up and leaves the file, and
// with it every other client, as it was.
TEST_F(MwcgiHostile, ClientNameTheFileCannotHoldLeavesItUntouched) {
  const std::string file = std::string("[") + kIndexName +
                           "]\r\nother=\r\n\r\n[other]\r\n"
                           "MARBLEWICK_SERVER=127.0.0.1,1\r\n\r\n";
  for (const char* name : {"shop;1", "shop]", "shop=1", "shop[1"}) {
    SCOPED_TRACE(name);
    dir.WriteClients(file);
    MwcgiResult result = RunMwcgi(dir.Run(std::string("/cgi-bin/") + name));
    EXPECT_EQ(Status(601), result.exitStatus);
    EXPECT_EQ(ErrorOutput(601,
                          "An error occurred while parsing the config "
                          "file " +
                              dir.clientsPath() + " for client " + name +
                              ". Check the file format is correct and "
                              "the owner of the http process has file "
                              "permissions to read the file. "
                              "(CLIENT_CONFIG_ERR_STANZA)"),
              result.out);
    EXPECT_EQ(file, dir.ReadClients());
  }
}

// Started without standard input and standard error, the gateway still
// writes clients.ini whole and answers: descriptors 0 and 2 are taken by
// /dev/null before the file or the socket is opened.
TEST_F(MwcgiHostile, MissingStandardDescriptorsDoNotReachFileOrSocket) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(Answer("body")));
  dir.WriteClients(std::string("[") + kIndexName +
                   "]\r\nshop=\r\n\r\n[shop]\r\nMARBLEWICK_HOST=127.0.0.1\r\n"
                   "MARBLEWICK_PORT=" +
                   std::to_string(server.port()) + "\r\n");
  MwcgiRun run = dir.Run("/cgi-bin/shop");
  run.input.reset();
  run.closeStandardError = true;
  MwcgiResult result = RunMwcgi(run);
  server.Stop();
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "body", result.out);
  EXPECT_EQ("", server.failure);
  EXPECT_EQ(std::string("[") + kIndexName + "]\r\nshop=\r\n\r\n[shop]\r\n" +
                "MARBLEWICK_HOST=127.0.0.1\r\nMARBLEWICK_PORT=" +
                std::to_string(server.port()) +
                "\r\nMARBLEWICK_SERVER=" + ServerAt(server.port()) + "\r\n\r\n",
            dir.ReadClients());
}

}  // namespace
