/*
 * Tests the checker end to end with gtest. ParseOptions is tested through tables of command lines.
 * The CheckTest fixture writes clients.ini, and sometimes its journal, into a fresh temporary
 * directory and checks the Report through AllProblems strings of the form severity:line:message.
 * Further tests use inotify and a log sink to show that a check changes neither the directory nor
 * the process's log. ProbeServer is run against TestPort listeners and FakeAppServer scripts that
 * play the server's side of a conversation. The last tests check that FormatText and FormatJson
 * show the same report and escape odd bytes.
 */
#include "check.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/mwsp_client.h"
#include "log/event_log.h"
#include "testing/fake_app_server.h"
#include "testing/temp_dir.h"

namespace check {
namespace {

// ---- Options -------------------------------------------------------------

// ParseOptions on the words after the program's name.
bool Parse(const std::vector<const char*>& args, Options* options,
           std::string* error) {
  // ParseOptions expects the program's name in argv[0], so it is put in front of the test's words.
  std::vector<const char*> argv = {"mwcgi-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options,
                      error);
}

TEST(ParseOptions, ReadsTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::string configDir;
    ProbeMode probe;
    bool json;
    std::vector<std::string> clients;
    std::string error;
  };
  // "--" ends the options, so a following "--json" becomes a client name. An empty value after "="
  // is refused with the same message as a missing value.
  const Case kCases[] = {
      {{}, true, "", ProbeMode::kNone, false, {}, ""},
      {{"--config-dir", "/srv/c", "shop", "blog"},
       true,
       "/srv/c",
       ProbeMode::kNone,
       false,
       {"shop", "blog"},
       ""},
      {{"--config-dir=/srv/c", "--probe", "--json"},
       true,
       "/srv/c",
       ProbeMode::kConnect,
       true,
       {},
       ""},
      {{"--probe=request", "shop"},
       true,
       "",
       ProbeMode::kRequest,
       false,
       {"shop"},
       ""},
      {{"--", "--json"}, true, "", ProbeMode::kNone, false, {"--json"}, ""},
      {{"--probe=fast"},
       false,
       "",
       ProbeMode::kNone,
       false,
       {},
       "--probe takes no value but \"request\", not \"fast\""},
      {{"--config-dir"},
       false,
       "",
       ProbeMode::kNone,
       false,
       {},
       "--config-dir needs a directory"},
      {{"--config-dir="},
       false,
       "",
       ProbeMode::kNone,
       false,
       {},
       "--config-dir needs a directory"},
      {{"-x"}, false, "", ProbeMode::kNone, false, {}, "unknown option -x"},
  };
  for (const Case& c : kCases) {
    // The trace prints the case's words, so a failure shows which command line caused it.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options options;
    std::string error;
    // error is compared even on success, where it must stay empty. ASSERT stops the loop at the
    // first parse whose result is wrong.
    ASSERT_EQ(c.ok, Parse(c.args, &options, &error));
    EXPECT_EQ(c.error, error);
    // The parsed fields are checked only for command lines that parse.
    if (!c.ok) continue;
    EXPECT_EQ(c.configDir, options.configDir);
    EXPECT_EQ(c.probe, options.probe);
    EXPECT_EQ(c.json, options.json);
    EXPECT_EQ(c.clients, options.clients);
  }
}

TEST(ParseOptions, ProbeTimeoutIsWholeSecondsWithinBounds) {
  struct Case {
    std::vector<const char*> args;
    uint32_t wantMs;  // 0: refused
  };
  // Accepted values run from 1 to kMaxProbeTimeoutSeconds (3600) whole seconds: 5 gives 5000 ms
  // and 3600 gives 3600000. With no option, the 30000 of kDefaultProbeTimeoutMs applies. Zero,
  // fractions, negatives, values that are too large and a missing value are all refused.
  const Case kCases[] = {
      {{}, 30000},
      {{"--probe-timeout", "5"}, 5000},
      {{"--probe-timeout=3600"}, 3600000},
      {{"--probe-timeout=1"}, 1000},
      {{"--probe-timeout=0"}, 0},
      {{"--probe-timeout=3601"}, 0},
      {{"--probe-timeout=99999999999"}, 0},
      {{"--probe-timeout=1.5"}, 0},
      {{"--probe-timeout=-1"}, 0},
      {{"--probe-timeout="}, 0},
      {{"--probe-timeout"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options options;
    std::string error;
    const bool ok = Parse(c.args, &options, &error);
    EXPECT_EQ(c.wantMs != 0, ok) << error;
    if (ok) {
      EXPECT_EQ(c.wantMs, options.probeTimeoutMs);
    } else {
      // Whatever the reason for the refusal, the message must begin with the option's name and a
      // space.
      EXPECT_EQ(0u, error.find("--probe-timeout ")) << error;
    }
  }
}

TEST(ParseOptions, HelpAndVersion) {
  struct Case {
    const char* word;
    bool help;
    bool version;
  };
  const Case kCases[] = {
      {"--help", true, false},
      {"-h", true, false},
      {"--version", false, true},
      {"--versions", false, false},  // not an abbreviation: refused
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    const char* argv[] = {"mwcgi-check", c.word};
    Options options;
    std::string error;
    // ParseOptions succeeds for a help or version word and fails for anything else in this table.
    EXPECT_EQ(c.help || c.version, ParseOptions(2, argv, &options, &error));
    EXPECT_EQ(c.help, options.help);
    EXPECT_EQ(c.version, options.version);
  }
}

// ---- Reading and checking ------------------------------------------------

// A configuration directory of its own for each test.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made.
    ASSERT_FALSE(dir_.path().empty());
    options_.configDir = dir_.path();
  }
  // UseConfigDirectory sets MARBLEWICK_CONFIG_DIR for the whole process, so it is removed here
  // rather than left for the next test.
  void TearDown() override { unsetenv("MARBLEWICK_CONFIG_DIR"); }
  std::string PathOf(const std::string& name) const { return dir_.file(name); }
  void Write(const std::string& name, const std::string& bytes) {
    writeTestFile(PathOf(name), bytes);
  }
  // clients.ini with the index listing `listed` and then `stanzas`.
  void WriteClients(const std::string& listed, const std::string& stanzas) {
    Write("clients.ini",
          "[MarbleWick Client Definitions]\r\n" + listed + "\r\n" + stanzas);
  }
  Report Check() { return CheckConfiguration(options_); }

  TempDir dir_;
  Options options_;
};

// Every problem of the report as "error|warning:LINE:message".
std::vector<std::string> AllProblems(const Report& report) {
  // Problems are flattened in report order: the file's first, then each client's, followed by its
  // servers'.
  std::vector<std::string> all;
  auto add = [&](const std::vector<Problem>& problems) {
    for (const Problem& p : problems) {
      all.push_back(
          std::string(p.severity == Severity::kError ? "error" : "warning") +
          ":" + std::to_string(p.line) + ":" + p.message);
    }
  };
  add(report.file.problems);
  for (const ClientReport& client : report.clients) {
    add(client.problems);
    for (const ServerReport& server : client.servers) add(server.problems);
  }
  return all;
}

// True when some problem begins with prefix ("error:4:syntax").
bool HasProblem(const Report& report, const std::string& prefix) {
  for (const std::string& p : AllProblems(report)) {
    // A prefix match lets a test leave out file paths and the tail of a message.
    if (p.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Adding this line keeps a stanza free of the warning for a missing FILEREQUESTROOTS.
constexpr char kRootsLine[] = "FILEREQUESTROOTS=/srv\r\n";

// Two server entries, one of them tagged, and every key checked except ERROR_HTML and
// MAXREQUESTBODY; the stanza ends with a blank line.
constexpr char kWellFormed[] =
    "[shop]\r\n"
    "MARBLEWICK_SERVER=app1,10.0.0.5,18155:10.0.0.6,18156\r\n"
    "CLIENTIOTIMEOUT=30\r\n"
    "FORCE_SERVER_ARG_NAME=server\r\n"
    "SERVERRETRYSECONDS=0\r\n"
    "FILEREQUESTROOTS=/srv/shop/files\r\n"
    "\r\n";

TEST_F(CheckTest, WellFormedClientHasNoProblems) {
  WriteClients("shop=\r\n", kWellFormed);
  const Report report = Check();
  EXPECT_TRUE(report.file.read);
  EXPECT_EQ(PathOf("clients.ini"), report.file.path);
  EXPECT_TRUE(report.file.hasIndex);
  EXPECT_EQ(1u, report.file.indexLine);
  EXPECT_EQ(0, report.errors) << testing::PrintToString(AllProblems(report));
  EXPECT_EQ(0, report.warnings);
  EXPECT_EQ(0, ExitStatus(report));

  ASSERT_EQ(1u, report.clients.size());
  const ClientReport& shop = report.clients[0];
  EXPECT_TRUE(shop.found);
  EXPECT_EQ(4u, shop.line);
  ASSERT_EQ(5u, shop.stanza.size());
  EXPECT_EQ("CLIENTIOTIMEOUT", shop.stanza[1].key);
  EXPECT_EQ("30", shop.stanza[1].value);
  EXPECT_EQ(6u, shop.stanza[1].line);

  ASSERT_EQ(2u, shop.servers.size());
  EXPECT_EQ("app1", shop.servers[0].tag);
  EXPECT_EQ("10.0.0.5", shop.servers[0].host);
  EXPECT_EQ("18155", shop.servers[0].port);
  EXPECT_EQ("", shop.servers[1].tag);
  EXPECT_EQ("10.0.0.6", shop.servers[1].host);
  // options_.probe defaults to kNone, so no server is probed.
  EXPECT_FALSE(shop.servers[0].probed);

  std::vector<std::string> settings;
  for (const SettingReport& s : shop.settings) {
    settings.push_back(s.key + "=" + s.value + " (" + s.meaning + ")");
  }
  // The order is that of the calls in CheckClient. A key that is not set shows an empty value.
  EXPECT_EQ(
      (std::vector<std::string>{
          "CLIENTIOTIMEOUT=30 (30000 ms)",
          "ERROR_HTML= (not set: the built-in page)",
          "FORCE_SERVER_ARG_NAME=server (the query-string argument that "
          "forces a server by tag)",
          "SERVERRETRYSECONDS=0 (0: failed servers are not passed over)",
          "MAXREQUESTBODY= (not set: 8388608 bytes, the default)",
          "FILEREQUESTROOTS=/srv/shop/files (the server's file requests are "
          "served from these)"}),
      settings);
}

TEST_F(CheckTest, DefaultsOfMissingKeys) {
  WriteClients("shop=\r\n",
               "[shop]\r\nMARBLEWICK_SERVER=127.0.0.1,18155\r\n\r\n");
  const Report report = Check();
  ASSERT_EQ(1u, report.clients.size());
  std::vector<std::string> meanings;
  for (const SettingReport& s : report.clients[0].settings) {
    EXPECT_FALSE(s.present) << s.key;
    meanings.push_back(s.meaning);
  }
  // The 300000 ms is the client's default, kDefaultIoTimeoutMs.
  EXPECT_EQ(
      (std::vector<std::string>{
          "not set: 300000 ms, the client's default",
          "not set: the built-in page", "not set: no server can be forced",
          "not set: 10 s, the default", "not set: 8388608 bytes, the default",
          "not set: any file the web server's user can read"}),
      meanings);
  // Without FILEREQUESTROOTS a warning, which leaves the status at 0.
  EXPECT_EQ((std::vector<std::string>{
                "warning:4:FILEREQUESTROOTS is not set: the server may ask for "
                "any file the web server's user can read"}),
            AllProblems(report));
  EXPECT_EQ(0, ExitStatus(report));
}

// What the gateway makes of MAXREQUESTBODY.
TEST_F(CheckTest, BodyLimitIsShownInBytes) {
  struct Case {
    const char* value;
    const char* meaning;
  };
  // The byte counts are the values the tests expect from MaxRequestBody: 64k is 64 × 1024 bytes, 0
  // has a value of its own, and text that is no size falls back to the default.
  const Case kCases[] = {
      {"64k", "a larger request body is refused: 65536 bytes"},
      {"0", "a larger request body is refused: 2147483647 bytes"},
      {"lots", "not a size; the gateway takes the default, 8388608 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Each case rewrites clients.ini in the same directory before it checks.
    WriteClients("shop=\r\n", std::string("[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
                                          "MAXREQUESTBODY=") +
                                  c.value + "\r\n" + kRootsLine + "\r\n");
    const Report report = Check();
    ASSERT_EQ(1u, report.clients.size());
    bool found = false;
    for (const SettingReport& s : report.clients[0].settings) {
      if (s.key != "MAXREQUESTBODY") continue;
      found = true;
      EXPECT_TRUE(s.present);
      EXPECT_EQ(c.value, s.value);
      EXPECT_EQ(c.meaning, s.meaning);
    }
    EXPECT_TRUE(found);
  }
}

// The key with no directory is set: the gateway then refuses every file
// request, so there is nothing to warn about.
TEST_F(CheckTest, EmptyFileRequestRootsRefuseEverything) {
  WriteClients("shop=\r\n",
               "[shop]\r\nMARBLEWICK_SERVER=127.0.0.1,18155\r\n"
               "FILEREQUESTROOTS=\r\n\r\n");
  const Report report = Check();
  ASSERT_EQ(1u, report.clients.size());
  const SettingReport& roots = report.clients[0].settings.back();
  EXPECT_EQ("FILEREQUESTROOTS", roots.key);
  EXPECT_TRUE(roots.present);
  EXPECT_EQ("no directory: every file request is refused", roots.meaning);
  // No warning and no error at all: the key is present, only empty.
  EXPECT_EQ(std::vector<std::string>(), AllProblems(report));
}

struct ProblemCase {
  const char* what;
  std::string file;  // written as clients.ini; "<none>" writes nothing
  std::vector<std::string> clients;
  std::vector<std::string> want;  // prefixes of problems that must be there
  int status;
};

// Stanza lines that keep a client free of other problems.
const std::string kRoots = "FILEREQUESTROOTS=/srv\r\n";

TEST_F(CheckTest, FindsEachKindOfProblem) {
  const std::string index = "[MarbleWick Client Definitions]\r\n";
  const std::string longHost(32, 'h');
  const ProblemCase kCases[] = {
      {"no file",
       "<none>",
       {},
       {"error:0:[No such file or directory] could not "
        "open file "},
       1},
      {"empty file", "", {}, {"error:0:Invalid size (0) of the file "}, 1},
      {"syntax error",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER\r\n",
       {},
       {"error:5:syntax error: the reader stops here",
        "error:0:every request fails with 601"},
       1},
      {"index entry without stanza",
       index + "shop=\r\nblog=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" +
           kRoots,
       {},
       {"error:3:listed in the index but has no stanza: its first request "
        "adds one with MARBLEWICK_SERVER=127.0.0.1,18155"},
       1},
      {"index entry without stanza, other client named",
       index + "shop=\r\nblog=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" +
           kRoots,
       {"shop"},
       {"error:3:index entry blog names no stanza"},
       1},
      {"stanza not in the index",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots +
           "\r\n[old]\r\nMARBLEWICK_SERVER=h,2\r\n",
       {},
       {"error:8:stanza [old] is not listed in the index"},
       1},
      {"malformed entries",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h:h,:" + longHost +
           ",1:a,b,c,d:h,x\r\n" + kRoots,
       {},
       {"error:0:malformed entry: 0 commas",
        "error:0:malformed entry: empty port",
        "error:0:malformed entry: host longer than 31 characters",
        "error:0:malformed entry: 3 commas", "error:0:port \"x\" reads as 0"},
       1},
      {"empty server list",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=\r\n" + kRoots,
       {},
       {"error:5:MARBLEWICK_SERVER is empty"},
       1},
      {"server list from host and ports",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_HOST=h\r\n"
           "MARBLEWICK_PORT=80:81\r\n" +
           kRoots,
       {},
       {"warning:4:no MARBLEWICK_SERVER: the first request builds "
        "MARBLEWICK_SERVER=h,80:h,81"},
       0},
      {"no server list at all",
       index + "shop=\r\n\r\n[shop]\r\n" + kRoots,
       {},
       {"error:4:no MARBLEWICK_SERVER, nor MARBLEWICK_HOST and "
        "MARBLEWICK_PORT"},
       1},
      {"list written the other way round",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h:80,g:81\r\n" +
           kRoots,
       {},
       {"warning:5:the list reads like host:port,host:port",
        "error:0:malformed entry"},
       1},
      {"time-out that is no number, and one that wraps",
       index +
           "shop=\r\nblog=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
           "CLIENTIOTIMEOUT=abc\r\n" +
           kRoots + "\r\n[blog]\r\nMARBLEWICK_SERVER=h,1\r\n" +
           "CLIENTIOTIMEOUT=5000000\r\n" + kRoots,
       {},
       {"warning:7:CLIENTIOTIMEOUT \"abc\" is not a number",
        "warning:12:CLIENTIOTIMEOUT 5000000 s does not fit"},
       0},
      {"missing error page",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
           "ERROR_HTML=/nonexistent/error.html\r\n" +
           kRoots,
       {},
       {"error:6:ERROR_HTML /nonexistent/error.html does not exist"},
       1},
      {"relative error page",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
           "ERROR_HTML=error.html\r\n" +
           kRoots,
       {},
       {"warning:6:ERROR_HTML is a relative path"},
       1},
      {"forcing without tags",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1:g,2\r\n"
           "FORCE_SERVER_ARG_NAME=s\r\n" +
           kRoots,
       {},
       {"warning:6:FORCE_SERVER_ARG_NAME is set but no server entry has a "
        "tag"},
       0},
      {"repeated key and repeated tag",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=t,h,1:t,g,2\r\n"
           "marblewick_server=x\r\n" +
           kRoots,
       {},
       {"warning:6:marblewick_server appears again; the gateway reads the "
        "first (line 5)",
        "warning:0:tag \"t\" is also the tag of entry 1"},
       0},
      {"repeated stanza name",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots +
           "\r\n[SHOP]\r\nMARBLEWICK_SERVER=h,2\r\n",
       {},
       {"warning:8:stanza [SHOP] has the name of an earlier stanza"},
       0},
      {"retry period that is no number",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
           "SERVERRETRYSECONDS=ten\r\n" +
           kRoots,
       {},
       {"warning:6:SERVERRETRYSECONDS \"ten\" is not a whole number"},
       0},
      {"body limit that is no size",
       index +
           "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
           "MAXREQUESTBODY=8 MB\r\n" +
           kRoots,
       {},
       {"warning:6:MAXREQUESTBODY \"8 MB\" is not a size"},
       0},
      {"no index stanza",
       "[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots,
       {},
       {"warning:0:no index stanza [MarbleWick Client Definitions]"},
       0},
      {"malformed file request root",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n"
               "FILEREQUESTROOTS=/srv;\"/srv/odd\r\n",
       {},
       {"warning:6:FILEREQUESTROOTS has an entry with an unclosed quote"},
       0},
      {"named client without stanza",
       index + "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots,
       {"blog"},
       {"error:0:no stanza [blog]: its first request adds one"},
       1},
  };
  for (const ProblemCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(PathOf("clients.ini"));
    if (c.file != "<none>") Write("clients.ini", c.file);
    // Each case sets its own client names; an empty list means the clients come from the index or
    // the stanzas.
    options_.clients = c.clients;
    const Report report = Check();
    const std::vector<std::string> all = AllProblems(report);
    for (const std::string& want : c.want) {
      EXPECT_TRUE(HasProblem(report, want)) << want << "\nnot among\n"
                                            << testing::PrintToString(all);
    }
    EXPECT_EQ(c.status, ExitStatus(report)) << testing::PrintToString(all);
  }
}

TEST_F(CheckTest, ErrorPageThatCanBeReadIsFine) {
  Write("error.html", "<html>sorry</html>");
  WriteClients("shop=\r\n", "[shop]\r\nMARBLEWICK_SERVER=h,1\r\nERROR_HTML=" +
                                PathOf("error.html") + "\r\n" + kRoots);
  const Report report = Check();
  EXPECT_EQ(0, report.errors + report.warnings)
      << testing::PrintToString(AllProblems(report));
  ASSERT_EQ(1u, report.clients.size());
  // settings[1] is ERROR_HTML because of the order in which CheckClient calls its checks.
  EXPECT_EQ("exists, readable", report.clients[0].settings[1].meaning);
}

TEST_F(CheckTest, ChecksEveryIndexedClientOnceInIndexOrder) {
  // BLOG repeats blog with the case ignored, so it yields no second client.
  WriteClients("blog=\r\nshop=\r\nBLOG=\r\n",
               "[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots +
                   "\r\n[blog]\r\nMARBLEWICK_SERVER=h,2\r\n" + kRoots);
  const Report report = Check();
  ASSERT_EQ(2u, report.clients.size());
  EXPECT_EQ("blog", report.clients[0].name);
  EXPECT_EQ("shop", report.clients[1].name);
  EXPECT_EQ(10u, report.clients[0].line);
}

TEST_F(CheckTest, ConfigDirectoryDefaultsToTheGatewaySetting) {
  WriteClients("shop=\r\n", kWellFormed);
  // With configDir empty, the check does not set the variable, and the setting made below is what
  // it uses.
  options_.configDir.clear();
  ASSERT_EQ(0, setenv("MARBLEWICK_CONFIG_DIR", dir_.path().c_str(), 1));
  const Report report = Check();
  EXPECT_TRUE(report.file.read);
  EXPECT_EQ(PathOf("clients.ini"), report.file.path);

  // An empty setting counts as no directory at all.
  ASSERT_EQ(0, setenv("MARBLEWICK_CONFIG_DIR", "", 1));
  const Report none = Check();
  EXPECT_FALSE(none.file.read);
  EXPECT_TRUE(HasProblem(none, "error:0:no configuration directory"));
}

// A journal that stands for the file is what the gateway reads: its lines
// are the ones reported, and the warning says so.
TEST_F(CheckTest, LinesOfAStandingJournalAreTheJournals) {
  WriteClients("shop=\r\n",
               "[shop]\r\nMARBLEWICK_SERVER=h,1\r\n" + kRoots + "\r\n");
  // The content, its length (8 bytes, least significant first) and the
  // magic: a journal of the first form, which stands while the file does
  // not hold its content.
  std::string journal =
      "[MarbleWick Client Definitions]\r\nshop=\r\n\r\n; saved\r\n"
      "[shop]\r\nCLIENTIOTIMEOUT=abc\r\nMARBLEWICK_SERVER=h,2\r\n" +
      kRoots + "\r\n";
  const uint64_t length = journal.size();
  // The length goes in eight bytes, least significant first: the shift takes each byte in turn and
  // the char conversion keeps its low 8 bits.
  for (int i = 0; i < 8; ++i) journal += static_cast<char>(length >> (8 * i));
  journal += std::string("MWJRNL\x1A\n", 8);
  Write("clients.ini.journal", journal);

  const Report report = Check();
  ASSERT_TRUE(report.file.read);
  ASSERT_EQ(1u, report.clients.size());
  const ClientReport& shop = report.clients[0];
  EXPECT_EQ("h,2", shop.serverList);
  EXPECT_EQ(5u, shop.line);
  ASSERT_EQ(3u, shop.stanza.size());
  EXPECT_EQ(6u, shop.stanza[0].line);
  EXPECT_EQ(7u, shop.stanza[1].line);
  EXPECT_TRUE(HasProblem(report, "warning:6:CLIENTIOTIMEOUT \"abc\""))
      << testing::PrintToString(AllProblems(report));
  const std::string kEnd =
      ".journal.stale (line numbers are those of the journal, which the "
      "gateway reads now)";
  ASSERT_FALSE(report.file.problems.empty());
  // The journal warning is the first file problem, because it is noted before the stanza checks.
  const std::string& warning = report.file.problems[0].message;
  ASSERT_GE(warning.size(), kEnd.size());
  EXPECT_EQ(kEnd, warning.substr(warning.size() - kEnd.size()));
}

// The check reads without the gateway's log and leaves the process's log as
// it found it: a sink installed before it still gets every entry after it.
TEST_F(CheckTest, ReadingLeavesTheProcessLogAlone) {
  std::vector<std::string> entries;
  // The sink is installed before the check and collects every log entry that reaches it.
  SetLogNoticeSink(
      [](const LogNotice& notice, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            notice.entry);
      },
      &entries);
  const Report missing = Check();  // the gateway would log its open failure
  EXPECT_FALSE(missing.file.read);
  EXPECT_TRUE(HasProblem(missing,
                         "error:0:[No such file or directory] could "
                         "not open file " +
                             PathOf("clients.ini")));
  // The streamed entries[0] is evaluated only when the expectation fails, that is, when at least
  // one entry exists.
  EXPECT_TRUE(entries.empty()) << entries[0];
  // An entry logged after the check still reaches the sink, which shows the check left the
  // process's sink in place.
  LogEvent(kSeverityInfo, kCategoryDebug, "after the check");
  SetLogNoticeSink(nullptr, nullptr);
  EXPECT_EQ(std::vector<std::string>{"after the check"}, entries);
}

// The check must never write the file, create it or its journal, even for
// a file from which the gateway would save (a missing stanza, a server list
// to build), or with a journal left by a writer that was killed.
TEST_F(CheckTest, ReadingChangesNothingInTheDirectory) {
  const std::string content =
      "[MarbleWick Client Definitions]\r\nshop=\r\nblog=\r\n\r\n[shop]\r\n"
      "MARBLEWICK_HOST=h\r\nMARBLEWICK_PORT=1\r\n";
  // A client in the index without a stanza, and a server list that would have to be built: two
  // cases in which the gateway would save.
  WriteClients("shop=\r\nblog=\r\n",
               "[shop]\r\nMARBLEWICK_HOST=h\r\nMARBLEWICK_PORT=1\r\n");
  // A complete journal: the content, its length (8 bytes, least significant
  // first) and the magic.
  std::string journal = "[MarbleWick Client Definitions]\r\nshop=\r\n\r\n";
  const uint64_t length = journal.size();
  for (int i = 0; i < 8; ++i) journal += static_cast<char>(length >> (8 * i));
  journal += std::string("MWJRNL\x1A\n", 8);
  // The same checks run once without a journal and then with the complete journal written.
  for (const bool withJournal : {false, true}) {
    SCOPED_TRACE(withJournal ? "with a journal" : "without a journal");
    if (withJournal) Write("clients.ini.journal", journal);
    // Non-blocking, so that a read with no queued event returns -1 with EAGAIN instead of waiting.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        inotify_add_watch(watch, dir_.path().c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB),
        0);
    options_.clients.clear();
    const Report report = Check();
    EXPECT_TRUE(report.file.read);
    // A second check names news, which the index does not list, so that this path is watched too.
    options_.clients = {"shop", "news"};
    (void)Check();  // only what it does to the directory counts here
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    // -1 with EAGAIN means no event of the watched kinds happened in the directory during either
    // check.
    EXPECT_EQ(-1, got) << "the directory changed";
    EXPECT_EQ(EAGAIN, errno);
    close(watch);
  }
  // Last, with no file at all: the check must not create clients.ini.
  std::filesystem::remove(PathOf("clients.ini"));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE), 0);
  EXPECT_FALSE(Check().file.read);
  EXPECT_FALSE(std::filesystem::exists(PathOf("clients.ini")));
  char events[4096];
  EXPECT_EQ(-1, read(watch, events, sizeof events)) << "a file was created";
  close(watch);
}

// ---- Probes --------------------------------------------------------------

TEST(ProbeServer, ConnectStepReportsTimeOrError) {
  TestPort listening(true);
  TestPort refusing(false);
  ASSERT_TRUE(listening.ok() && refusing.ok());
  const ProbeResult up = ProbeServer("127.0.0.1", listening.portText(),
                                     ProbeMode::kConnect, "shop", 2000, 30000);
  EXPECT_TRUE(up.connected);
  EXPECT_EQ("", up.error);
  EXPECT_GE(up.connectMs, 0.0);
  EXPECT_TRUE(up.statusLine.empty()) << "no conversation without request";

  const ProbeResult down =
      ProbeServer("127.0.0.1", refusing.portText(), ProbeMode::kConnect, "shop",
                  2000, 30000);
  EXPECT_FALSE(down.connected);
  // A refused connection is reported as the text of its errno.
  EXPECT_EQ(std::strerror(ECONNREFUSED), down.error);

  // A name under the reserved .invalid domain cannot resolve.
  const ProbeResult unknown = ProbeServer(
      "no-such-host.invalid", "80", ProbeMode::kConnect, "shop", 2000, 30000);
  EXPECT_FALSE(unknown.connected);
  EXPECT_EQ("host name not found", unknown.error);
}

// A server that asks for files again and again: every request is refused,
// the first ones are listed and the rest only counted.
TEST(ProbeServer, FileRequestsBeyondTheListedOnesAreOnlyCounted) {
  // Eight more requests than the probe keeps.
  constexpr size_t kAsked = ProbeResult::kKeptFileRequests + 8;
  FakeAppServer server([&](TestConnection& conn) {
    std::string request;
    std::string byte;
    // The request is read one byte at a time until its last four bytes are END!.
    while (request.size() < 4 ||
           request.compare(request.size() - 4, 4, "END!") != 0) {
      if (!conn.readExact(1, &byte)) return;
      request += byte;
    }
    for (size_t i = 0; i < kAsked; ++i) {
      conn.sendBytes(frame(kFileRequest, item("/f" + std::to_string(i))));
      // Each file request waits for the probe's refusal; an empty status message ends the script.
      if (conn.readStatusMessage(true).empty()) return;
    }
    conn.sendBytes(frame(kEndOfResponse, ""));
    conn.readRest();
  });
  const ProbeResult result = ProbeServer(
      "127.0.0.1", server.portText(), ProbeMode::kRequest, "shop", 5000, 30000);
  server.Join();
  // Of 40 requests, the first 32 are listed and the remaining 8 are only counted.
  ASSERT_EQ(ProbeResult::kKeptFileRequests, result.fileRequests.size());
  EXPECT_EQ("/f0", result.fileRequests.front());
  EXPECT_EQ(8u, result.fileRequestsNotKept);
}

TEST(ProbeServer, RequestHoldsOneConversationAndRefusesFiles) {
  std::string request;
  std::string fileReply;
  std::vector<std::string> acks;
  FakeAppServer server([&](TestConnection& conn) {
    std::string byte;
    while (request.size() < 4 ||
           request.compare(request.size() - 4, 4, "END!") != 0) {
      if (!conn.readExact(1, &byte)) return;
      request += byte;
    }
    // The probe must refuse this request and send nothing of the file.
    conn.sendBytes(frame(kFileRequest, item("/etc/shadow")));
    fileReply = conn.readStatusMessage(true);
    std::string got;
    conn.sendBytes(
        frame(kHeaderBlock, item("HTTP/1.0 200 OK\r\n"
                                 "Content-Type: text/plain\r\n\r\n")));
    // Each acknowledgement is read at its exact size and kept, so its bytes can be compared below.
    conn.readExact(ack(kHeaderBlock).size(), &got);
    acks.push_back(got);
    for (const char* piece : {"hello ", "world"}) {
      conn.sendBytes(frame(kBodyChunk, item(piece)));
      conn.readExact(ack(kBodyChunk).size(), &got);
      acks.push_back(got);
    }
    conn.sendBytes(frame(kEndOfResponse, ""));
    conn.readRest();
  });
  const ProbeResult result = ProbeServer(
      "127.0.0.1", server.portText(), ProbeMode::kRequest, "shop", 5000, 30000);
  server.Join();
  EXPECT_TRUE(result.connected);
  EXPECT_TRUE(result.answered) << result.error;
  EXPECT_EQ("", result.error);
  EXPECT_EQ("HTTP/1.0 200 OK", result.statusLine);
  // "hello " and "world" are 6 and 5 bytes, 11 in two chunks.
  EXPECT_EQ(11u, result.bodyBytes);
  EXPECT_EQ(2u, result.chunks);
  EXPECT_LE(result.answerMs, result.totalMs);
  EXPECT_EQ(std::vector<std::string>{"/etc/shadow"}, result.fileRequests);
  // A real request message: the method and the client's script name and
  // cookie are in it; the file was answered "not available".
  EXPECT_EQ(0u, request.find("MWSP"));
  EXPECT_NE(std::string::npos, request.find("/cgi-bin/shop"));
  EXPECT_NE(std::string::npos, request.find("MarbleWickClient=shop"));
  // The refusal is a file-reply frame that carries a big-endian 0.
  EXPECT_EQ(frame(kFileReply, be32(0)), fileReply);
  EXPECT_EQ((std::vector<std::string>{ack(kHeaderBlock), ack(kBodyChunk),
                                      ack(kBodyChunk)}),
            acks);
}

TEST(ProbeServer, ServerThatBreaksOffIsAnError) {
  FakeAppServer server([&](TestConnection& conn) {
    // A header block is sent, then the server stops sending without ending the response.
    conn.sendBytes(frame(kHeaderBlock, item("HTTP/1.0 200 OK\r\n\r\n")));
    conn.shutdownSending();
    conn.readRest();
  });
  const ProbeResult result = ProbeServer(
      "127.0.0.1", server.portText(), ProbeMode::kRequest, "shop", 5000, 30000);
  server.Join();
  EXPECT_TRUE(result.connected);
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(0u, result.error.find("the answer broke off: ")) << result.error;
}

// Reads the request message: up to and with its end mark.
bool ReadRequest(TestConnection& conn) {
  std::string request;
  std::string byte;
  while (request.size() < 4 ||
         request.compare(request.size() - 4, 4, "END!") != 0) {
    if (!conn.readExact(1, &byte)) return false;
    request += byte;
  }
  return true;
}

// A server that answers a chunk at a time, each within the time-out of a
// transfer, and never ends: the probe's own limit ends the probe.
TEST(ProbeServer, TricklingServerIsCutOffAtTheProbesTimeLimit) {
  // 40 chunks, 200 ms apart, would take about 8 s. Each wait stays far below the 5000 ms per
  // transfer, but the probe's 1000 ms limit ends the conversation first.
  FakeAppServer server([&](TestConnection& conn) {
    if (!ReadRequest(conn)) return;
    std::string got;
    conn.sendBytes(frame(kHeaderBlock, item("HTTP/1.0 200 OK\r\n\r\n")));
    if (!conn.readExact(ack(kHeaderBlock).size(), &got)) return;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!conn.sendBytes(frame(kBodyChunk, item("x"))) ||
          !conn.readExact(ack(kBodyChunk).size(), &got)) {
        return;
      }
    }
  });
  const ProbeResult result = ProbeServer(
      "127.0.0.1", server.portText(), ProbeMode::kRequest, "shop", 5000, 1000);
  server.Join();
  EXPECT_TRUE(result.connected);
  EXPECT_FALSE(result.answered);
  EXPECT_EQ("HTTP/1.0 200 OK", result.statusLine);
  EXPECT_EQ(
      "no whole answer within the probe's time limit of 1 s "
      "(--probe-timeout)",
      result.error);
  // The limit is 1000 ms; the upper bound leaves room for the last wait to finish.
  EXPECT_GE(result.totalMs, 1000.0);
  EXPECT_LT(result.totalMs, 2000.0);
  // At 200 ms apart, at least two chunks arrive within the first second.
  EXPECT_GE(result.chunks, 2u);
}

