#include "client/server_selection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/mwsp_client.h"
#include "client/soc_cgi_mwsp_client.h"
#include "client/socket.h"
#include "config/stanza.h"
#include "testing/fake_app_server.h"

namespace {

// Twenty-four characters that the reference tests append after a tag or an address in a user
// reference.
constexpr char kReferenceDigits[] = "0123456789abcdef01234567";

// Records every connection attempt as "host,port", then makes it.
class RecordingClient : public SocCGIMwspClient {
 public:
  // Logs before delegating, so the list holds failed attempts as well as the one that connected; a
  // null host or port is logged as empty text.
  bool connectServer(const char* host, const char* portText) override {
    attempts.push_back(std::string(host != nullptr ? host : "") + "," +
                       (portText != nullptr ? portText : ""));
    return SocCGIMwspClient::connectServer(host, portText);
  }
  // Each attempt in call order as "host,port", the same text server() returns for that port, so
  // tests compare the two directly.
  std::vector<std::string> attempts;
};

// Lets a test set the state that selection leaves behind.
class PresetClient : public SocCGIMwspClient {
 public:
  // Writes the protected state that selection would leave: the definition name, the affinity flag,
  // the tag (cut to kAffinityTagSize by snprintf) and the connected address and port. This lets
  // buildCookieHeader be tested without any connection.
  void preset(const char* name, bool affinity, const char* tag,
              const char* address, const char* port) {
    definitionName_.assign(name);
    setAffinity_ = affinity ? 1 : 0;
    std::snprintf(affinityTag_, kAffinityTagSize, "%s", tag);
    storeConnectedServer(address, port);
  }
};

// Four uppercase hexadecimal digits, zero-padded: port 80 gives "0050", the port part of a
// marblewick_cgiIP value.
std::string hex4(uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04X", port);
  return text;
}

// SeedSource is a plain function pointer that captures nothing, so the seed a test wants lives in
// this global and fixedSeed returns it.
uint32_t gSeed = 0;
uint32_t fixedSeed() { return gSeed; }

// Servers on 127.0.0.1: live ones listen, dead ones refuse.
class ServerSelection : public ::testing::Test {
 protected:
  // Every fixture test starts with the seed fixed at 0 instead of the clock; tests that need
  // another start set gSeed before selecting.
  void SetUp() override {
    setSeedSource(fixedSeed);
    gSeed = 0;
  }
  // Restores the default clock seed, so tests outside this fixture do not inherit a fixed one.
  void TearDown() override { setSeedSource(nullptr); }

  // Adds a server; returns its "127.0.0.1,port".
  std::string server(bool live) {
    // The fixture owns each TestPort until it is destroyed, and portOf and affinityOf index them
    // in creation order.
    ports_.push_back(std::make_unique<TestPort>(live));
    EXPECT_TRUE(ports_.back()->ok());
    return ports_.back()->entry();
  }
  uint16_t portOf(size_t i) const { return ports_[i]->port(); }
  std::string affinityOf(size_t i) const {
    return "7F000001" + hex4(portOf(i));
  }

  // Builds a fresh stanza on each call. singleRequest defaults to true, so the start index comes
  // from the seed, and forceArg sets FORCE_SERVER_ARG_NAME when given.
  bool select(RecordingClient* client, const std::string& servers,
              bool singleRequest = true, const char* forceArg = nullptr) {
    Stanza stanza("shop");
    stanza.Add("MARBLEWICK_SERVER", servers.c_str());
    if (forceArg != nullptr) stanza.Add("FORCE_SERVER_ARG_NAME", forceArg);
    return client->selectServer(&request_, &stanza, MwText("shop"),
                                singleRequest);
  }
  // Returns the header text and writes the affinity value, which is empty when no marblewick_cgiIP
  // is sent.
  std::string cookie(RecordingClient* client, std::string* affinity) {
    MwText text;
    MwText value;
    client->buildCookieHeader(&request_, &text, &value);
    *affinity = value.cStr();
    return text.cStr();
  }

