/*
 * Checks the three forms of the status page against one snapshot built from real calls on a
 * StatusBoard, so the figures come through the same path as in service. The fixture sets up two
 * workers and three servers. Each test then changes single fields of status_ and checks the text
 * byte for byte, the JSON through a parser, and the OpenMetrics output through CheckOpenMetrics
 * and FindSample. Further tests cover unknown figures, hostile texts, ReadPageQuery and IsoTime.
 */
#include "status_page.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/openmetrics_check.h"
#include "testing/status_block.h"

namespace mwfcgi {
namespace {

using Json = nlohmann::json;

// Wall times below are offsets from this, so an expected second is this plus the offset: +117000
// ms gives 1714550517.
constexpr int64_t kStartWallMs = 1714550400000;  // 2024-05-01T08:00:00Z

// A pool of two workers after real traffic on a board: worker 41 answered
// GET /shop/cart and now holds POST /shop/pay, worker 42 served nothing.
// Three servers: one up that served five requests, one marked down after
// two failures, and an entry that cannot be read.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusBoard board =
        StatusBoard::Initialize(memory_.bytes(), 2, kStartWallMs, 1000);
    // Workers 41 and 42 take slots 0 and 1; later calls name the slot, not the pid.
    board.WorkerStarted(0, 41);
    board.WorkerStarted(1, 42);
    // These times are on the board's own clock. Worker 1's request runs from 2300 to 2301, which
    // shows as a duration of 1 ms. Worker 0's POST starts at 5000 and is read at 6500, which shows
    // as 1500 ms in progress.
    board.RequestBegan(0, "GET", "/shop/cart", 2000);
    board.RequestEnded(0, 0, 2250);
    board.RequestBegan(1, "GET", "/shop", 2300);
    // Counted under outcome 602 and shown as worker 42's last outcome.
    board.RequestEnded(1, 602, 2301);
    board.RequestBegan(0, "POST", "/shop/pay", 5000);
    // An empty cause records a served request. The two app2 calls with causes record failures; the
    // later time and cause are the ones shown as the last failure.
    for (int i = 0; i < 5; ++i) {
      board.ServerResult("app1", "18155", "", 41, kStartWallMs);
    }
    board.ServerResult("app2", "18155", "timed out", 42, kStartWallMs + 110000);
    board.ServerResult("app2", "18155", "Connection refused", 42,
                       kStartWallMs + 117000);
    // Two samples: the current queue shows the latest (1), the maximum the largest (4), and 128 is
    // the limit.
    board.NoteListenQueue(4, 128);
    board.NoteListenQueue(1, 128);

    status_.client = "shop";
    // 125 s after the start, the figure that start since and uptime show.
    status_.nowWallMs = kStartWallMs + 125000;
    // 6500 is the board clock at reading, which gives the durations above.
    status_.pool = board.ReadPool(6500);
    status_.definitionLoaded = true;
    ServerStatus up;
    up.index = 0;
    up.entry = "srv1,app1,18155";
    up.valid = true;
    up.tag = "srv1";
    up.host = "app1";
    up.port = "18155";
    up.health = ServerHealthState::kUp;
    up.counts = board.ReadServer("app1", "18155");
    ServerStatus down;
    down.index = 1;
    down.entry = "app2,18155";
    down.valid = true;
    down.host = "app2";
    down.port = "18155";
    down.health = ServerHealthState::kDown;
    down.downSinceWallMs = kStartWallMs + 117000;
    down.retryInMs = 2000;
    down.counts = board.ReadServer("app2", "18155");
    // bad keeps valid false from its default, so every form shows only its fault.
    ServerStatus bad;
    bad.index = 2;
    bad.entry = "bad";
    bad.fault = "0 commas: 1 (host,port) or 2 (tag,host,port) expected";
    status_.servers = {up, down, bad};
  }

  TestStatusBlock memory_;
  StatusSnapshot status_;
};

