// Black-box tests of mwfcgi's status and ping pages: the program started
// with --status-path and --ping-path on a unix socket, asked as a web
// server asks it, with a fake application server that answers, holds its
// answer, or is gone; the pages' figures checked after real requests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/fcgi_client.h"
#include "testing/mwcgi_fixture.h"
#include "testing/openmetrics_check.h"

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;
using Json = nlohmann::json;
using Step = FakeAppServer::Step;

constexpr char kStatusPath[] = "/mwfcgi-status";
constexpr char kPingPath[] = "/mwfcgi-ping";

// One mwfcgi master serving client "shop" from config's directory on a
// unix socket there, with its memory of servers that are down in a file
// there too; stopped with SIGTERM (and waited for, bounded) at the end.
class Mwfcgi {
 public:
  Mwfcgi(const ConfigDir& config, int workers,
         const std::vector<std::string>& more) {
    socket_ = config.path() + "/mwfcgi.sock";
    stderr_ = config.path() + "/mwfcgi.err";
    std::vector<std::string> args = {MWFCGI_PATH,
                                     "--client",
                                     "shop",
                                     "--workers",
                                     std::to_string(workers),
                                     "--listen",
                                     "unix:" + socket_};
    args.insert(args.end(), more.begin(), more.end());
    if (geteuid() == 0) args.push_back("--allow-root");
    std::vector<std::string> env = {
        "MARBLEWICK_CONFIG_DIR=" + config.path(),
        "MARBLEWICK_HEALTH_FILE=" + config.path() + "/health",
        "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int errFd =
        open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(errFd);
    // Ready when every worker is there and the socket exists.
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      struct stat st;
      if (stat(socket_.c_str(), &st) == 0 &&
          static_cast<int>(Workers().size()) == workers) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Mwfcgi() { Stop(); }
  Mwfcgi(const Mwfcgi&) = delete;
  Mwfcgi& operator=(const Mwfcgi&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  std::string Stderr() const {
    std::ifstream in(stderr_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<pid_t> Workers() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" +
                     std::to_string(pid_) + "/children");
    std::vector<pid_t> pids;
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }

  // SIGTERM, then the master's exit status; -1 when it does not end
  // within 20 s, after which it and its workers are killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    const std::vector<pid_t> workers = Workers();
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    for (const pid_t worker : workers) kill(worker, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string socket_;
  std::string stderr_;
};

// A request as nginx passes one for `location = script`.
FcgiRequest Get(const std::string& script, const std::string& query = "") {
  FcgiRequest request;
  request.params = {
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_NAME", script},
      {"QUERY_STRING", query},
      {"REQUEST_URI", query.empty() ? script : script + "?" + query},
      {"SCRIPT_FILENAME", "/srv/www" + script},
      {"SERVER_PROTOCOL", "HTTP/1.1"}};
  return request;
}

// An answer's header lines and body.
struct Page {
  bool complete = false;
  uint32_t appStatus = 0;
  std::string head;
  std::string body;
};

Page Ask(const std::string& socket, const FcgiRequest& request) {
  const FcgiAnswer answer = SendFcgiRequest(socket, request, 20000);
  Page page;
  page.complete = answer.complete;
  page.appStatus = answer.appStatus;
  const size_t end = answer.stdoutBytes.find("\r\n\r\n");
  if (end == std::string::npos) return page;
  page.head = answer.stdoutBytes.substr(0, end + 2);
  page.body = answer.stdoutBytes.substr(end + 4);
  return page;
}

// The JSON status page; null (with a failure) when it cannot be had.
Json StatusJson(const std::string& socket, const std::string& query = "json") {
  const Page page = Ask(socket, Get(kStatusPath, query));
  EXPECT_TRUE(page.complete);
  EXPECT_EQ("Content-Type: application/json\r\nCache-Control: no-store\r\n",
            page.head);
  const Json json = Json::parse(page.body, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << page.body;
  return json.is_discarded() ? Json() : json;
}

// Asks for the JSON page until done(page) holds, for up to 10 s; the last
// page seen.
template <typename Done>
Json AwaitStatus(const std::string& socket, Done done) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Json json = StatusJson(socket, "json&full");
  while (!done(json) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    json = StatusJson(socket, "json&full");
  }
  return json;
}

// Waits up to 10 s for the fake server to have gone through want
// conversations (it counts one just after its last message).
int AwaitConversations(const FakeAppServer& server, int want) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.completed.load() < want &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.completed.load();
}

class MwfcgiStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }
  ConfigDir config_;
  const std::vector<std::string> pages_ = {"--status-path", kStatusPath,
                                           "--ping-path", kPingPath};
};

// The application server answers twice, is stopped (a 602), and comes
// back: the page counts each outcome, and shows the server down after the
// one request that failed, with its cause, and up after the one that found
// it again. The three forms hold the same figures.
TEST_F(MwfcgiStatusTest, CountsOutcomesAndFollowsTheServerDownAndUp) {
  auto first = std::make_unique<FakeAppServer>();
  first->connections = 2;
  ASSERT_TRUE(first->Start(Answer("hi")));
  const uint16_t port = first->port();
  const std::string entry = ServerAt(port);
  config_.WriteClientsForServer("shop", entry);
  Mwfcgi mwfcgi(config_, 2, pages_);
  ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();

  // A worker shows once it has started, a moment after its fork.
  Json json = AwaitStatus(
      mwfcgi.socket(), [](const Json& j) { return j["total_workers"] == 2; });
  EXPECT_EQ("shop", json["client"]);
  EXPECT_EQ(0, json["accepted_requests"]);
  EXPECT_EQ(2, json["total_workers"]);
  EXPECT_EQ(2, json["idle_workers"]);
  EXPECT_GE(json["start_since"].get<int64_t>(), 0);
  // A unix socket: Linux tells its queue and backlog.
  EXPECT_EQ(0, json["listen_queue"]);
  EXPECT_GT(json["listen_queue_len"].get<int64_t>(), 0);
  ASSERT_EQ(1u, json["servers"].size());
  EXPECT_EQ(entry, json["servers"][0]["entry"]);
  EXPECT_EQ("up", json["servers"][0]["health"]);

  for (int i = 0; i < 2; ++i) {
    const Page page = Ask(mwfcgi.socket(), Get("/shop", "a=1"));
    EXPECT_EQ(0u, page.appStatus);
    EXPECT_EQ("hi", page.body);
  }
  first->Stop();
  first.reset();
  EXPECT_EQ(602u, Ask(mwfcgi.socket(), Get("/shop")).appStatus);

  json = StatusJson(mwfcgi.socket());
  EXPECT_EQ(3, json["accepted_requests"]);
  EXPECT_EQ(2, json["outcomes"]["0"]);
  EXPECT_EQ(1, json["outcomes"]["602"]);
  Json server = json["servers"][0];
  EXPECT_EQ("down", server["health"]);
  EXPECT_EQ(2, server["served"]);
  EXPECT_EQ(1, server["failed"]);
  EXPECT_EQ("Connection refused", server["last_failure_cause"]);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(server["down_since"].get<int64_t>() - now), 5);
  EXPECT_EQ(server["down_since"], server["last_failure"]);