  // Shared by selection and cookie building; tests put a query string or incoming cookies here
  // before calling select().
  RequestRecord request_;
  std::vector<std::unique_ptr<TestPort>> ports_;
};

// A list of one entry gets exactly one attempt, whether it connects or not. Connecting to it sets
// no affinity, so the header carries only MarbleWickClient.
TEST_F(ServerSelection, SingleEntryIsOneAttemptWithoutAffinity) {
  const std::string only = server(false);
  RecordingClient refused;
  EXPECT_FALSE(select(&refused, only));
  EXPECT_EQ(refused.attempts, std::vector<std::string>{only});

  const std::string live = server(true);
  RecordingClient client;
  ASSERT_TRUE(select(&client, live));
  EXPECT_EQ(client.attempts, std::vector<std::string>{live});
  EXPECT_FALSE(client.setAffinity());
  EXPECT_STREQ(client.serverEntry().cStr(), live.c_str());
  std::string affinity;
  EXPECT_EQ(cookie(&client, &affinity), "MarbleWickClient=shop");
  EXPECT_EQ(affinity, "");
}

TEST_F(ServerSelection, WithoutRequestTheWholeValueIsOneEntry) {
  const std::string live = server(true);
  Stanza stanza("shop");
  stanza.Add("MARBLEWICK_SERVER", (live + ":spare").c_str());
  RecordingClient client;
  // Taken whole, "127.0.0.1,P:spare" is host 127.0.0.1 and port "P:spare",
  // which reads as P.
  ASSERT_TRUE(client.selectServer(nullptr, &stanza, MwText("shop"), true));
  EXPECT_EQ(client.attempts, std::vector<std::string>{live + ":spare"});
  EXPECT_FALSE(client.setAffinity());
}

// A null stanza, an empty MARBLEWICK_SERVER and a stanza without the key each fail before any
// connect is tried.
TEST_F(ServerSelection, NoStanzaOrEmptyListMakesNoAttempt) {
  RecordingClient client;
  EXPECT_FALSE(client.selectServer(&request_, nullptr, MwText("shop"), true));
  EXPECT_FALSE(select(&client, ""));
  Stanza noServers("shop");
  EXPECT_FALSE(
      client.selectServer(&request_, &noServers, MwText("shop"), true));
  EXPECT_TRUE(client.attempts.empty());
}

TEST_F(ServerSelection, FailsOverFromTheSeededStart) {
  const std::string dead = server(false);
  const std::string live = server(true);
  // Seed 0 gives 0*214013+2531011 = 2531011, and shifting right 16 bits gives 38. Since 38 mod 2 =
  // 0, the dead entry is tried first and the live one second.
  gSeed = 0;  // start index 0 of 2
  RecordingClient client;
  ASSERT_TRUE(select(&client, dead + ":" + live));
  EXPECT_EQ(client.attempts, (std::vector<std::string>{dead, live}));
  // Connecting after a fail-over across several entries sets affinity, and the connected address
  // and port become the marblewick_cgiIP value.
  EXPECT_TRUE(client.setAffinity());
  EXPECT_STREQ(client.serverEntry().cStr(), live.c_str());
  std::string affinity;
  EXPECT_EQ(cookie(&client, &affinity),
            "MarbleWickClient=shop; marblewick_cgiIP=" + affinityOf(1));
  EXPECT_EQ(affinity, affinityOf(1));
}

TEST_F(ServerSelection, FailOverWrapsAfterTheLastEntry) {
  const std::string a = server(true);
  const std::string b = server(false);
  const std::string c = server(false);
  // 38 mod 3 = 2, so c is tried first and the fail-over wraps round to a.
  gSeed = 0;  // start index 2 of 3
  RecordingClient client;
  ASSERT_TRUE(select(&client, a + ":" + b + ":" + c));
  EXPECT_EQ(client.attempts, (std::vector<std::string>{c, a}));

  RecordingClient none;
  const std::string d = server(false);
  // With every entry down, each is tried once, from d round to c, and serverEntry is left on the
  // last one tried.
  EXPECT_FALSE(select(&none, b + ":" + c + ":" + d));
  EXPECT_EQ(none.attempts, (std::vector<std::string>{d, b, c}));
  EXPECT_STREQ(none.serverEntry().cStr(), c.c_str());
}

TEST_F(ServerSelection, NotesEveryAttemptWithItsCause) {
  const std::string dead = server(false);
  const std::string live = server(true);
  gSeed = 0;  // start index 2 of 3
  RecordingClient client;
  // Start 2 tries the dead server first, then wraps to the malformed entry, then reaches the live
  // one. All three are noted with a cause, which is empty for the one that connected.
  ASSERT_TRUE(select(&client, "bad entry:" + live + ":" + dead));
  const ServerAttempts& noted = client.serverAttempts();
  ASSERT_EQ(3u, noted.total);
  ASSERT_EQ(3u, noted.kept.size());
  EXPECT_EQ(dead, noted.kept[0].server);
  EXPECT_EQ(socketErrorText(RefusedConnectionError()), noted.kept[0].cause);
  EXPECT_EQ("bad entry", noted.kept[1].server);
  EXPECT_EQ("0 commas: 1 (host,port) or 2 (tag,host,port) expected",
            noted.kept[1].cause);
  EXPECT_EQ(live, noted.kept[2].server);
  EXPECT_EQ("", noted.kept[2].cause) << "connected";

  // The next selection starts a new record.
  EXPECT_FALSE(select(&client, dead));
  EXPECT_EQ(1u, client.serverAttempts().total);
}

TEST_F(ServerSelection, AttemptRecordIsBounded) {
  std::string list;
  // kKept + 3 dead servers plus one 300-character entry make kKept + 4 attempts. total counts all
  // of them, while kept stops at kKept.
  const size_t count = ServerAttempts::kKept + 3;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += ":";
    list += server(false);
  }
  const std::string longEntry(300, 'x');
  RecordingClient client;
  EXPECT_FALSE(select(&client, list + ":" + longEntry));
  const ServerAttempts& noted = client.serverAttempts();
  EXPECT_EQ(count + 1, noted.total);
  EXPECT_EQ(ServerAttempts::kKept, noted.kept.size());
  // A record filled directly shows the server text cut to its first kServerTextLimit characters.
  ServerAttempts direct;
  direct.add(longEntry.c_str(), "cause");
  EXPECT_EQ(longEntry.substr(0, ServerAttempts::kServerTextLimit),
            direct.kept[0].server);
}