// Padded to column 22 by Line. All eleven outcome codes are listed even when zero. Server 0 has no
// failure lines since none of its requests failed, and server 2 has no health.
constexpr char kSummary[] =
    "client:               shop\n"
    "start time:           2024-05-01T08:00:00Z\n"
    "start since:          125\n"
    "accepted requests:    3\n"
    "outcome 0:            1\n"
    "outcome 601:          0\n"
    "outcome 602:          1\n"
    "outcome 603:          0\n"
    "outcome 604:          0\n"
    "outcome 605:          0\n"
    "outcome 606:          0\n"
    "outcome 607:          0\n"
    "outcome 608:          0\n"
    "outcome 609:          0\n"
    "outcome 610:          0\n"
    "listen queue:         1\n"
    "max listen queue:     4\n"
    "listen queue len:     128\n"
    "idle workers:         1\n"
    "busy workers:         1\n"
    "total workers:        2\n"
    "worker limit:         2\n"
    "max busy workers:     1\n"
    "all workers busy:     0\n"
    "\n************************\n"
    "server:               0\n"
    "entry:                srv1,app1,18155\n"
    "health:               up\n"
    "served:               5\n"
    "failed:               0\n"
    "\n************************\n"
    "server:               1\n"
    "entry:                app2,18155\n"
    "health:               down\n"
    "down since:           2024-05-01T08:01:57Z\n"
    "retry in ms:          2000\n"
    "served:               0\n"
    "failed:               2\n"
    "last failure:         2024-05-01T08:01:57Z\n"
    "last failure cause:   Connection refused\n"
    "\n************************\n"
    "server:               2\n"
    "entry:                bad\n"
    "fault:                0 commas: 1 (host,port) or 2 (tag,host,port) "
    "expected\n";

// Appended after kSummary only when full: worker 41's request is still running, and worker 42's
// finished with 602.
constexpr char kWorkers[] =
    "\n************************\n"
    "pid:                  41\n"
    "state:                busy\n"
    "requests:             1\n"
    "request method:       POST\n"
    "request path:         /shop/pay\n"
    "request duration ms:  1500\n"
    "request outcome:      in progress\n"
    "\n************************\n"
    "pid:                  42\n"
    "state:                idle\n"
    "requests:             1\n"
    "request method:       GET\n"
    "request path:         /shop\n"
    "request duration ms:  1\n"
    "request outcome:      602\n";

TEST_F(StatusPageTest, TextForm) {
  EXPECT_EQ(kSummary, FormatStatus(status_, {PageFormat::kText, false}));
  EXPECT_EQ(std::string(kSummary) + kWorkers,
            FormatStatus(status_, {PageFormat::kText, true}));
  EXPECT_STREQ("text/plain; charset=utf-8",
               StatusContentType(PageFormat::kText));
}

TEST_F(StatusPageTest, TextFormWithoutAClientDefinition) {
  // The loaded flag and the servers list are cleared together here, as the text form prints both
  // the note and any servers it is given.
  status_.definitionLoaded = false;
  status_.servers.clear();
  const std::string page = FormatStatus(status_, {PageFormat::kText, false});
  EXPECT_NE(std::string::npos,
            page.find("\nservers:              not known (no client "
                      "definition loaded)\n"));
  // servers: does not contain server:, so this find catches only real server sections, not the
  // note line.
  EXPECT_EQ(std::string::npos, page.find("server:"));
}

// The listen queue is left out where the system does not tell it.
TEST_F(StatusPageTest, UnknownListenQueueIsLeftOut) {
  // -1 is how these figures are marked as not known; the forms hide any negative value.
  status_.pool.listenQueue = -1;
  status_.pool.maxListenQueue = -1;
  status_.pool.listenQueueLimit = -1;
  const std::string text = FormatStatus(status_, {PageFormat::kText, false});
  EXPECT_EQ(std::string::npos, text.find("listen queue"));
  const Json json =
      Json::parse(FormatStatus(status_, {PageFormat::kJson, false}));
  EXPECT_FALSE(json.contains("listen_queue"));
  EXPECT_FALSE(json.contains("max_listen_queue"));
  std::vector<MetricSample> samples;
  std::string error;
  ASSERT_TRUE(
      CheckOpenMetrics(FormatStatus(status_, {PageFormat::kOpenMetrics, false}),
                       &samples, &error))
      << error;
  double value;
  EXPECT_FALSE(FindSample(samples, "mwfcgi_listen_queue", {}, &value));
}

