/*
 * Unit tests for ParseOptions and for RequestLimit from master.h. Each case calls Parse, which
 * prepends the program name so the words read like a real command line. The refusal tables give
 * Options a workers value of 77 first and check that it survives, which relies on ParseOptions
 * assigning *out only after every check passes. Other tests cover defaults, both value spellings,
 * listen forms, identities, the precedence of --help and --version, recycling options and page
 * paths.
 */
#include "options.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "master.h"

namespace mwfcgi {
namespace {

// The words are taken by value, so inserting argv[0] does not change the caller's list. The
// pointers must stay valid for the call, which is why the tests keep their long strings in named
// locals.
bool Parse(std::vector<const char*> words, Options* out, std::string* error) {
  words.insert(words.begin(), "mwfcgi");
  return ParseOptions(static_cast<int>(words.size()), words.data(), out, error);
}

// An empty line must succeed and give the defaults from options.h; allowGiven stays false, so the
// loopback default applies.
TEST(ParseOptions, Defaults) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_EQ(Options::Listen::kInherited, options.listen);
  EXPECT_EQ(kDefaultWorkers, options.workers);
  EXPECT_EQ(0u, options.maxRequests);
  EXPECT_EQ(0660u, options.socketMode);
  EXPECT_TRUE(options.client.empty());
  EXPECT_FALSE(options.allowGiven);
  EXPECT_EQ(60u, options.idleTimeoutSeconds);
  EXPECT_EQ(10u, options.requestTimeoutSeconds);
  EXPECT_EQ(60u, options.ioTimeoutSeconds);
  EXPECT_EQ(65536u, options.maxParamsBytes);
}

// The second parse reuses the same Options; because ParseOptions starts from a fresh record, the
// earlier values do not carry over.
TEST(ParseOptions, ConnectionLimits) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse(
      {"--listen", ":9000", "--allow=10.0.0.0/8,::1", "--idle-timeout", "5",
       "--request-timeout=2", "--io-timeout", "86400", "--max-params", "1024"},
      &options, &error))
      << error;
  EXPECT_TRUE(options.allowGiven);
  EXPECT_FALSE(options.allow.any);
  ASSERT_EQ(2u, options.allow.nets.size());
  EXPECT_EQ(8u, options.allow.nets[0].prefixBits);
  EXPECT_TRUE(options.allow.nets[1].v6);
  EXPECT_EQ(5u, options.idleTimeoutSeconds);
  EXPECT_EQ(2u, options.requestTimeoutSeconds);
  EXPECT_EQ(86400u, options.ioTimeoutSeconds);
  EXPECT_EQ(1024u, options.maxParamsBytes);
  ASSERT_TRUE(Parse({"--allow", "any"}, &options, &error)) << error;
  EXPECT_TRUE(options.allow.any);
}

TEST(ParseOptions, ListenForms) {
  struct Case {
    const char* value;
    Options::Listen kind;
    const char* pathOrHost;
    uint16_t port;
  };
  // The port column is 0 for the unix case and is not checked there; ":9000" shows an empty host
  // is kept.
  const Case kCases[] = {
      {"unix:/run/shop.sock", Options::Listen::kUnix, "/run/shop.sock", 0},
      {"127.0.0.1:9000", Options::Listen::kTcp, "127.0.0.1", 9000},
      {":9000", Options::Listen::kTcp, "", 9000},
      {"[::1]:65535", Options::Listen::kTcp, "::1", 65535},
      {"localhost:1", Options::Listen::kTcp, "localhost", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Options options;
    std::string error;
    ASSERT_TRUE(Parse({"--listen", c.value}, &options, &error)) << error;
    EXPECT_EQ(c.kind, options.listen);
    if (c.kind == Options::Listen::kUnix) {
      EXPECT_EQ(c.pathOrHost, options.unixPath);
    } else {
      EXPECT_EQ(c.pathOrHost, options.host);
      EXPECT_EQ(c.port, options.port);
    }
  }
}

TEST(ParseOptions, ValuesInBothSpellings) {
  Options options;
  std::string error;
  // The words mix the "--name=value" and "--name value" spellings to show both reach the same
  // branches.
  ASSERT_TRUE(Parse({"--client=shop.cgi", "--workers", "8",
                     "--max-requests=500", "--listen=unix:/tmp/s",
                     "--socket-mode", "0666", "--pid-file", "/run/mwfcgi.pid"},
                    &options, &error))
      << error;
  EXPECT_EQ("shop.cgi", options.client);
  EXPECT_EQ(8u, options.workers);
  EXPECT_EQ(500u, options.maxRequests);
  EXPECT_EQ(0666u, options.socketMode);
  EXPECT_EQ("/run/mwfcgi.pid", options.pidFile);
}

TEST(ParseOptions, WhoTheProcessesRunAs) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_FALSE(options.allowRoot);
  EXPECT_EQ("", options.user);
  // --socket-group needs a unix listener, so the line includes one; --allow-root here is the bare
  // flag.
  ASSERT_TRUE(Parse({"--listen", "unix:/run/s", "--user", "shop", "--group=web",
                     "--socket-group", "www-data", "--allow-root"},
                    &options, &error))
      << error;
  EXPECT_EQ("shop", options.user);
  EXPECT_EQ("web", options.group);
  EXPECT_EQ("www-data", options.socketGroup);
  EXPECT_TRUE(options.allowRoot);
}