TEST_F(ServerSelection, SeedPicksTheFirstEntryTried) {
  const std::vector<std::string> live = {server(true), server(true),
                                         server(true)};
  const std::string list = live[0] + ":" + live[1] + ":" + live[2];
  struct Case {
    uint32_t seed;
    size_t first;
  };
  // (seed * 214013 + 2531011) >> 16, low 15 bits, modulo 3.
  const Case kCases[] = {{0, 2},      {7, 1},           {12345, 0},
                         {100000, 1}, {4000000000u, 0}, {0xFFFFFFFFu, 2}};
  // Seed 12345: 12345*214013+2531011 = 2644521496, shifted right 16 bits gives 40352, its low 15
  // bits are 7584, and 7584 mod 3 = 0, so live[0] is tried. With every server live, only the first
  // entry tried is ever attempted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seed);
    gSeed = c.seed;
    RecordingClient client;
    ASSERT_TRUE(select(&client, list));
    EXPECT_EQ(client.attempts, std::vector<std::string>{live[c.first]});
  }
}

// Checks randomStartIndex on its own, with no sockets. With n = 1 the modulo always gives 0.
TEST(ServerSelectionStart, FollowsTheLinearCongruentialStep) {
  struct Case {
    uint32_t seed;
    uint32_t n;
    uint32_t start;
  };
  // Seed 1: 214013+2531011 = 2745024, shifted right 16 bits gives 41, and 41 mod 2 = 1, as the
  // second case expects.
  const Case kCases[] = {
      {0, 2, 0},           {0, 3, 2},           {0, 5, 3},
      {1, 2, 1},           {12345, 5, 4},       {100000, 3, 1},
      {4000000000u, 5, 3}, {0xFFFFFFFFu, 5, 0}, {0, 1, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.seed) + " mod " + std::to_string(c.n));
    EXPECT_EQ(randomStartIndex(c.seed, c.n), c.start);
  }
}

