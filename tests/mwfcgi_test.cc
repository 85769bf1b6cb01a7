// Black-box tests of the mwfcgi program: started with a unix socket in a
// temporary directory, asked as a web server asks it (the FastCGI
// protocol), judged by the bytes of its answers, the application status of
// each end-of-request record, and how its processes live and end.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_app_server.h"
#include "fcgi_client.h"
#include "gtest/gtest.h"
#include "mwcgi_fixture.h"

extern char** environ;

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::FieldOf;
using mwcgi_test::kHeader;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;

// One mwfcgi master with its workers, serving `client` from the directory
// of config on a unix socket there; stopped with SIGTERM (and waited for)
// at the end of the test.
class Mwfcgi {
 public:
  // With inheritedFd >= 0, mwfcgi gets no --listen and that listening
  // socket as its descriptor 0, as spawn-fcgi and socket units start it.
  Mwfcgi(const ConfigDir& config, const std::string& client, int workers,
         int inheritedFd = -1, const std::vector<std::string>& more = {}) {
    socket_ = config.path() + "/mwfcgi.sock";
    std::vector<std::string> args = {MWFCGI_PATH, "--client", client,
                                     "--workers", std::to_string(workers)};
    args.insert(args.end(), more.begin(), more.end());
    if (inheritedFd < 0) {
      args.push_back("--listen");
      args.push_back("unix:" + socket_);
    }
    std::vector<std::string> env = {"MARBLEWICK_CONFIG_DIR=" + config.path(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inheritedFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, inheritedFd, 0);
    }
    const int spawned = posix_spawn(&pid_, MWFCGI_PATH, &actions, nullptr,
                                    argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // Ready when every worker is there and the socket answers.
    for (int i = 0; i < 100; ++i) {
      struct stat st;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      if (stat(socket_.c_str(), &st) == 0 &&
          static_cast<int>(Workers().size()) == workers) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Mwfcgi() {
    if (pid_ > 0) Stop();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // The master's children: its workers.
  std::vector<pid_t> Workers() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" +
                     std::to_string(pid_) + "/children");
    std::vector<pid_t> pids;
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }

  // signo (SIGTERM by default), then the master's exit status (-1: no exit
  // within 20 s, after which it is killed, and its workers with it).
  int Stop(int signo = SIGTERM) {
    if (exited_ != kRunning) {
      pid_ = -1;
      return exited_;
    }
    kill(pid_, signo);
    int status = -1;
    for (int i = 0; i < 400; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<pid_t> workers = Workers();
    kill(pid_, SIGKILL);
    for (const pid_t worker : workers) kill(worker, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int exited_ = kRunning;  // the exit status of a master that ended early
  std::string socket_;
};

FcgiRequest Get(const std::string& query = "") {
  FcgiRequest request;
  request.params = {{"REQUEST_METHOD", "GET"},
                    {"QUERY_STRING", query},
                    {"SCRIPT_FILENAME", "/srv/cgi-bin/shop"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"}};
  return request;
}

// The number of descriptors that process pid holds open.
size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator fds(
      "/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(fds, {}));
}

// Polls the master's workers until done(workers) holds or timeout has
// passed; the workers last seen.
template <typename Done>
std::vector<pid_t> AwaitWorkers(const Mwfcgi& mwfcgi, Done done,
                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<pid_t> workers = mwfcgi.Workers();
  while (!done(workers) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers = mwfcgi.Workers();
  }
  return workers;
}

// A GET through mwfcgi is answered whole with body.
void ExpectServed(const Mwfcgi& mwfcgi, const std::string& body) {
  const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + body, answer.stdoutBytes);
}

class MwfcgiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }
  ConfigDir config_;
};

// One worker, one request after another, each failing in its own way: the
// end-of-request record carries the step's code, the page is the CGI
// program's, and the same worker goes on to serve the next request whole.
// The client's I/O time-out is one second, so that a server that stops
// reading gives up the request soon.
TEST_F(MwfcgiTest, OneWorkerSurvivesEveryFailingRequest) {
  uint16_t port;
  {
    FakeAppServer probe;
    ASSERT_TRUE(probe.Start(Answer("x")));
    port = probe.port();
    probe.Stop();
  }
  // The big body below is larger than the default MAXREQUESTBODY too.
  config_.WriteClientsForServer("shop", ServerAt(port),
                                "CLIENTIOTIMEOUT=1\r\nMAXREQUESTBODY=64M\r\n");
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  const std::vector<pid_t> workers = mwfcgi.Workers();
  ASSERT_EQ(1u, workers.size());

  const std::string bigChunk(1 << 20, 'b');
  struct Case {
    const char* name;
    bool serverUp;
    std::vector<Step> script;
    FcgiRequest request;
    uint32_t wantStatus;
    std::string wantOut;  // not checked when the client goes away
    // The server stops reading the request after this many bytes.
    size_t requestReadLimit = SIZE_MAX;
  };
  FcgiRequest shortBody = Get();
  shortBody.params.push_back({"CONTENT_LENGTH", "10"});
  shortBody.body = "1234";
  // Larger than the socket buffers: it cannot all be written to a server
  // that stops reading.
  FcgiRequest bigBody = Get();
  bigBody.body.assign(32 << 20, 'b');
  bigBody.params.push_back({"CONTENT_LENGTH", std::to_string(32 << 20)});
  FcgiRequest goneAway = Get();
  goneAway.closeAfterStdout = 1;
  const std::vector<Case> kCases = {
      {"answered", true, Answer("hello"), Get("a=1"), 0,
       std::string(kRelayedHeader) + "hello"},
      {"no server",
       false,
       {},
       Get(),
       602,
       ErrorOutput(602,
                   "Tried connecting to MarbleWick Server for client "
                   "shop on " +
                       ServerAt(port))},
      {"body shorter than CONTENT_LENGTH", true, Answer("x"), shortBody, 603,
       ErrorOutput(603)},
      {"server stops reading mid-request",
       true,
       {},
       bigBody,
       604,
       ErrorOutput(604,
                   "The request was sent to the MarbleWick Server on IP "
                   "127.0.0.1 Port " +
                       std::to_string(port)),
       100},
      {"not the protocol",
       true,
       {{Step::kRaw, 0, "HTTP/1.0 200 OK\r\n\r\n"}},
       Get(),
       605,
       ErrorOutput(605)},
      {"server gone mid-answer",
       true,
       {{Step::kMessage, 6, kHeader},
        {Step::kMessage, 4, "part"},
        {Step::kClose, 0, ""}},
       Get(),
       605,
       std::string(kRelayedHeader) + "part" + ErrorOutput(605)},
      {"web server gone mid-answer",
       true,
       {{Step::kMessage, 6, kHeader},
        {Step::kMessage, 4, bigChunk},
        {Step::kMessage, 4, bigChunk},
        {Step::kMessage, 4, bigChunk},
        {Step::kMessage, 7, ""}},
       goneAway,
       0,
       ""},
      {"answered again", true, Answer("again"), Get(), 0,
       std::string(kRelayedHeader) + "again"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeAppServer server;
    server.bindPort = port;
    server.requestReadLimit = c.requestReadLimit;
    if (c.serverUp) {
      ASSERT_TRUE(server.Start(c.script));
    }
    const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), c.request);
    server.Stop();
    if (c.request.closeAfterStdout >= 0) continue;
    EXPECT_TRUE(answer.complete) << answer.failure;
    EXPECT_EQ(c.wantStatus, answer.appStatus);
    EXPECT_EQ(0, answer.protocolStatus);
    EXPECT_EQ(c.wantOut, answer.stdoutBytes);
    EXPECT_EQ("", answer.stderrBytes);
    if (std::string(c.name) == "answered") {
      EXPECT_EQ("a=1", FieldOf(server, "QUERY_STRING"));
      EXPECT_EQ("/srv/cgi-bin/shop", FieldOf(server, "COMMANDLINE"));
    }
  }
  EXPECT_EQ(workers, mwfcgi.Workers()) << "a worker was replaced";
  EXPECT_EQ(0, mwfcgi.Stop());
}

// Started as spawn-fcgi or a socket unit starts it: the listening socket
// on descriptor 0. Anything else there is refused at once.
TEST_F(MwfcgiTest, ServesTheListeningSocketInheritedOnDescriptorZero) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(Answer("inherited")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  const std::string path = config_.path() + "/mwfcgi.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(
      0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 16));
  {
    Mwfcgi mwfcgi(config_, "shop", 1, listener);
    ASSERT_TRUE(mwfcgi.started());
    const FcgiAnswer answer = SendFcgiRequest(path, Get());
    EXPECT_EQ(0u, answer.appStatus);
    EXPECT_EQ(std::string(kRelayedHeader) + "inherited", answer.stdoutBytes);
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  close(listener);
  unlink(path.c_str());
  server.Stop();

  // A pipe on descriptor 0: not a listening socket.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  Mwfcgi refused(config_, "shop", 1, fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(1, refused.Stop());
}

// --max-requests: a worker that has served its share exits and another
// takes its place; no request is lost on the way.
TEST_F(MwfcgiTest, WorkerIsReplacedAfterItsMaxRequests) {
  FakeAppServer server;
  server.connections = 5;
  ASSERT_TRUE(server.Start(Answer("counted")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--max-requests", "2"});
  ASSERT_TRUE(mwfcgi.started());
  std::vector<pid_t> seen;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
    EXPECT_EQ(0u, answer.appStatus);
    EXPECT_EQ(std::string(kRelayedHeader) + "counted", answer.stdoutBytes);
    // Time for a worker that is done to exit and be replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<pid_t> workers = mwfcgi.Workers();
    ASSERT_EQ(1u, workers.size());
    if (seen.empty() || seen.back() != workers[0]) seen.push_back(workers[0]);
  }
  server.Stop();
  // Served 2, 2 and 1: the third worker is still there.
  EXPECT_EQ(3u, seen.size());
}

// A worker that dies is replaced, and the new one serves; the other
// worker is left alone.
TEST_F(MwfcgiTest, WorkerThatIsKilledIsReplaced) {
  FakeAppServer server;
  server.connections = 3;
  ASSERT_TRUE(server.Start(Answer("again")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, "shop", 2);
  ASSERT_TRUE(mwfcgi.started());
  EXPECT_EQ(0u, SendFcgiRequest(mwfcgi.socket(), Get()).appStatus);
  // Past the start, so that this is no death at start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::vector<pid_t> before = mwfcgi.Workers();
  ASSERT_EQ(2u, before.size());
  ASSERT_EQ(0, kill(before[0], SIGKILL));

  const std::vector<pid_t> after = AwaitWorkers(
      mwfcgi,
      [&](const std::vector<pid_t>& workers) {
        return workers.size() == 2 && std::find(workers.begin(), workers.end(),
                                                before[0]) == workers.end();
      },
      std::chrono::seconds(10));
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), before[0]));
  EXPECT_NE(after.end(), std::find(after.begin(), after.end(), before[1]))
      << "the worker that lived on was replaced too";
  for (int i = 0; i < 2; ++i) ExpectServed(mwfcgi, "again");
  server.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// A worker that dies right after its start, again and again, is replaced
// after a delay that starts at a tenth of a second and doubles each time:
// no storm of forks. Every worker is killed as soon as it is seen, for 4 s.
// The delay runs from the death, which the test causes after it saw the
// start, so each gap between two starts seen is at least that delay,
// however slow the machine. Once the workers are left alone, one comes
// back and serves.
TEST_F(MwfcgiTest, WorkerDyingAtStartIsReplacedAfterAGrowingDelay) {
  FakeAppServer server;
  ASSERT_TRUE(server.Start(Answer("back")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());

  using Clock = std::chrono::steady_clock;
  std::set<pid_t> killed;
  std::vector<Clock::time_point> starts;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    // A killed worker stays a child until the master reaps it.
    for (pid_t pid : mwfcgi.Workers()) {
      if (killed.insert(pid).second) {
        starts.push_back(Clock::now());
        kill(pid, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Delays of 0.1, 0.2, 0.4, 0.8 and 1.6 s fit 6 starts into 4 s; a slow
  // machine fits fewer. Without a delay there would be hundreds.
  EXPECT_GE(starts.size(), 3u) << "dead workers were not replaced";
  EXPECT_LE(starts.size(), 8u) << "workers that die at start are not held back";
  for (size_t i = 1; i < starts.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
        starts[i] - starts[i - 1]);
    const long least = (100L << (i - 1)) - 5;  // the clocks count whole ms
    if (gap.count() < least) {
      ADD_FAILURE() << "start " << i << " came " << gap.count()
                    << " ms after the one before, not " << least;
      break;
    }
  }

  // The delay is bounded: the next worker comes within its 3.2 s, at most.
  const std::vector<pid_t> workers = AwaitWorkers(
      mwfcgi,
      [&](const std::vector<pid_t>& now) {
        return now.size() == 1 && killed.count(now[0]) == 0;
      },
      std::chrono::seconds(20));
  ASSERT_EQ(1u, workers.size());
  EXPECT_EQ(0u, killed.count(workers[0]));
  ExpectServed(mwfcgi, "back");
  server.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// Without a client definitions file every request gets the start-up page
// and 601; once the file is there, the next request is served.
TEST_F(MwfcgiTest, StartUpFailureGives601UntilTheFileIsThere) {
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(601u, answer.appStatus);
  // The detail names what failed in loading the file.
  const std::string page = ErrorOutput(601);
  const std::string beforeDetail = page.substr(0, page.rfind("</p><p>") + 7);
  EXPECT_EQ(beforeDetail, answer.stdoutBytes.substr(0, beforeDetail.size()));
  EXPECT_NE(std::string::npos, answer.stdoutBytes.find("for client shop."));

  FakeAppServer server;
  ASSERT_TRUE(server.Start(Answer("served")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  answer = SendFcgiRequest(mwfcgi.socket(), Get());
  server.Stop();
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "served", answer.stdoutBytes);
}

// A front end that has its client at hand shows the page file of
// ERROR_HTML, unchanged.
TEST_F(MwfcgiTest, ErrorPageFileIsHonoured) {
  RefusingPort refusing;
  const std::string pagePath = config_.path() + "/error.html";
  std::ofstream(pagePath, std::ios::binary) << "<p>Sorry: %d</p>";
  config_.WriteClientsForServer("shop", ServerAt(refusing.port()),
                                "ERROR_HTML=" + pagePath + "\r\n");
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_EQ(602u, answer.appStatus);
  EXPECT_EQ("Content-type: text/html\r\n\r\n<p>Sorry: %d</p>",
            answer.stdoutBytes);
}

// FILEREQUESTROOTS in a long-lived worker: a file inside, larger than one
// piece of a file reply and not a whole number of them, reaches the server
// byte for byte; one that ".." takes outside is refused, and the answer
// goes on. Request after request, the worker keeps no descriptor of
// either file.
TEST_F(MwfcgiTest, FileRequestsStayInsideTheRootsAndLeaveNothingOpen) {
  const std::string files = config_.path() + "/files";
  ASSERT_EQ(0, mkdir(files.c_str(), 0700));
  std::string content(3 * 256 * 1024 + 1000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  std::ofstream(files + "/page.bin", std::ios::binary) << content;
  constexpr int kRequests = 6;
  FakeAppServer server;
  server.connections = kRequests;
  ASSERT_TRUE(server.Start({{Step::kMessage, 2, files + "/page.bin"},
                            {Step::kMessage, 2, files + "/../clients.ini"},
                            {Step::kMessage, 6, kHeader},
                            {Step::kMessage, 4, "done"},
                            {Step::kMessage, 7, ""}}));
  config_.WriteClientsForServer("shop", ServerAt(server.port()),
                                "FILEREQUESTROOTS=" + files + "/\r\n");
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  const std::vector<pid_t> workers = mwfcgi.Workers();
  ASSERT_EQ(1u, workers.size());

  size_t baseline = 0;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
    EXPECT_EQ(0u, answer.appStatus);
    EXPECT_EQ(std::string(kRelayedHeader) + "done", answer.stdoutBytes);
    if (i == 0) {
      // The first refusal opens the event log; give the worker time to
      // close the connection it served.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      baseline = OpenDescriptors(workers[0]);
      ASSERT_NE(0u, baseline);
    }
  }
  server.Stop();
  EXPECT_EQ(kRequests, server.completed.load());
  EXPECT_EQ("", server.failure);
  const std::vector<std::pair<int32_t, int32_t>> wantAnswers = {
      {3, 1}, {3, 0}, {6, 1}, {4, 1}};
  EXPECT_EQ(wantAnswers, server.answers);
  ASSERT_EQ(1u, server.fileReplies.size());
  EXPECT_TRUE(server.fileReplies[0] == content)
      << "the file arrived as " << server.fileReplies[0].size() << " bytes";
  EXPECT_EQ(workers, mwfcgi.Workers()) << "a worker was replaced";
  // The last connection may still be closing.
  size_t open = OpenDescriptors(workers[0]);
  for (int i = 0; i < 100 && open > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = OpenDescriptors(workers[0]);
  }
  EXPECT_LE(open, baseline) << "descriptors left open by requests";
}

// With several servers and no user reference, a long-lived front end
// starts each request's fail-over where the last one's left off.
TEST_F(MwfcgiTest, SuccessiveRequestsRotateOverTheServers) {
  FakeAppServer one;
  FakeAppServer two;
  one.connections = 3;
  two.connections = 3;
  ASSERT_TRUE(one.Start(Answer("one")));
  ASSERT_TRUE(two.Start(Answer("two")));
  config_.WriteClientsForServer(
      "shop", ServerAt(one.port()) + ":" + ServerAt(two.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  std::string bodies;
  for (int i = 0; i < 6; ++i) {
    const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
    EXPECT_EQ(0u, answer.appStatus);
    bodies += answer.stdoutBytes.substr(sizeof(kRelayedHeader) - 1) + " ";
  }
  one.Stop();
  two.Stop();
  EXPECT_EQ("one two one two one two ", bodies);
}

// A server list changed in clients.ini is used without a restart, within
// about one refresh period (5 s).
TEST_F(MwfcgiTest, ChangedServerListIsUsedWithinAboutSixSeconds) {
  FakeAppServer before;
  FakeAppServer after;
  before.connections = 100;
  after.connections = 100;
  ASSERT_TRUE(before.Start(Answer("before")));
  ASSERT_TRUE(after.Start(Answer("after")));
  config_.WriteClientsForServer("shop", ServerAt(before.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_EQ(std::string(kRelayedHeader) + "before", answer.stdoutBytes);

  config_.WriteClientsForServer("shop", ServerAt(after.port()));
  const auto changed = std::chrono::steady_clock::now();
  std::string body;
  while (std::chrono::steady_clock::now() - changed < std::chrono::seconds(8)) {
    answer = SendFcgiRequest(mwfcgi.socket(), Get());
    body = answer.stdoutBytes.substr(sizeof(kRelayedHeader) - 1);
    if (body == "after") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto took = std::chrono::steady_clock::now() - changed;
  EXPECT_EQ("after", body);
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  before.Stop();
  after.Stop();
}

// A file that no longer loads after a change: the refresher lets the
// definition go, and each request gets the start-up page until the file
// loads again; no restart is needed.
TEST_F(MwfcgiTest, FileThatStopsLoadingGives601UntilItIsFixed) {
  FakeAppServer server;
  server.connections = 100;
  ASSERT_TRUE(server.Start(Answer("fine")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  EXPECT_EQ(0u, SendFcgiRequest(mwfcgi.socket(), Get()).appStatus);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  config_.WriteClients("[shop\r\n");
  const auto broken = std::chrono::steady_clock::now();
  FcgiAnswer answer;
  while (std::chrono::steady_clock::now() - broken < std::chrono::seconds(8)) {
    answer = SendFcgiRequest(mwfcgi.socket(), Get());
    if (answer.appStatus == 601) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(601u, answer.appStatus);
  EXPECT_NE(std::string::npos, answer.stdoutBytes.find("Error Code: 601"));

  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "fine", answer.stdoutBytes);
  server.Stop();
}

// A streamed answer reaches the web server piece by piece: the server
// stops after the header block and after the first chunk until the test
// has read that piece from mwfcgi; had the worker kept a piece back, the
// server would wait in vain (and the test fail once its wait runs out). No
// stdout record is empty but the last, which ends the stream: some web
// servers take an empty one for the end, and the worker flushes before
// every wait for the server, often with nothing new to send.
TEST_F(MwfcgiTest, StreamedAnswerReachesTheWebServerPieceByPiece) {
  FakeAppServer server;
  server.awaitMs = 5000;
  ASSERT_TRUE(server.Start({{Step::kMessage, 6, kHeader},
                            {Step::kAwait, 0, ""},
                            {Step::kMessage, 4, "first "},
                            {Step::kAwait, 0, ""},
                            {Step::kMessage, 4, "second"},
                            {Step::kMessage, 7, ""}}));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  const std::string header = kRelayedHeader;
  const std::vector<std::string> pieces = {header, header + "first "};
  std::vector<std::string> seen;
  FcgiRequest request = Get();
  request.onStdout = [&](const std::string& out) {
    if (seen.size() < pieces.size() && out == pieces[seen.size()]) {
      seen.push_back(out);
      server.Release();
    }
  };
  const FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), request);
  server.Stop();
  EXPECT_EQ(pieces, seen);
  EXPECT_EQ("", server.failure);
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(header + "first second", answer.stdoutBytes);
  ASSERT_FALSE(answer.stdoutRecords.empty());
  EXPECT_EQ(0u, answer.stdoutRecords.back());
  for (size_t i = 0; i + 1 < answer.stdoutRecords.size(); ++i) {
    EXPECT_NE(0u, answer.stdoutRecords[i]) << "record " << i << " is empty";
  }
}

// SIGTERM, or SIGINT, while requests are in flight: each one is answered
// whole, the workers end, then the master exits 0.
TEST_F(MwfcgiTest, StopLetsTheRequestsInFlightFinish) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    FakeAppServer server;
    server.connections = 2;
    server.answerDelayMs = 1000;
    ASSERT_TRUE(server.Start(Answer("slow")));
    config_.WriteClientsForServer("shop", ServerAt(server.port()));
    Mwfcgi mwfcgi(config_, "shop", 2);
    ASSERT_TRUE(mwfcgi.started());
    const std::vector<pid_t> workers = mwfcgi.Workers();
    auto first = std::async(std::launch::async, [&] {
      return SendFcgiRequest(mwfcgi.socket(), Get());
    });
    auto second = std::async(std::launch::async, [&] {
      return SendFcgiRequest(mwfcgi.socket(), Get());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(0, mwfcgi.Stop(signo));
    for (auto* pending : {&first, &second}) {
      const FcgiAnswer answer = pending->get();
      EXPECT_TRUE(answer.complete) << answer.failure;
      EXPECT_EQ(0u, answer.appStatus);
      EXPECT_EQ(std::string(kRelayedHeader) + "slow", answer.stdoutBytes);
    }
    server.Stop();
    for (const pid_t worker : workers) {
      EXPECT_NE(0, kill(worker, 0)) << "worker " << worker << " lives on";
    }
    struct stat st;
    EXPECT_NE(0, stat(mwfcgi.socket().c_str(), &st)) << "socket file left";
  }
}

}  // namespace