  FakeAppServer back;
  back.bindPort = port;
  ASSERT_TRUE(back.Start(Answer("back")));
  EXPECT_EQ("back", Ask(mwfcgi.socket(), Get("/shop")).body);
  json = StatusJson(mwfcgi.socket());
  server = json["servers"][0];
  EXPECT_EQ("up", server["health"]);
  EXPECT_EQ(3, server["served"]);
  EXPECT_EQ(1, server["failed"]);
  EXPECT_EQ("Connection refused", server["last_failure_cause"]);
  EXPECT_EQ(3, json["outcomes"]["0"]);
  EXPECT_EQ(4, json["accepted_requests"]);

  // The same figures in the other two forms.
  const Page text = Ask(mwfcgi.socket(), Get(kStatusPath));
  EXPECT_EQ(
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n",
      text.head);
  for (const char* line :
       {"client:               shop\n", "accepted requests:    4\n",
        "outcome 0:            3\n", "outcome 602:          1\n",
        "health:               up\n", "served:               3\n",
        "last failure cause:   Connection refused\n"}) {
    EXPECT_NE(std::string::npos, text.body.find(line)) << line;
  }
  const Page metrics = Ask(mwfcgi.socket(), Get(kStatusPath, "openmetrics"));
  EXPECT_EQ(
      "Content-Type: application/openmetrics-text; version=1.0.0; "
      "charset=utf-8\r\nCache-Control: no-store\r\n",
      metrics.head);
  std::vector<mwfcgi::MetricSample> samples;
  std::string error;
  ASSERT_TRUE(mwfcgi::CheckOpenMetrics(metrics.body, &samples, &error))
      << error << "\n"
      << metrics.body;
  struct Want {
    const char* name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
  };
  const Want kWant[] = {
      {"mwfcgi_requests_total", {{"client", "shop"}}, 4},
      {"mwfcgi_request_outcomes_total", {{"code", "0"}}, 3},
      {"mwfcgi_request_outcomes_total", {{"code", "602"}}, 1},
      {"mwfcgi_workers", {{"state", "idle"}}, 2},
      {"mwfcgi_server_up", {{"server", entry}}, 1},
      {"mwfcgi_server_requests_total", {{"result", "served"}}, 3},
      {"mwfcgi_server_requests_total", {{"result", "failed"}}, 1},
  };
  for (const Want& want : kWant) {
    double value = -1;
    EXPECT_TRUE(mwfcgi::FindSample(samples, want.name, want.labels, &value))
        << want.name;
    EXPECT_EQ(want.value, value) << want.name;
  }
  EXPECT_EQ(0, mwfcgi.Stop());
}