// The peak of this process's resident memory, in KiB.
long PeakKilobytes() {
  struct rusage usage;
  // On Linux, ru_maxrss is in KiB; a failed call gives 0.
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
}

// However long the header, the body and the paths a server sends, the
// probe keeps the first bytes and counts the rest: its memory does not grow
// with the answer.
TEST(ProbeServer, LargeAnswerIsKeptUpToTheCapAndCountedWhole) {
  const std::string head =
      "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(200000, 'h') + "\r\n\r\n";
  const std::string path = "/" + std::string(100000, 'p');
  constexpr uint32_t kPiece = 1u << 20;
  // 48 MiB of body in 1 MiB pieces.
  constexpr uint32_t kBody = 48 * kPiece;
  FakeAppServer server([&](TestConnection& conn) {
    if (!ReadRequest(conn)) return;
    std::string got;
    conn.sendBytes(frame(kFileRequest, item(path)));
    if (conn.readStatusMessage(true).empty()) return;
    conn.sendBytes(frame(kHeaderBlock, item(head)));
    if (!conn.readExact(ack(kHeaderBlock).size(), &got)) return;
    conn.sendBytes(frame(kHeaderBlock, item("X-More: 1\r\n")));
    if (!conn.readExact(ack(kHeaderBlock).size(), &got)) return;
    // The large chunk leaves in pieces, so that the server's side of the
    // test holds little of it.
    const std::string frameHead = frame(kBodyChunk, be32(kBody));
    // The frame is made around just the 4-byte length of the body and sent without its last four
    // bytes. The body then follows piece by piece, and the END! mark is sent after it.
    conn.sendBytes(frameHead.substr(0, frameHead.size() - 4));
    const std::string piece(kPiece, 'b');
    for (uint32_t sent = 0; sent < kBody; sent += kPiece) {
      if (!conn.sendBytes(piece)) return;
    }
    conn.sendBytes("END!");
    if (!conn.readExact(ack(kBodyChunk).size(), &got)) return;
    conn.sendBytes(frame(kBodyChunk, item("b")));
    if (!conn.readExact(ack(kBodyChunk).size(), &got)) return;
    conn.sendBytes(frame(kEndOfResponse, ""));
    conn.readRest();
  });
  const long before = PeakKilobytes();
  const ProbeResult result = ProbeServer(
      "127.0.0.1", server.portText(), ProbeMode::kRequest, "shop", 5000, 30000);
  const long grown = PeakKilobytes() - before;
  server.Join();
  EXPECT_TRUE(result.answered) << result.error;
  EXPECT_EQ("HTTP/1.0 200 OK", result.statusLine);
  EXPECT_EQ(ProbeResult::kKeptHeaderBytes, result.header.size());
  EXPECT_EQ(0u, result.header.find("HTTP/1.0 200 OK\r\nX-Pad: hhh"));
  // The second header block, "X-More: 1\r\n", adds 11 bytes to the count.
  EXPECT_EQ(head.size() + 11, result.headerBytes);
  // The 48 MiB chunk plus the one-byte chunk "b".
  EXPECT_EQ(kBody + 1u, result.bodyBytes);
  EXPECT_EQ(2u, result.chunks);
  ASSERT_EQ(1u, result.fileRequests.size());
  EXPECT_EQ(ProbeResult::kKeptPathBytes, result.fileRequests[0].size());
  EXPECT_TRUE(path.starts_with(result.fileRequests[0]));
  // The peak may grow by less than 16 MiB for a 48 MiB body.
  EXPECT_LT(grown, 16 * 1024) << "KiB more at the peak";
}