TEST(ParseOptions, ClientNameUpToTheLongestAClientCanHave) {
  // 255 characters is the longest accepted; the next test refuses 256.
  const std::string longest(255, 'n');
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({"--client", longest.c_str()}, &options, &error)) << error;
  EXPECT_EQ(longest, options.client);
}

TEST(ParseOptions, RefusesWhatItCannotUse) {
  // One character more than a client name can hold.
  const std::string kLongName(256, 'n');
  // Cases include a bare word without dashes (unknown), a name with no value, a value out of
  // range, checks between options that fail only after the loop, and "--allow-root=yes", which is
  // refused as an unknown name.
  const std::vector<std::vector<const char*>> kCases = {
      {"--bogus"},
      {"shop.cgi"},
      {"--workers"},
      {"--workers", "0"},
      {"--workers", "257"},
      {"--workers", "-1"},
      {"--workers", "4x"},
      {"--max-requests", "99999999999999999999999"},
      {"--listen", "unix:"},
      {"--listen", "9000"},
      {"--listen", "host:0"},
      {"--listen", "host:65536"},
      {"--listen", "host:"},
      {"--listen", "unix:/a", "--listen", "unix:/b"},
      {"--socket-mode", "0660"},  // no unix socket
      {"--listen", "unix:/a", "--socket-mode", "0999"},
      {"--listen", "unix:/a", "--socket-mode", "01777"},
      {"--client", ""},
      {"--client", kLongName.c_str()},
      {"--pid-file="},
      {"--user", ""},
      {"--user"},
      {"--group", "web"},                           // without --user
      {"--user", "shop", "--socket-group", "web"},  // no unix socket
      {"--listen", "unix:/a", "--socket-group="},
      {"--allow-root=yes"},
      {"--allow", ""},
      {"--allow", "example.com"},
      {"--allow", "10.0.0.0/33"},
      {"--listen", "unix:/a", "--allow", "any"},  // permissions guard it
      {"--idle-timeout", "0"},
      {"--request-timeout", "86401"},
      {"--io-timeout", "x"},
      {"--max-params", "1023"},
      {"--max-params", "1048577"},
  };
  for (const auto& words : kCases) {
    std::string trace;
    for (const char* w : words) trace += std::string(w) + " ";
    SCOPED_TRACE(trace);
    Options options;
    // 77 is a marker value: a refused line must leave it in place.
    options.workers = 77;
    std::string error;
    EXPECT_FALSE(Parse(words, &options, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(77u, options.workers) << "a refused line changes nothing";
  }
}

TEST(ParseOptions, HelpAndVersionWinOverTheRest) {
  // "--bogus" after the flag would fail if it were read; success shows parsing stops at the flag.
  for (const char* word : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(word);
    Options options;
    std::string error;
    ASSERT_TRUE(Parse({word, "--bogus"}, &options, &error));
    // --help and -h set help, and --version sets version, never both.
    EXPECT_EQ(std::string(word) == "--version", options.version);
    EXPECT_EQ(std::string(word) != "--version", options.help);
  }
}

TEST(ParseOptions, RecyclingAndTheListenQueue) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_EQ(0u, options.maxRequestsJitter);
  EXPECT_EQ(0u, options.maxRssMib);
  EXPECT_EQ(0u, options.backlog) << "0: the system's limit";
  // The TCP listener is needed because --backlog is refused with the inherited socket.
  ASSERT_TRUE(
      Parse({"--listen", "127.0.0.1:9000", "--max-requests", "500",
             "--max-requests-jitter=50", "--max-rss", "256", "--backlog=65535"},
            &options, &error))
      << error;
  EXPECT_EQ(50u, options.maxRequestsJitter);
  EXPECT_EQ(256u, options.maxRssMib);
  EXPECT_EQ(65535u, options.backlog);

  const std::vector<std::vector<const char*>> kRefused = {
      {"--max-requests-jitter", "5"},  // without --max-requests
      {"--max-requests", "5", "--max-requests-jitter", "-1"},
      {"--max-rss", "1M"},
      {"--max-rss", "17592186044416"},  // 2^44 MiB: no longer bytes
      {"--listen", "unix:/a", "--backlog", "0"},
      {"--listen", "unix:/a", "--backlog", "65536"},
      {"--backlog", "16"},  // the inherited socket has its own
  };
  for (const auto& words : kRefused) {
    std::string trace;
    for (const char* w : words) trace += std::string(w) + " ";
    SCOPED_TRACE(trace);
    Options untouched;
    untouched.workers = 77;
    EXPECT_FALSE(Parse(words, &untouched, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(77u, untouched.workers);
  }
}

// Each worker's share of requests: within [max, max + jitter], every value
// of a small range drawn, and no overflow at the top.
TEST(RequestLimit, DrawnWithinTheJitter) {
  // The third argument is the random value. A limit of 0 stays 0 whatever the jitter, and a jitter
  // of 0 gives the limit itself.
  EXPECT_EQ(0u, RequestLimit(0, 10, 12345)) << "no limit stays no limit";
  EXPECT_EQ(100u, RequestLimit(100, 0, 12345));
  // A fixed seed makes the 1000 draws the same on every run.
  std::mt19937_64 random(7);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t limit = RequestLimit(100, 4, random());
    ASSERT_GE(limit, 100u);
    ASSERT_LE(limit, 104u);
    seen.insert(limit);
  }
  // With jitter 4 all five values from 100 to 104 must appear, so the top of the range is
  // reachable.
  EXPECT_EQ(5u, seen.size());
  // Results near the top saturate at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus up to 10
  // gives UINT64_MAX.
  EXPECT_EQ(UINT64_MAX, RequestLimit(UINT64_MAX - 1, 10, 9));
  EXPECT_EQ(UINT64_MAX, RequestLimit(5, UINT64_MAX, UINT64_MAX));
  // A random value of 0 gives the bottom of the range even when the jitter is UINT64_MAX.
  EXPECT_EQ(5u, RequestLimit(5, UINT64_MAX, 0));
}

// --status-path and --ping-path: paths as SCRIPT_NAME holds them, off by
// default, never the same one.
TEST(ParseOptions, StatusAndPingPaths) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_TRUE(options.statusPath.empty());
  EXPECT_TRUE(options.pingPath.empty());
  ASSERT_TRUE(Parse({"--status-path", "/mwfcgi-status", "--ping-path=/ping"},
                    &options, &error))
      << error;
  EXPECT_EQ("/mwfcgi-status", options.statusPath);
  EXPECT_EQ("/ping", options.pingPath);

  // "/" plus kMaxPagePathBytes - 1 characters is exactly the longest path accepted; tooLong adds
  // one character.
  const std::string longest = "/" + std::string(kMaxPagePathBytes - 1, 's');
  ASSERT_TRUE(Parse({"--status-path", longest.c_str()}, &options, &error));
  EXPECT_EQ(longest, options.statusPath);

  const std::string tooLong = longest + "s";
  const std::vector<std::vector<const char*>> kRefused = {
      {"--status-path", ""},
      {"--status-path", "status"},
      {"--status-path", "/status?json"},
      {"--status-path", "/a b"},
      {"--status-path", "/a#b"},
      {"--ping-path", "/p\x01"},
      {"--ping-path", "/\xc3\xa9"},
      {"--status-path", tooLong.c_str()},
      {"--status-path"},
      {"--status-path", "/same", "--ping-path", "/same"},
  };
  for (const auto& words : kRefused) {
    // The trace shows the path word, or the option alone when it has no value.
    SCOPED_TRACE(words.size() > 1 ? words[1] : words[0]);
    EXPECT_FALSE(Parse(words, &options, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace mwfcgi