// Requests that the application server holds: the page, served by a worker
// that is free, shows the busy ones with their method, path (never the
// query string) and the time so far. With every worker held, a status
// request waits in the listen queue; once one is let go, the page tells
// how many were busy at most, that all of them were once, and that the
// queue held a connection.
TEST_F(MwfcgiStatusTest, ShowsBusyWorkersWhileRequestsAreHeld) {
  FakeAppServer server;
  server.connections = 3;
  server.awaitMs = 20000;
  std::vector<Step> held = {{Step::kAwait, 0, ""}};
  for (const Step& step : Answer("done")) held.push_back(step);
  ASSERT_TRUE(server.Start(held));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, 3, pages_);
  ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();

  // Each request is in the socket's queue once connected and sent: the
  // order in which the workers take them is the order they were sent.
  std::vector<int> connections;
  std::vector<FcgiRequest> requests;
  auto send = [&](const FcgiRequest& request) {
    const int fd = ConnectFcgiUnix(mwfcgi.socket());
    const std::string bytes = EncodeFcgiRequest(request);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    connections.push_back(fd);
    requests.push_back(request);
  };
  send(Get("/shop/cart", "card=4111111111111111"));
  Json json = AwaitStatus(mwfcgi.socket(),
                          [](const Json& j) { return j["busy_workers"] == 1; });
  EXPECT_EQ(1, json["busy_workers"]);
  send(Get("/shop/pay", "token=s3cr3t"));
  json = AwaitStatus(mwfcgi.socket(),
                     [](const Json& j) { return j["busy_workers"] == 2; });
  EXPECT_EQ(2, json["busy_workers"]);
  EXPECT_EQ(1, json["idle_workers"]);
  EXPECT_EQ(2, json["accepted_requests"]);
  EXPECT_EQ(2, json["max_busy_workers"]);
  EXPECT_EQ(0, json["all_workers_busy"]);
  std::vector<std::string> paths;
  for (const Json& worker : json["workers"]) {
    if (worker["state"] != "busy") continue;
    paths.push_back(worker["request_path"]);
    EXPECT_EQ("GET", worker["request_method"]);
    EXPECT_TRUE(worker["request_outcome"].is_null());
    EXPECT_GE(worker["request_duration_ms"].get<int64_t>(), 0);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{"/shop/cart", "/shop/pay"}), paths);
  const Page full = Ask(mwfcgi.socket(), Get(kStatusPath, "full"));
  EXPECT_NE(std::string::npos,
            full.body.find("request outcome:      in progress\n"));
  for (const Page& page :
       {full, Ask(mwfcgi.socket(), Get(kStatusPath, "json&full"))}) {
    EXPECT_EQ(std::string::npos, page.body.find("4111")) << page.body;
    EXPECT_EQ(std::string::npos, page.body.find("s3cr3t")) << page.body;
  }

  send(Get("/shop/third"));
  // Every worker holds a request: this one waits its turn in the queue,
  // long enough for the master's sample of it (once a second).
  send(Get(kStatusPath, "json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  server.Release();
  const FcgiAnswer waited = ReadFcgiAnswer(connections[3], requests[3], 20000);
  ASSERT_TRUE(waited.complete) << waited.failure;
  const size_t body = waited.stdoutBytes.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body);
  json = Json::parse(waited.stdoutBytes.substr(body + 4));
  EXPECT_EQ(3, json["accepted_requests"]);
  EXPECT_EQ(3, json["max_busy_workers"]);
  EXPECT_EQ(1, json["all_workers_busy"]);
  EXPECT_GE(json["max_listen_queue"].get<int64_t>(), 1);

  server.Release();
  server.Release();
  for (size_t i = 0; i < 3; ++i) {
    const FcgiAnswer answer =
        ReadFcgiAnswer(connections[i], requests[i], 20000);
    EXPECT_TRUE(answer.complete) << answer.failure;
    EXPECT_EQ(std::string(kRelayedHeader) + "done", answer.stdoutBytes);
  }
  for (const int fd : connections) close(fd);
  json = StatusJson(mwfcgi.socket(), "json&full");
  EXPECT_EQ(0, json["busy_workers"]);
  EXPECT_EQ(3, json["outcomes"]["0"]);
  uint64_t served = 0;
  for (const Json& worker : json["workers"]) {
    served += worker["requests"].get<uint64_t>();
    if (worker["requests"] == 0) continue;
    EXPECT_EQ(0, worker["request_outcome"]);
  }
  EXPECT_EQ(3u, served);
  server.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// A server that connects and then breaks its answer off: the request's
// 605 is counted as a failure of that server, which stays up (it took the
// connection).
TEST_F(MwfcgiStatusTest, AnswerBrokenOffCountsAsTheServersFailure) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(
      {{Step::kMessage, 6, mwcgi_test::kHeader}, {Step::kClose, 0, ""}}));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, 1, pages_);
  ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
  EXPECT_EQ(605u, Ask(mwfcgi.socket(), Get("/shop")).appStatus);
  const Json json = StatusJson(mwfcgi.socket());
  EXPECT_EQ(1, json["outcomes"]["605"]);
  const Json& entry = json["servers"][0];
  EXPECT_EQ("up", entry["health"]);
  EXPECT_EQ(0, entry["served"]);
  EXPECT_EQ(1, entry["failed"]);
  EXPECT_EQ("the answer broke off (605)", entry["last_failure_cause"]);
  server.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// Only a SCRIPT_NAME equal to a page's path gets the page, never reaching