TEST_F(CheckTest, ProbeFailureIsAProblemOfItsServer) {
  TestPort listening(true);
  TestPort refusing(false);
  WriteClients("shop=\r\n", "[shop]\r\nMARBLEWICK_SERVER=" + listening.entry() +
                                ":" + refusing.entry() + "\r\n" + kRoots);
  options_.probe = ProbeMode::kConnect;
  const Report report = Check();
  ASSERT_EQ(1u, report.clients.size());
  ASSERT_EQ(2u, report.clients[0].servers.size());
  const ServerReport& up = report.clients[0].servers[0];
  const ServerReport& down = report.clients[0].servers[1];
  EXPECT_TRUE(up.probed && up.probe.connected);
  // The server that answers has no problems, so the only problem in the whole report is the
  // refused probe.
  EXPECT_TRUE(up.problems.empty());
  EXPECT_TRUE(down.probed);
  EXPECT_FALSE(down.probe.connected);
  EXPECT_EQ((std::vector<std::string>{std::string("error:0:probe: ") +
                                      std::strerror(ECONNREFUSED)}),
            AllProblems(report));
  EXPECT_EQ(1, ExitStatus(report));
}

// ---- Output --------------------------------------------------------------

TEST_F(CheckTest, TextAndJsonCarryTheSameReport) {
  // The [old] stanza, which is not in the index, and blog, which has no stanza, give the two
  // errors. Its values hold a control byte and a byte that is not UTF-8, to show they reach both
  // outputs intact.
  WriteClients(
      "shop=\r\nblog=\r\n",
      std::string(kWellFormed) +
          "[old]\r\nMARBLEWICK_SERVER=a\x01,1\r\nNOTE=\"quoted\"\xE9\r\n");
  const Report report = Check();
  const std::string text = FormatText(report);
  EXPECT_NE(std::string::npos,
            text.find("clients.ini: " + PathOf("clients.ini") + " ("))
      << text;
  EXPECT_NE(std::string::npos, text.find("  index [MarbleWick Client "
                                         "Definitions] at line 1\n"));
  EXPECT_NE(std::string::npos,
            text.find("  error: line 12: stanza [old] is not listed in the "
                      "index\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("\nclient shop: stanza [shop] at line 5\n     6  "
                      "MARBLEWICK_SERVER=app1,10.0.0.5,18155:10.0.0.6,18156\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("    1. app1,10.0.0.5,18155  tag app1  host 10.0.0.5  "
                      "port 18155\n"));
  EXPECT_NE(std::string::npos, text.find("  CLIENTIOTIMEOUT: 30 (30000 ms)\n"));
  EXPECT_NE(std::string::npos,
            text.find("\nclient blog: no stanza\n  error: line 3: listed in "
                      "the index but has no stanza"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("\n2 clients checked: 2 errors, 0 warnings\n"))
      << text;

  const nlohmann::json json = nlohmann::json::parse(FormatJson(report));
  EXPECT_EQ(PathOf("clients.ini"), json["file"]["path"]);
  EXPECT_EQ(1, json["file"]["index"]["line"]);
  EXPECT_EQ(12, json["file"]["problems"][0]["line"]);
  EXPECT_EQ("error", json["file"]["problems"][0]["severity"]);
  ASSERT_EQ(2u, json["clients"].size());
  const nlohmann::json& shop = json["clients"][0];
  EXPECT_EQ("shop", shop["name"]);
  EXPECT_EQ("app1", shop["servers"][0]["tag"]);
  EXPECT_EQ("30000 ms", shop["settings"]["CLIENTIOTIMEOUT"]["meaning"]);
  // A key that is not set has a JSON null as its value, not an empty string.
  EXPECT_TRUE(shop["settings"]["ERROR_HTML"]["value"].is_null());
  EXPECT_FALSE(json["clients"][1]["found"]);
  EXPECT_EQ(2, json["errors"]);
  // The JSON status is that of ExitStatus: 1, because there are errors.
  EXPECT_EQ(1, json["status"]);
}

TEST_F(CheckTest, OutputKeepsOddBytesFromBreakingLinesOrJson) {
  WriteClients(
      "shop=\r\n",
      "[shop]\r\nMARBLEWICK_SERVER=h,1\r\nNOTE=a\\r\\nb\x01\"\xE9\r\n" +
          kRoots);
  const Report report = Check();
  ASSERT_EQ(1u, report.clients.size());
  // The file holds the characters backslash, r, backslash, n, and the value read holds CR and LF.
  EXPECT_EQ("a\r\nb\x01\"\xE9", report.clients[0].stanza[1].value);
  const std::string text = FormatText(report);
  // Text output writes CR, LF and the control byte as \xHH but leaves the quote and the non-ASCII
  // byte alone, so a value cannot break a line.
  EXPECT_NE(std::string::npos, text.find("NOTE=a\\x0D\\x0Ab\\x01\"\xE9\n"))
      << text;
  const nlohmann::json json = nlohmann::json::parse(FormatJson(report));
  // In JSON, the byte that is not UTF-8 becomes U+FFFD, so the output still parses.
  EXPECT_EQ("a\r\nb\x01\"\xEF\xBF\xBD",
            json["clients"][0]["stanza"][1]["value"].get<std::string>());
}

}  // namespace
}  // namespace check