TEST_F(StatusPageTest, JsonForm) {
  const std::string page = FormatStatus(status_, {PageFormat::kJson, true});
  // The body ends in a newline after the single-line document.
  ASSERT_EQ('\n', page.back());
  const Json json = Json::parse(page);
  EXPECT_EQ("shop", json["client"]);
  EXPECT_EQ(1714550400, json["start_time"]);
  EXPECT_EQ(125, json["start_since"]);
  EXPECT_EQ(3, json["accepted_requests"]);
  EXPECT_EQ(1, json["outcomes"]["0"]);
  EXPECT_EQ(1, json["outcomes"]["602"]);
  EXPECT_EQ(0, json["outcomes"]["610"]);
  // All eleven outcome codes are keys, zeros included.
  EXPECT_EQ(11u, json["outcomes"].size());
  EXPECT_EQ(1, json["listen_queue"]);
  EXPECT_EQ(4, json["max_listen_queue"]);
  EXPECT_EQ(128, json["listen_queue_len"]);
  EXPECT_EQ(1, json["busy_workers"]);
  EXPECT_EQ(1, json["idle_workers"]);
  EXPECT_EQ(2, json["total_workers"]);
  EXPECT_EQ(1, json["max_busy_workers"]);
  ASSERT_EQ(3u, json["servers"].size());
  EXPECT_EQ("up", json["servers"][0]["health"]);
  EXPECT_EQ("srv1", json["servers"][0]["tag"]);
  EXPECT_EQ(5, json["servers"][0]["served"]);
  // last_failure is absent, not zero, for a server with no failure.
  EXPECT_FALSE(json["servers"][0].contains("last_failure"));
  EXPECT_EQ("down", json["servers"][1]["health"]);
  // 117 s after the start time.
  EXPECT_EQ(1714550517, json["servers"][1]["down_since"]);
  EXPECT_EQ(2000, json["servers"][1]["retry_in_ms"]);
  EXPECT_EQ(2, json["servers"][1]["failed"]);
  EXPECT_EQ("Connection refused", json["servers"][1]["last_failure_cause"]);
  EXPECT_TRUE(json["servers"][2].contains("fault"));
  EXPECT_FALSE(json["servers"][2].contains("health"));
  ASSERT_EQ(2u, json["workers"].size());
  EXPECT_EQ(41, json["workers"][0]["pid"]);
  EXPECT_EQ("busy", json["workers"][0]["state"]);
  EXPECT_EQ("/shop/pay", json["workers"][0]["request_path"]);
  // A request still running gives a null outcome.
  EXPECT_TRUE(json["workers"][0]["request_outcome"].is_null());
  EXPECT_EQ(602, json["workers"][1]["request_outcome"]);

  const Json brief =
      Json::parse(FormatStatus(status_, {PageFormat::kJson, false}));
  // Without full there is no workers key at all.
  EXPECT_FALSE(brief.contains("workers"));
  EXPECT_STREQ("application/json", StatusContentType(PageFormat::kJson));
}