TEST_F(ServerSelection, RotationCounterAdvancesWithoutSingleRequest) {
  const std::vector<std::string> live = {server(true), server(true),
                                         server(true)};
  const std::string list = live[0] + ":" + live[1] + ":" + live[2];
  // Without single-request mode the start comes from the rotation counter instead of the seed.
  // With every server live the counter moves on by one entry per request and wraps at 3, so four
  // requests give entries 0, 1, 2, 0 and leave it at 1.
  setRotationCounter(0);
  for (size_t request = 0; request < 4; ++request) {
    SCOPED_TRACE(request);
    RecordingClient client;
    ASSERT_TRUE(select(&client, list, false));
    EXPECT_EQ(client.attempts, std::vector<std::string>{live[request % 3]});
  }
  EXPECT_EQ(rotationCounter(), 1u);

  // Each pass advances the counter, so the next request starts after the
  // entries this one used.
  const std::string dead = server(false);
  const std::string list2 = dead + ":" + live[1] + ":" + live[2];
  // From counter 0, dead entry 0 fails and live[1] connects; two entries were used, so the counter
  // ends at 2. The next request starts at live[2], and the counter wraps to 0.
  setRotationCounter(0);
  RecordingClient first;
  ASSERT_TRUE(select(&first, list2, false));
  EXPECT_EQ(first.attempts, (std::vector<std::string>{dead, live[1]}));
  EXPECT_EQ(rotationCounter(), 2u);
  RecordingClient second;
  ASSERT_TRUE(select(&second, list2, false));
  EXPECT_EQ(second.attempts, std::vector<std::string>{live[2]});
  EXPECT_EQ(rotationCounter(), 0u);
}

TEST_F(ServerSelection, MalformedEntriesFailOnlyTheirAttempt) {
  const std::string live = server(true);
  const std::string longHost(32, 'h');
  // Start 0 of 4: a host without port, an empty entry, a host of 32
  // characters, then the live server.
  gSeed = 12345;
  RecordingClient client;
  ASSERT_TRUE(select(&client, "nohost::" + longHost + ",80:" + live + ""));
  // None of the three malformed entries reaches connectServer, so a parse failure costs no
  // connection attempt.
  EXPECT_EQ(client.attempts, std::vector<std::string>{live});
}

class ForcedServer : public ServerSelection {
 protected:
  // Three live servers tagged srv1 to srv3 in list order, so tag srvN is server N-1 for portOf.
  void SetUp() override {
    ServerSelection::SetUp();
    for (int i = 1; i <= 3; ++i) {
      entries_.push_back("srv" + std::to_string(i) + "," + server(true));
    }
    list_ = entries_[0] + ":" + entries_[1] + ":" + entries_[2];
  }
  std::vector<std::string> entries_;
  std::string list_;
};