// the application server and never counted; every other request goes to
// the application server. Without the options there are no pages.
TEST_F(MwfcgiStatusTest, PagesAnswerOnlyTheirExactPaths) {
  struct Case {
    std::string script;
    bool page;
  };
  const std::vector<Case> kCases = {
      {kPingPath, true},          {kStatusPath, true},
      {"/mwfcgi-status/", false}, {"/mwfcgi-statusx", false},
      {"/MWFCGI-STATUS", false},  {"/shop", false},
  };
  FakeAppServer server;
  server.connections = 100;
  ASSERT_TRUE(server.Start(Answer("app")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  {
    Mwfcgi mwfcgi(config_, 1, pages_);
    ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
    int toApp = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.script);
      const Page page = Ask(mwfcgi.socket(), Get(c.script));
      EXPECT_TRUE(page.complete);
      EXPECT_EQ(0u, page.appStatus);
      if (c.script == kPingPath) {
        EXPECT_EQ("Content-Type: text/plain\r\nCache-Control: no-store\r\n",
                  page.head);
        EXPECT_EQ("pong", page.body);
      } else if (!c.page) {
        EXPECT_EQ("app", page.body);
        ++toApp;
      }
    }
    // No SCRIPT_NAME at all: the request is the application's, whatever
    // its REQUEST_URI says.
    FcgiRequest bare = Get(kStatusPath);
    bare.params.erase(bare.params.begin() + 1);
    EXPECT_EQ("app", Ask(mwfcgi.socket(), bare).body);
    ++toApp;
    const Json json = StatusJson(mwfcgi.socket());
    EXPECT_EQ(toApp, json["accepted_requests"]);
    EXPECT_EQ(toApp, json["outcomes"]["0"]);
    EXPECT_EQ(toApp, json["servers"][0]["served"]);
    EXPECT_EQ(toApp, AwaitConversations(server, toApp));
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  // Without --status-path and --ping-path, both go to the application.
  Mwfcgi plain(config_, 1, {});
  ASSERT_TRUE(plain.started()) << plain.Stderr();
  const int before = AwaitConversations(server, 0);
  EXPECT_EQ("app", Ask(plain.socket(), Get(kStatusPath)).body);
  EXPECT_EQ("app", Ask(plain.socket(), Get(kPingPath)).body);
  EXPECT_EQ(before + 2, AwaitConversations(server, before + 2));
  EXPECT_EQ(0, plain.Stop());
  server.Stop();
}

}  // namespace