TEST_F(StatusPageTest, OpenMetricsForm) {
  const std::string page =
      FormatStatus(status_, {PageFormat::kOpenMetrics, true});
  std::vector<MetricSample> samples;
  std::string error;
  // The page is printed with the error when the check fails.
  ASSERT_TRUE(CheckOpenMetrics(page, &samples, &error)) << error << "\n"
                                                        << page;
  struct Want {
    const char* name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
  };
  // Each entry gives only the labels needed to pick one sample. For example, uptime is found by
  // name alone, even though every sample carries the client label.
  const Want kWant[] = {
      {"mwfcgi_start_time_seconds", {{"client", "shop"}}, 1714550400},
      {"mwfcgi_uptime_seconds", {}, 125},
      {"mwfcgi_requests_total", {}, 3},
      {"mwfcgi_request_outcomes_total", {{"code", "0"}}, 1},
      {"mwfcgi_request_outcomes_total", {{"code", "602"}}, 1},
      {"mwfcgi_request_outcomes_total", {{"code", "610"}}, 0},
      {"mwfcgi_workers", {{"state", "busy"}}, 1},
      {"mwfcgi_workers", {{"state", "idle"}}, 1},
      {"mwfcgi_workers_limit", {}, 2},
      {"mwfcgi_workers_busy_max", {}, 1},
      {"mwfcgi_all_workers_busy_total", {}, 0},
      {"mwfcgi_listen_queue", {}, 1},
      {"mwfcgi_listen_queue_max", {}, 4},
      {"mwfcgi_listen_queue_limit", {}, 128},
      {"mwfcgi_server_up", {{"server", "srv1,app1,18155"}, {"index", "0"}}, 1},
      {"mwfcgi_server_up", {{"server", "app2,18155"}}, 0},
      {"mwfcgi_server_down_since_seconds", {{"index", "1"}}, 1714550517},
      {"mwfcgi_server_requests_total",
       {{"index", "0"}, {"result", "served"}},
       5},
      {"mwfcgi_server_requests_total",
       {{"index", "1"}, {"result", "failed"}},
       2},
      {"mwfcgi_server_last_failure_seconds", {{"index", "1"}}, 1714550517},
  };
  for (const Want& want : kWant) {
    double value = -1;
    EXPECT_TRUE(FindSample(samples, want.name, want.labels, &value))
        << want.name;
    EXPECT_DOUBLE_EQ(want.value, value) << want.name;
  }
  double value;
  // Only servers the memory knows have an up/down sample; nothing of the
  // workers is there, whatever "full" says.
  EXPECT_FALSE(
      FindSample(samples, "mwfcgi_server_up", {{"index", "2"}}, &value));
  // Server 0 is up, so it has no down-since sample.
  EXPECT_FALSE(FindSample(samples, "mwfcgi_server_down_since_seconds",
                          {{"index", "0"}}, &value));
  // Neither a request path nor a pid appears anywhere in the metrics page.
  EXPECT_EQ(std::string::npos, page.find("/shop/pay"));
  EXPECT_EQ(std::string::npos, page.find("pid"));
  EXPECT_EQ("application/openmetrics-text; version=1.0.0; charset=utf-8",
            std::string(StatusContentType(PageFormat::kOpenMetrics)));
}

// A server whose health is not known, and one listed twice: the samples
// stay unique through their index.
TEST_F(StatusPageTest, OpenMetricsWithRepeatedAndUnknownServers) {
  // Server 0 with unknown health loses its up sample but keeps its request counts. Server 2
  // becomes a copy of server 1 under a new index, so its samples differ from server 1's only by
  // index.
  status_.servers[0].health = ServerHealthState::kUnknown;
  status_.servers[2] = status_.servers[1];
  status_.servers[2].index = 2;
  std::vector<MetricSample> samples;
  std::string error;
  ASSERT_TRUE(
      CheckOpenMetrics(FormatStatus(status_, {PageFormat::kOpenMetrics, false}),
                       &samples, &error))
      << error;
  double value;
  EXPECT_FALSE(
      FindSample(samples, "mwfcgi_server_up", {{"index", "0"}}, &value));
  EXPECT_TRUE(
      FindSample(samples, "mwfcgi_server_up", {{"index", "2"}}, &value));
  EXPECT_TRUE(FindSample(samples, "mwfcgi_server_requests_total",
                         {{"index", "0"}, {"result", "served"}}, &value));
  EXPECT_EQ(5, value);
}