TEST_F(ForcedServer, ArgumentPicksTheServerByTagOrTheLast) {
  struct Case {
    std::string query;
    size_t server;
  };
  // srv2 matches wherever the argument stands in the query. srv9, SRV2 (here tags compare with
  // case), srv2x and a 40-character value match no tag, so each falls to the last entry.
  const Case kCases[] = {
      {"a=1&server=srv2", 1}, {"server=srv1", 0},
      {"server=srv9", 2},     {"server=SRV2", 2},
      {"server=srv2x", 2},    {"server=" + std::string(40, 's'), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    request_.fields[RequestRecord::kQueryString].SetValue(c.query.c_str());
    RecordingClient client;
    ASSERT_TRUE(select(&client, list_, true, "server"));
    EXPECT_EQ(client.attempts,
              std::vector<std::string>{"127.0.0.1," +
                                       std::to_string(portOf(c.server))});
    // A forced server sets no affinity, so no marblewick_cgiIP is sent.
    EXPECT_FALSE(client.setAffinity());
    std::string affinity;
    EXPECT_EQ(cookie(&client, &affinity), "MarbleWickClient=shop");
    EXPECT_EQ(affinity, "");
  }
}

TEST_F(ForcedServer, LongValueMatchesNoEntryEvenByItsBeginning) {
  // The argument's value is this 31-character tag plus one more character. The entry's tag is its
  // beginning, but it still does not match, so the last entry, server 2, is used.
  const std::string tag31(31, 'T');
  const std::string list = tag31 + "," + server(true) + ":" + list_;
  request_.fields[RequestRecord::kQueryString].SetValue(
      ("server=" + tag31 + "X").c_str());
  RecordingClient client;
  ASSERT_TRUE(select(&client, list, true, "server"));
  EXPECT_EQ(client.attempts,
            std::vector<std::string>{"127.0.0.1," + std::to_string(portOf(2))});
  EXPECT_EQ(std::string(client.affinityTag()), tag31);
}

TEST_F(ForcedServer, ForcedServerIsNeverFailedOver) {
  // The srv2 entry here points at a dead server. Forcing it gives one failed attempt, with no
  // fail-over to the live srv1 or srv3.
  const std::string list =
      entries_[0] + ":srv2," + server(false) + ":" + entries_[2];
  request_.fields[RequestRecord::kQueryString].SetValue("server=srv2");
  RecordingClient client;
  EXPECT_FALSE(select(&client, list, true, "server"));
  EXPECT_EQ(client.attempts.size(), 1u);
}

TEST_F(ForcedServer, WithoutTheArgumentSelectionGoesOn) {
  // The query lacks the forced argument's name, so the seeded fail-over runs; connecting among
  // several entries then sets affinity.
  request_.fields[RequestRecord::kQueryString].SetValue("other=srv2");
  gSeed = 12345;  // start 0 of 3
  RecordingClient client;
  ASSERT_TRUE(select(&client, list_, true, "server"));
  EXPECT_EQ(client.attempts,
            std::vector<std::string>{"127.0.0.1," + std::to_string(portOf(0))});
  EXPECT_TRUE(client.setAffinity());
}

TEST_F(ServerSelection, TaggedReferenceIsTriedFirstWhateverTheCase) {
  const std::string a = server(true);
  const std::string b = server(true);
  const std::string c = server(true);
  gSeed = 12345;  // the fail-over would start at entry 0
  // A four-character tag followed by the 24 reference characters. Tags here compare without regard
  // to case, so sRV2 picks the Srv2 entry and only b is tried.
  const std::string reference =
      std::string("MarbleWick_UserReference=sRV2") + kReferenceDigits;
  request_.cookies[RequestRecord::kCookieIncoming].SetValue(
      ("theme=dark; " + reference).c_str());
  RecordingClient client;
  ASSERT_TRUE(select(&client, "srv1," + a + ":Srv2," + b + ":srv3," + c));
  EXPECT_EQ(client.attempts, std::vector<std::string>{b});
  std::string affinity;
  // The tag is not hexadecimal, so the reference travels whole.
  EXPECT_EQ(cookie(&client, &affinity), "theme=dark; " + reference +
                                            "; MarbleWickClient=shop; "
                                            "marblewick_cgiIP=Srv2");
  // The affinity value is the tag as the list spells it, Srv2, not the reference's sRV2.
  EXPECT_EQ(affinity, "Srv2");
}

TEST_F(ServerSelection, AddressedReferenceIsTriedFirst) {
  const std::string a = server(true);
  const std::string b = server(true);
  gSeed = 0;  // the fail-over would start at entry 0
  // A query reference to entry 1's address and port sends b first, although seed 0 alone would
  // start at a.
  const std::string query =
      "x=1&_UserReference=" + affinityOf(1) + kReferenceDigits;
  request_.fields[RequestRecord::kQueryString].SetValue(query.c_str());
  RecordingClient client;
  ASSERT_TRUE(select(&client, a + ":" + b));
  EXPECT_EQ(client.attempts, std::vector<std::string>{b});
  std::string affinity;
  EXPECT_EQ(cookie(&client, &affinity),
            "MarbleWickClient=shop; marblewick_cgiIP=" + affinityOf(1));
}

TEST_F(ServerSelection, ReferenceToADownServerFailsOver) {
  const std::string a = server(true);
  const std::string b = server(false);
  const std::string c = server(true);
  // The tags abc1 to abc3 are hexadecimal text, unlike srv2, and this changes how the reference
  // cookie is passed on.
  const std::string list = "abc1," + a + ":abc2," + b + ":abc3," + c;
  request_.cookies[RequestRecord::kCookieIncoming].SetValue(
      (std::string("MarbleWick_UserReference=ABC2") + kReferenceDigits)
          .c_str());
  struct Case {
    uint32_t seed;
    std::vector<std::string> attempts;
    size_t connected;
  };
  // Seed 7 starts the fail-over at the failed entry, which is skipped.
  const Case kCases[] = {{12345, {b, a}, 0}, {7, {b, c}, 2}};
  // Seed 12345 starts at 0: b, named by the reference, fails, then a connects. Seed 7 gives 61 mod
  // 3 = 1, the entry already tried, so c is next.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.seed);
    gSeed = k.seed;
    RecordingClient client;
    ASSERT_TRUE(select(&client, list));
    EXPECT_EQ(client.attempts, k.attempts);
    // After failing over from the referenced server no tag is kept, so the affinity value takes
    // the address form.
    EXPECT_STREQ(client.affinityTag(), "");
    std::string affinity;
    // The hexadecimal tag is stripped from the browser's cookie, and the
    // affinity names the server that connected.
    EXPECT_EQ(cookie(&client, &affinity),
              std::string("MarbleWick_UserReference=") + kReferenceDigits +
                  "; MarbleWickClient=shop; marblewick_cgiIP=" +
                  affinityOf(k.connected));
  }
}

TEST(ServerEntry, ParsesBothFormsWithinTheFieldWidth) {
  const std::string f31(31, 'x');
  const std::string f32(32, 'x');
  using Fault = ServerEntryFault;
  struct Case {
    std::string entry;
    bool ok;
    const char* tag;
    const char* host;
    const char* port;
    Fault::Kind fault;
    const char* field;
  };
  // The two forms differ on blanks. With a tag, the port is read as its first blank-separated
  // word, so " 80 extra" gives 80 and blanks alone count as empty. Without a tag, host and port
  // keep their blanks. An empty field keeps the fields read before it ("app," keeps app), while a
  // long field clears every field.
  const Case kCases[] = {
      {"127.0.0.1,18155", true, "", "127.0.0.1", "18155", Fault::kNone,
       nullptr},
      {"srv1,app.example,80", true, "srv1", "app.example", "80", Fault::kNone,
       nullptr},
      {"srv1,app, 80 extra", true, "srv1", "app", "80", Fault::kNone, nullptr},
      {"app , 80 ", true, "", "app ", " 80 ", Fault::kNone, nullptr},
      {f31 + "," + f31 + "," + f31, true, f31.c_str(), f31.c_str(), f31.c_str(),
       Fault::kNone, nullptr},
      {"app", false, "", "", "", Fault::kCommaCount, nullptr},
      {"a,b,c,d", false, "", "", "", Fault::kCommaCount, nullptr},
      {"", false, "", "", "", Fault::kCommaCount, nullptr},
      {",80", false, "", "", "", Fault::kEmptyField, "host"},
      {"app,", false, "", "app", "", Fault::kEmptyField, "port"},
      {",app,80", false, "", "", "", Fault::kEmptyField, "tag"},
      {"t,,80", false, "t", "", "", Fault::kEmptyField, "host"},
      {"t,app,", false, "t", "app", "", Fault::kEmptyField, "port"},
      {"t,app,   ", false, "t", "app", "", Fault::kEmptyField, "port"},
      {f32 + ",80", false, "", "", "", Fault::kLongField, "host"},
      {"app," + f32, false, "", "", "", Fault::kLongField, "port"},
      {f32 + ",app,80", false, "", "", "", Fault::kLongField, "tag"},
      {"t,app," + f32, false, "", "", "", Fault::kLongField, "port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    ServerEntry parsed;
    // Filling the output with 'z' and presetting the fault to kLongField shows that every field
    // and the fault kind are written on each call, success included.
    std::memset(&parsed, 'z', sizeof(parsed));
    Fault fault;
    fault.kind = Fault::kLongField;
    EXPECT_EQ(parseServerEntry(c.entry.c_str(), &parsed, &fault), c.ok);
    EXPECT_STREQ(parsed.tag, c.tag);
    EXPECT_STREQ(parsed.host, c.host);
    EXPECT_STREQ(parsed.port, c.port);
    EXPECT_EQ(c.fault, fault.kind);
    if (c.field != nullptr) {
      EXPECT_STREQ(c.field, fault.field);
    } else {
      EXPECT_EQ(nullptr, fault.field);
    }
    // Without a fault to fill the result is the same.
    EXPECT_EQ(parseServerEntry(c.entry.c_str(), &parsed), c.ok);
  }
  ServerEntryFault fault;
  ServerEntry parsed;
  // A null entry is refused as a comma fault with 0 commas, and a four-field entry reports its 3
  // commas.
  EXPECT_FALSE(parseServerEntry(nullptr, &parsed, &fault));
  EXPECT_EQ(ServerEntryFault::kCommaCount, fault.kind);
  EXPECT_EQ(0, fault.commas);
  EXPECT_FALSE(parseServerEntry("a,b,c,d", &parsed, &fault));
  EXPECT_EQ(3, fault.commas);
}

TEST(CookieHeader, BuildsTheTextForTheServer) {
  struct Case {
    const char* what;
    const char* browser;
    bool affinity;
    const char* tag;
    const char* address;
    const char* port;
    const char* text;
    const char* value;
  };
  const Case kCases[] = {
      {"no cookies, no affinity", "", false, "", "", "",
       "MarbleWickClient=shop", ""},
      {"browser cookies kept", "a=1; b=2", false, "", "", "",
       "a=1; b=2; MarbleWickClient=shop", ""},
      {"address and port", "", true, "", "10.0.0.2", "80",
       "MarbleWickClient=shop; marblewick_cgiIP=0A0000020050", "0A0000020050"},
      {"high octets and port", "a=1", true, "", "255.254.1.0", "65535",
       "a=1; MarbleWickClient=shop; marblewick_cgiIP=FFFE0100FFFF",
       "FFFE0100FFFF"},
      {"four-character tag", "", true, "Ab_1", "10.0.0.2", "80",
       "MarbleWickClient=shop; marblewick_cgiIP=Ab_1", "Ab_1"},
      {"other tag lengths give the address", "", true, "abcde", "10.0.0.2",
       "80", "MarbleWickClient=shop; marblewick_cgiIP=0A0000020050",
       "0A0000020050"},
      {"the browser's own gateway cookies give way to the gateway's",
       "MarbleWickClient=evil; a=1; marblewick_cgiIP=0A0000020050", true, "",
       "10.0.0.2", "80",
       "a=1; MarbleWickClient=shop; marblewick_cgiIP=0A0000020050",
       "0A0000020050"},
      {"a reference beside a dropped cookie is still stripped",
       "MarbleWickClient=x; "
       "MarbleWick_UserReference=0a0000020050aaaaaaaaaaaaaaaaaaaaaaaa",
       false, "", "", "",
       "MarbleWick_UserReference=aaaaaaaaaaaaaaaaaaaaaaaa; "
       "MarbleWickClient=shop",
       ""},
      {"reference stripped",
       "MarbleWick_UserReference=0a0000020050aaaaaaaaaaaaaaaaaaaaaaaa; x=y",
       false, "", "", "",
       "MarbleWick_UserReference=aaaaaaaaaaaaaaaaaaaaaaaa; x=y; "
       "MarbleWickClient=shop",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh client and record, so no state carries over between cases.
    PresetClient client;
    client.preset("shop", c.affinity, c.tag, c.address, c.port);
    RequestRecord request;
    request.cookies[RequestRecord::kCookieIncoming].SetValue(c.browser);
    MwText text;
    MwText value;
    client.buildCookieHeader(&request, &text, &value);
    EXPECT_STREQ(text.cStr(), c.text);
    EXPECT_STREQ(value.cStr(), c.value);
    // The record itself is not changed here.
    EXPECT_STREQ(request.cookies[RequestRecord::kCookieIncoming].Value().cStr(),
                 c.browser);
  }
}

// A browser's own MarbleWickClient and marblewick_cgiIP would reach the
// server ahead of the gateway's: they go, wherever they stand and however
// they are spaced or cased, and nothing else changes.
TEST(CookieHeader, BrowserCopiesOfTheGatewayCookiesAreDropped) {
  struct Case {
    const char* what;
    const char* browser;
    const char* kept;
  };
  // Names are trimmed of spaces and tabs and compared whole, without regard to case. Prefixes,
  // suffixes and inner spaces therefore keep a cookie, while an empty value or a missing "=" still
  // drops it.
  const Case kCases[] = {
      {"none: unchanged, spacing and all", "a=1;b=2 ;  c=3", "a=1;b=2 ;  c=3"},
      {"empty", "", ""},
      {"at the start", "MarbleWickClient=evil; a=1; b=2", "a=1; b=2"},
      {"in the middle", "a=1; MarbleWickClient=evil; b=2", "a=1; b=2"},
      {"at the end", "a=1; b=2; marblewick_cgiIP=0A0000020050", "a=1; b=2"},
      {"alone", "MarbleWickClient=evil", ""},
      {"both, and twice",
       "marblewick_cgiIP=1; MarbleWickClient=2; a=1; "
       "MarbleWickClient=3; marblewick_cgiIP=4",
       "a=1"},
      {"without spaces", "a=1;MarbleWickClient=evil;b=2", "a=1;b=2"},
      {"spaces and tabs around the name", "a=1; \t MarbleWickClient \t= x; b=2",
       "a=1; b=2"},
      {"an empty value", "MarbleWickClient=; a=1", "a=1"},
      {"a name without '='", "a=1; MarbleWickClient; b=2", "a=1; b=2"},
      {"other letter case", "MARBLEWICKCLIENT=x; a=1; Marblewick_CGIIP=y",
       "a=1"},
      {"similar names stay",
       "XMarbleWickClient=1; MarbleWickClient2=2; marblewick_cgiIPs=3; "
       "MarbleWick Client=4; a=MarbleWickClient",
       "XMarbleWickClient=1; MarbleWickClient2=2; marblewick_cgiIPs=3; "
       "MarbleWick Client=4; a=MarbleWickClient"},
      {"similar names stay beside a dropped one",
       "XMarbleWickClient=1; MarbleWickClient=evil; MarbleWickClient2=2",
       "XMarbleWickClient=1; MarbleWickClient2=2"},
      {"blanks at the ends go with a dropped cookie",
       " a=1 ; MarbleWickClient=x ", "a=1"},
      {"empty items stay", "a=1;;MarbleWickClient=x;", "a=1;;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kept, withoutGatewayCookies(c.browser));
    // What the server is sent: the kept text, then the gateway's own.
    PresetClient client;
    client.preset("shop", false, "", "", "");
    RequestRecord request;
    request.cookies[RequestRecord::kCookieIncoming].SetValue(c.browser);
    MwText text;
    // A null value pointer is accepted when only the text is wanted. "; " joins the kept cookies
    // to MarbleWickClient only when any cookies are kept.
    client.buildCookieHeader(&request, &text, nullptr);
    const std::string kept = c.kept;
    EXPECT_EQ((kept.empty() ? "" : kept + "; ") + "MarbleWickClient=shop",
              text.cStr());
  }
}

}  // namespace