// Texts from requests and configuration cannot break a form: no line of
// their own in the text, valid JSON and UTF-8, escaped label values.
TEST_F(StatusPageTest, HostileTextsStayInsideTheirFields) {
  // The client holds a quote, a backslash and a line feed followed by text shaped like a field.
  // The path adds a carriage return, a control byte, a stray FF byte and a valid é.
  const std::string client = "sh\"o\\p\nx: 1";
  const std::string path = "/a\nbusy workers: 99\r\x01\xff\xc3\xa9";
  status_.client = client;
  status_.pool.workers[1].path = path;
  status_.servers[1].counts.cause = "bad\ncause";

  const std::string text = FormatStatus(status_, {PageFormat::kText, true});
  std::istringstream lines(text);
  std::string line;
  int busyLines = 0;
  // Every line that is not blank or a separator must still read name: value, and the forged busy
  // workers text must not start a line of its own.
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '*') continue;
    EXPECT_NE(std::string::npos, line.find(": ")) << line;
    busyLines += line.rfind("busy workers:", 0) == 0;
  }
  EXPECT_EQ(1, busyLines);
  // In the text form each bad byte becomes \xNN, while é passes through unchanged.
  EXPECT_NE(std::string::npos,
            text.find("request path:         "
                      "/a\\x0Abusy workers: 99\\x0D\\x01\\xFF\xc3\xa9\n"));
  // Quote and backslash stay as they are in the text form; only the line feed is escaped.
  EXPECT_NE(std::string::npos, text.find("client:               "
                                         "sh\"o\\p\\x0Ax: 1\n"));

  const Json json =
      Json::parse(FormatStatus(status_, {PageFormat::kJson, true}));
  // JSON keeps valid texts exactly, escaping them itself.
  EXPECT_EQ(client, json["client"]);
  // The stray FF byte comes back as U+FFFD; every other byte is unchanged.
  EXPECT_EQ("/a\nbusy workers: 99\r\x01\xef\xbf\xbd\xc3\xa9",
            json["workers"][1]["request_path"]);

  std::vector<MetricSample> samples;
  std::string error;
  ASSERT_TRUE(
      CheckOpenMetrics(FormatStatus(status_, {PageFormat::kOpenMetrics, false}),
                       &samples, &error))
      << error;
  double value;
  // The client label, escaped on the page, reads back as the original text.
  EXPECT_TRUE(FindSample(samples, "mwfcgi_requests_total", {{"client", client}},
                         &value));
}

TEST(StatusPage, ReadPageQuery) {
  struct Case {
    const char* query;
    PageFormat format;
    bool full;
  };
  // Covers values after =, the last format winning, trailing and empty words, and words that only
  // begin like a known one.
  const Case kCases[] = {
      {"", PageFormat::kText, false},
      {"full", PageFormat::kText, true},
      {"json", PageFormat::kJson, false},
      {"json&full", PageFormat::kJson, true},
      {"full=1&json=", PageFormat::kJson, true},
      {"openmetrics", PageFormat::kOpenMetrics, false},
      {"prometheus", PageFormat::kOpenMetrics, false},
      {"json&text", PageFormat::kText, false},
      {"text&openmetrics&", PageFormat::kOpenMetrics, false},
      {"jsonx&fully&xml", PageFormat::kText, false},
      {"&&", PageFormat::kText, false},
  };
  for (const Case& c : kCases) {
    const PageQuery query = ReadPageQuery(c.query);
    EXPECT_EQ(c.format, query.format) << c.query;
    EXPECT_EQ(c.full, query.full) << c.query;
  }
}

TEST(StatusPage, IsoTime) {
  // The epoch, a leap day whose 999 ms are dropped, and 125 s after kStartWallMs.
  EXPECT_EQ("1970-01-01T00:00:00Z", IsoTime(0));
  EXPECT_EQ("2000-02-29T00:00:00Z", IsoTime(951782400999));
  EXPECT_EQ("2024-05-01T08:02:05Z", IsoTime(1714550525000));
}

}  // namespace
}  // namespace mwfcgi
