// Black-box tests of the mwfcgi program: started with a unix socket in a
// temporary directory, asked as a web server asks it (the FastCGI
// protocol), judged by the bytes of its answers, the application status of
// each end-of-request record, and how its processes live and end.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/fcgi_client.h"
#include "testing/mwcgi_fixture.h"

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Another user for the tests that need two: nobody, or none when the
// tests do not run as root (and so cannot be anyone else).
struct OtherUser {
  uid_t uid;
  gid_t gid;
};
std::optional<OtherUser> Nobody() {
  const passwd* entry = getpwnam("nobody");
  if (geteuid() != 0 || entry == nullptr || entry->pw_uid == 0) return {};
  return OtherUser{entry->pw_uid, entry->pw_gid};
}

// One mwfcgi master with its workers, serving `client` from the directory
// of config on a unix socket there; stopped with SIGTERM (and waited for)
// at the end of the test. Its standard error goes to a file there.
class Mwfcgi {
 public:
  // With inheritedFd >= 0, mwfcgi gets no --listen and that listening
  // socket as its descriptor 0, as spawn-fcgi and socket units start it.
  // Tests that run as root give --allow-root unless allowRoot is false or
  // more names a --user. With runAs, mwfcgi is started as that user (from
  // a copy in config's directory, which that user can reach). moreEnv
  // adds NAME=VALUE words to its environment.
  Mwfcgi(const ConfigDir& config, const std::string& client, int workers,
         int inheritedFd = -1, const std::vector<std::string>& more = {},
         bool allowRoot = true, std::optional<OtherUser> runAs = {},
         const std::vector<std::string>& moreEnv = {}) {
    socket_ = config.path() + "/mwfcgi.sock";
    stderrPath_ = config.path() + "/mwfcgi.err";
    std::string program = MWFCGI_PATH;
    if (runAs) {
      program = config.path() + "/mwfcgi";
      std::filesystem::copy_file(MWFCGI_PATH, program);
      chmod(program.c_str(), 0755);
    }
    std::vector<std::string> args = {program, "--client", client, "--workers",
                                     std::to_string(workers)};
    args.insert(args.end(), more.begin(), more.end());
    if (inheritedFd < 0) {
      args.push_back("--listen");
      args.push_back("unix:" + socket_);
    }
    if (allowRoot && geteuid() == 0 && !runAs &&
        std::find(more.begin(), more.end(), "--user") == more.end()) {
      args.push_back("--allow-root");
    }
    std::vector<std::string> env = {"MARBLEWICK_CONFIG_DIR=" + config.path(),
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int errFd = open(stderrPath_.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) return;
    if (runAs) {
      pid_ = fork();
      if (pid_ == 0) {
        if ((inheritedFd < 0 || dup2(inheritedFd, 0) == 0) &&
            dup2(errFd, 2) == 2 && setgroups(0, nullptr) == 0 &&
            setgid(runAs->gid) == 0 && setuid(runAs->uid) == 0) {
          execve(argv[0], argv.data(), envp.data());
        }
        _exit(127);
      }
      close(errFd);
      if (pid_ < 0) return;
    } else {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (inheritedFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inheritedFd, 0);
      }
      posix_spawn_file_actions_adddup2(&actions, errFd, 2);
      const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr,
                                      argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      close(errFd);
      if (spawned != 0) {
        pid_ = -1;
        return;
      }
    }
    // Ready when every worker is there and the socket answers.
    for (int i = 0; i < 100; ++i) {
      struct stat st;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      // An inherited socket listens already.
      if ((inheritedFd >= 0 || stat(socket_.c_str(), &st) == 0) &&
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
  // What it wrote to its standard error so far.
  std::string Stderr() const { return ReadFile(stderrPath_); }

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
    return AwaitExit();
  }

  // The exit status of a master that is to end by itself (a start that is
  // refused), sent no signal: a short-lived child of its own (the leak
  // checker's) can pass for a worker and end the wait for readiness
  // before the master has ended. -1 as for Stop.
  int Exited() {
    if (exited_ != kRunning) {
      pid_ = -1;
      return exited_;
    }
    return AwaitExit();
  }

 private:
  int AwaitExit() {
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

  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int exited_ = kRunning;  // the exit status of a master that ended early
  std::string socket_;
  std::string stderrPath_;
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

// The same through the socket at path.
void ExpectServedAt(const std::string& path, const std::string& body) {
  const FcgiAnswer answer = SendFcgiRequest(path, Get());
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + body, answer.stdoutBytes);
}

// A unix socket bound at path, listening or not; -1 on failure.
int BoundSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 16) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The value of a line of /proc/PID/status ("Uid", "CapEff"), tabs and all.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// Whether process pid is gone (or a zombie that nobody reaped yet).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string state = StatusField(pid, "State");
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

// A connection that closes itself.
struct OpenConnection {
  explicit OpenConnection(int fd) : fd(fd) {}
  ~OpenConnection() {
    if (fd >= 0) close(fd);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  int fd;
};

bool SendBytes(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

class MwfcgiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }

  // Starts server_, answering each of `connections` requests with body
  // (after answerDelayMs), and names it in clients.ini as the server of
  // the client shop. False when the server could not start.
  [[nodiscard]] bool ServeShop(const std::string& body, int connections = 1,
                               int answerDelayMs = 0) {
    server_.connections = connections;
    server_.answerDelayMs = answerDelayMs;
    if (!server_.Start(Answer(body))) return false;
    config_.WriteClientsForServer("shop", ServerAt(server_.port()));
    return true;
  }

  ConfigDir config_;
  FakeAppServer server_;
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
  ASSERT_TRUE(ServeShop("inherited"));
  const std::string path = config_.path() + "/mwfcgi.sock";
  const int listener = BoundSocket(path, true);
  ASSERT_GE(listener, 0);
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
  server_.Stop();

  // A pipe on descriptor 0: not a listening socket.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  Mwfcgi refused(config_, "shop", 1, fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(1, refused.Exited());
}

// --max-requests: a worker that has served its share exits and another
// takes its place; no request is lost on the way.
TEST_F(MwfcgiTest, WorkerIsReplacedAfterItsMaxRequests) {
  ASSERT_TRUE(ServeShop("counted", 5));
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
  server_.Stop();
  // Served 2, 2 and 1: the third worker is still there.
  EXPECT_EQ(3u, seen.size());
}

// A worker that dies is replaced, and the new one serves; the other
// worker is left alone.
TEST_F(MwfcgiTest, WorkerThatIsKilledIsReplaced) {
  ASSERT_TRUE(ServeShop("again", 3));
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
  server_.Stop();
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
  ASSERT_TRUE(ServeShop("back"));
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
  server_.Stop();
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

  ASSERT_TRUE(ServeShop("served"));
  answer = SendFcgiRequest(mwfcgi.socket(), Get());
  server_.Stop();
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "served", answer.stdoutBytes);
}

// A front end that has its client at hand shows the page file of
// ERROR_HTML, unchanged.
TEST_F(MwfcgiTest, ErrorPageFileIsHonoured) {
  TestPort refusing(false);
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
  ASSERT_TRUE(ServeShop("fine", 100));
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

  config_.WriteClientsForServer("shop", ServerAt(server_.port()));
  answer = SendFcgiRequest(mwfcgi.socket(), Get());
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "fine", answer.stdoutBytes);
  server_.Stop();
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

// A pid file is written only as a file of its own: never through a
// symbolic link (to a file or to nowhere) nor into a file that has another
// name too. The run does not begin, and what the other name leads to is
// left as it was.
TEST_F(MwfcgiTest, PidFileIsNeverWrittenThroughAnotherName) {
  const std::string target = config_.path() + "/target";
  const std::string pidFile = config_.path() + "/mwfcgi.pid";
  struct Case {
    const char* name;
    bool targetThere;
    int (*plant)(const char* target, const char* name);
  };
  const Case kCases[] = {
      {"symbolic link to a file", true, symlink},
      {"symbolic link to nowhere", false, symlink},
      {"second name of a file", true, link},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(target.c_str());
    unlink(pidFile.c_str());
    if (c.targetThere) std::ofstream(target) << "keep\n";
    ASSERT_EQ(0, c.plant(target.c_str(), pidFile.c_str()));
    Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--pid-file", pidFile});
    ASSERT_TRUE(mwfcgi.started());
    EXPECT_EQ(1, mwfcgi.Exited());
    EXPECT_NE(std::string::npos, mwfcgi.Stderr().find(pidFile))
        << mwfcgi.Stderr();
    struct stat st;
    if (c.targetThere) {
      EXPECT_EQ("keep\n", ReadFile(target));
    } else {
      EXPECT_NE(0, lstat(target.c_str(), &st)) << "made through the link";
    }
    EXPECT_NE(0, lstat(mwfcgi.socket().c_str(), &st)) << "socket file left";
  }
}

// At the end the master removes its pid file and socket, but only while
// they are its own: a pid file that another run rewrote and a socket that
// another server put in its place stay. A pid file left by a run that was
// killed is replaced at the start.
TEST_F(MwfcgiTest, PidFileAndSocketAreRemovedOnlyWhileTheyAreThisRuns) {
  const std::string pidFile = config_.path() + "/mwfcgi.pid";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced while running" : "left alone");
    std::ofstream(pidFile) << "999999\n";
    Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--pid-file", pidFile});
    ASSERT_TRUE(mwfcgi.started());
    EXPECT_EQ(std::to_string(mwfcgi.pid()) + "\n", ReadFile(pidFile));
    int other = -1;
    struct stat otherSt {};
    if (replaced) {
      std::ofstream(pidFile + ".new") << "1\n";
      ASSERT_EQ(0, rename((pidFile + ".new").c_str(), pidFile.c_str()));
      ASSERT_EQ(0, unlink(mwfcgi.socket().c_str()));
      other = BoundSocket(mwfcgi.socket(), true);
      ASSERT_GE(other, 0);
      ASSERT_EQ(0, lstat(mwfcgi.socket().c_str(), &otherSt));
    }
    EXPECT_EQ(0, mwfcgi.Stop());
    struct stat st;
    if (replaced) {
      EXPECT_EQ("1\n", ReadFile(pidFile));
      ASSERT_EQ(0, lstat(mwfcgi.socket().c_str(), &st)) << "socket removed";
      EXPECT_EQ(otherSt.st_ino, st.st_ino);
      close(other);
      unlink(mwfcgi.socket().c_str());
    } else {
      EXPECT_NE(0, lstat(pidFile.c_str(), &st)) << "pid file left";
      EXPECT_NE(0, lstat(mwfcgi.socket().c_str(), &st)) << "socket file left";
    }
  }
}

// A socket file that refuses connections is a stale one and is replaced,
// by one with the mode asked for.
// One that something listens on is left to it, and so is another user's,
// which mwfcgi (run as nobody, in a directory everyone may write to) has
// no permission to try: it could be live.
TEST_F(MwfcgiTest, OnlyAStaleSocketIsTakenOver) {
  struct Case {
    const char* name;
    bool listening;
    bool otherUser;
    const char* wantError;  // nullptr: mwfcgi starts
  };
  const Case kCases[] = {
      {"stale", false, false, nullptr},
      {"live", true, false, "in use by a running server"},
      {"another user's", true, true, "cannot be tried"},
  };
  const std::string path = config_.path() + "/mwfcgi.sock";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<OtherUser> nobody = Nobody();
    if (c.otherUser && !nobody) {
      GTEST_SKIP() << "two users need the tests to run as root";
    }
    const int planted = BoundSocket(path, c.listening);
    ASSERT_GE(planted, 0);
    struct stat before;
    ASSERT_EQ(0, lstat(path.c_str(), &before));
    if (c.otherUser) {
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
      ASSERT_EQ(0, chmod(config_.path().c_str(), 0777));
    }
    {
      // A mode that the umask of the tests (022) would change.
      Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--socket-mode", "0606"}, true,
                    c.otherUser ? nobody : std::nullopt);
      ASSERT_TRUE(mwfcgi.started());
      if (c.wantError == nullptr) {
        EXPECT_EQ(1u, mwfcgi.Workers().size());
        struct stat made;
        ASSERT_EQ(0, lstat(path.c_str(), &made));
        EXPECT_EQ(0606u, made.st_mode & 07777);
        EXPECT_EQ(0, mwfcgi.Stop());
      } else {
        EXPECT_EQ(1, mwfcgi.Exited());
        EXPECT_NE(std::string::npos, mwfcgi.Stderr().find(c.wantError))
            << mwfcgi.Stderr();
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after)) << "socket removed";
        EXPECT_EQ(before.st_ino, after.st_ino) << "socket replaced";
      }
    }
    close(planted);
    unlink(path.c_str());
  }
}

// Started as root, mwfcgi will not run its workers as root unless told
// to: without --user, with --user root, and with a user that does not
// exist it refuses to start (status 2) and says why.
TEST_F(MwfcgiTest, WorkersAsRootAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  struct Case {
    std::vector<std::string> more;
    const char* wantError;
  };
  const Case kCases[] = {
      {{}, "refusing to run the workers as root"},
      {{"--user", "root"}, "refusing to run the workers as root"},
      {{"--user", "no-such-user-of-mwfcgi"}, "no such user"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wantError);
    Mwfcgi mwfcgi(config_, "shop", 1, -1, c.more, false);
    ASSERT_TRUE(mwfcgi.started());
    EXPECT_EQ(2, mwfcgi.Exited());
    EXPECT_NE(std::string::npos, mwfcgi.Stderr().find(c.wantError))
        << mwfcgi.Stderr();
    struct stat st;
    EXPECT_NE(0, lstat(mwfcgi.socket().c_str(), &st)) << "socket made";
  }
}

// With --user (and --group), a master started as root keeps root and runs
// its workers as that user and group, with no way back and no
// capabilities; they serve. The socket, made by root, has the workers'
// group unless --socket-group names another, so that a web server in it
// can connect.
TEST_F(MwfcgiTest, WorkersRunAsTheUserGiven) {
  const std::optional<OtherUser> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and a user nobody";
  ASSERT_EQ(0, chmod(config_.path().c_str(), 0755));
  ASSERT_TRUE(ServeShop("as nobody", 2));
  ASSERT_EQ(0, chmod(config_.clientsPath().c_str(), 0644));
  const group* daemonGroup = getgrnam("daemon");
  ASSERT_NE(nullptr, daemonGroup) << "no group daemon";
  const gid_t daemonGid = daemonGroup->gr_gid;
  struct Case {
    std::vector<std::string> more;
    gid_t wantGid;
    gid_t wantSocketGid;
  };
  const Case kCases[] = {
      {{"--user", "nobody"}, nobody->gid, nobody->gid},
      {{"--user", "nobody", "--group", "daemon", "--socket-group", "root"},
       daemonGid,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.more.size());
    Mwfcgi mwfcgi(config_, "shop", 2, -1, c.more);
    ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
    const std::vector<pid_t> workers = mwfcgi.Workers();
    ASSERT_EQ(2u, workers.size()) << mwfcgi.Stderr();
    const auto four = [](unsigned id) {
      const std::string one = std::to_string(id);
      return one + "\t" + one + "\t" + one + "\t" + one;
    };
    for (const pid_t worker : workers) {
      // A worker just forked on a busy machine may not have run yet: it
      // takes the user as the first thing it does.
      for (int i = 0; i < 100 && StatusField(worker, "Uid") == four(0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(four(nobody->uid), StatusField(worker, "Uid"));
      EXPECT_EQ(four(c.wantGid), StatusField(worker, "Gid"));
      EXPECT_EQ("0000000000000000", StatusField(worker, "CapEff"));
      EXPECT_EQ("0000000000000000", StatusField(worker, "CapPrm"));
      // The user's groups, with the one chosen; not root's.
      std::istringstream groups(StatusField(worker, "Groups"));
      std::set<gid_t> seen;
      gid_t gid;
      while (groups >> gid) seen.insert(gid);
      EXPECT_EQ(1u, seen.count(c.wantGid));
      EXPECT_EQ(0u, seen.count(0));
    }
    EXPECT_EQ(four(0), StatusField(mwfcgi.pid(), "Uid"));
    struct stat st;
    ASSERT_EQ(0, lstat(mwfcgi.socket().c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(c.wantSocketGid, st.st_gid);
    EXPECT_EQ(0660u, st.st_mode & 07777);
    ExpectServed(mwfcgi, "as nobody");
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  server_.Stop();
}

// A master killed outright (SIGKILL) cannot pass a stop on; its workers
// stop by themselves: the request in flight is answered whole, and every
// worker ends soon after. As root the workers run as nobody, whose change
// of user must not undo their watch on the master.
TEST_F(MwfcgiTest, WorkersEndWhenTheirMasterIsKilled) {
  ASSERT_TRUE(ServeShop("orphaned", 1, 1500));
  std::vector<std::string> more;
  if (Nobody()) {
    ASSERT_EQ(0, chmod(config_.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(config_.clientsPath().c_str(), 0644));
    more = {"--user", "nobody"};
  }
  Mwfcgi mwfcgi(config_, "shop", 2, -1, more);
  ASSERT_TRUE(mwfcgi.started());
  const std::vector<pid_t> workers = mwfcgi.Workers();
  ASSERT_EQ(2u, workers.size());
  auto inFlight = std::async(std::launch::async, [&] {
    return SendFcgiRequest(mwfcgi.socket(), Get());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(0, kill(mwfcgi.pid(), SIGKILL));
  const FcgiAnswer answer = inFlight.get();
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "orphaned", answer.stdoutBytes);
  server_.Stop();

  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto allEnded = [&] {
    return std::all_of(workers.begin(), workers.end(), Ended);
  };
  while (!allEnded() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t worker : workers) {
    EXPECT_TRUE(Ended(worker)) << "worker " << worker << " lives on";
    if (!Ended(worker)) kill(worker, SIGKILL);
  }
}

// One worker and a connection that holds it: a kept connection gone idle
// over a unix socket, and, over TCP, a peer that sends nothing, only the
// begin record, or the parameters cut short. The worker lets go of it
// within its time-out (one second here), closes it, and answers the next
// connection; a kept connection serves several requests before it idles.
TEST_F(MwfcgiTest, ConnectionsThatHoldTheWorkerAreClosedWithinTheirLimit) {
  ASSERT_TRUE(ServeShop("free", 20));
  const std::string served = std::string(kRelayedHeader) + "free";
  {
    SCOPED_TRACE("idle kept connection");
    Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--idle-timeout", "1"});
    ASSERT_TRUE(mwfcgi.started());
    OpenConnection kept(ConnectFcgiUnix(mwfcgi.socket()));
    ASSERT_GE(kept.fd, 0);
    FcgiRequest request = Get();
    request.keepConn = true;
    for (int i = 0; i < 2; ++i) {
      const FcgiAnswer answer = ExchangeFcgi(kept.fd, request, 5000);
      EXPECT_TRUE(answer.complete) << answer.failure;
      EXPECT_EQ(served, answer.stdoutBytes);
    }
    const auto start = std::chrono::steady_clock::now();
    const FcgiAnswer other = SendFcgiRequest(mwfcgi.socket(), Get(), 5000);
    EXPECT_TRUE(other.complete) << other.failure;
    EXPECT_EQ(served, other.stdoutBytes);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_TRUE(FcgiPeerClosed(kept.fd, 1000)) << "the idle one is open";
  }

  const std::string whole = EncodeFcgiRequest(Get());
  // The begin record is 16 bytes, the first parameter record follows.
  const std::vector<std::pair<const char*, std::string>> kCases = {
      {"silent peer", ""},
      {"begin record only", whole.substr(0, 16)},
      {"parameters cut short", whole.substr(0, 40)},
  };
  TestPort listener(true);
  ASSERT_NE(0, listener.port());
  Mwfcgi mwfcgi(config_, "shop", 1, listener.fd(), {"--request-timeout", "1"});
  ASSERT_TRUE(mwfcgi.started());
  for (const auto& [name, sent] : kCases) {
    SCOPED_TRACE(name);
    OpenConnection holding(ConnectFcgiTcp(listener.port()));
    ASSERT_GE(holding.fd, 0);
    ASSERT_TRUE(SendBytes(holding.fd, sent) || sent.empty());
    // The worker takes the holding connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    OpenConnection next(ConnectFcgiTcp(listener.port()));
    const FcgiAnswer answer = ExchangeFcgi(next.fd, Get(), 5000);
    EXPECT_TRUE(answer.complete) << answer.failure;
    EXPECT_EQ(served, answer.stdoutBytes);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_TRUE(FcgiPeerClosed(holding.fd, 1000)) << "the holder is open";
  }
  server_.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// One worker (the idle time-out at its default of 60 s) holds a connection
// that the web server keeps, and the web server opens another: the worker
// closes the kept one and answers the new one at once, over a unix socket
// and over TCP. A request that arrived on the kept connection before is
// answered first.
TEST_F(MwfcgiTest, KeptConnectionGivesWayToANewOneWhenIdle) {
  ASSERT_TRUE(ServeShop("kept", 20));
  const std::string served = std::string(kRelayedHeader) + "kept";
  FcgiRequest keptRequest = Get();
  keptRequest.keepConn = true;
  for (const bool tcp : {false, true}) {
    for (const bool keptSendsFirst : {false, true}) {
      SCOPED_TRACE(std::string(tcp ? "tcp" : "unix") +
                   (keptSendsFirst ? ", the kept one sends first" : ", idle"));
      TestPort listener(true);
      Mwfcgi mwfcgi(config_, "shop", 1, tcp ? listener.fd() : -1);
      ASSERT_TRUE(mwfcgi.started());
      auto connect = [&] {
        return tcp ? ConnectFcgiTcp(listener.port())
                   : ConnectFcgiUnix(mwfcgi.socket());
      };
      OpenConnection kept(connect());
      ASSERT_GE(kept.fd, 0);
      const FcgiAnswer first = ExchangeFcgi(kept.fd, keptRequest, 5000);
      EXPECT_TRUE(first.complete) << first.failure;
      EXPECT_EQ(served, first.stdoutBytes);
      // The worker waits on the kept connection by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (keptSendsFirst) {
        ASSERT_TRUE(SendBytes(kept.fd, EncodeFcgiRequest(keptRequest)));
      }
      const auto start = std::chrono::steady_clock::now();
      OpenConnection other(connect());
      ASSERT_GE(other.fd, 0);
      ASSERT_TRUE(SendBytes(other.fd, EncodeFcgiRequest(Get())));
      if (keptSendsFirst) {
        const FcgiAnswer again = ReadFcgiAnswer(kept.fd, keptRequest, 5000);
        EXPECT_TRUE(again.complete) << again.failure;
        EXPECT_EQ(served, again.stdoutBytes);
      }
      const FcgiAnswer answer = ReadFcgiAnswer(other.fd, Get(), 5000);
      EXPECT_TRUE(answer.complete) << answer.failure;
      EXPECT_EQ(served, answer.stdoutBytes);
      EXPECT_LT(MsSince(start), 1000);
      EXPECT_TRUE(FcgiPeerClosed(kept.fd, 1000)) << "the kept one is open";
      EXPECT_EQ(0, mwfcgi.Stop());
    }
  }
  server_.Stop();
}

// SIGTERM while the only worker, which has not served a request yet, waits
// for the rest of a request that never comes (the request time-out being
// the default 10 s): the master ends at once, not after the wait.
TEST_F(MwfcgiTest, StopEndsAWorkerWaitingForItsFirstRequest) {
  TestPort refusing(false);
  config_.WriteClientsForServer("shop", ServerAt(refusing.port()));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  OpenConnection holding(ConnectFcgiUnix(mwfcgi.socket()));
  ASSERT_GE(holding.fd, 0);
  ASSERT_TRUE(SendBytes(holding.fd, EncodeFcgiRequest(Get()).substr(0, 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, mwfcgi.Stop());
  EXPECT_LT(MsSince(start), 3000);
}

// SIGTERM while the worker waits for the rest of a request's body: the
// stop does not cut the wait short, the body arrives whole at the server,
// the request is answered, and then the master exits 0.
TEST_F(MwfcgiTest, StopWhileABodyIsReadLetsItArriveWhole) {
  ASSERT_TRUE(ServeShop("posted"));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  FcgiRequest request = Get();
  request.params.push_back({"REQUEST_METHOD", "POST"});
  request.params.push_back({"CONTENT_LENGTH", "10"});
  request.body = "a=12345678";
  const std::string bytes = EncodeFcgiRequest(request);
  // All but the last 12 bytes: 4 of the body and the empty stdin record.
  const size_t split = bytes.size() - 12;
  OpenConnection connection(ConnectFcgiUnix(mwfcgi.socket()));
  ASSERT_TRUE(SendBytes(connection.fd, bytes.substr(0, split)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, kill(mwfcgi.pid(), SIGTERM));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(SendBytes(connection.fd, bytes.substr(split)));
  const FcgiAnswer answer = ReadFcgiAnswer(connection.fd, request, 5000);
  server_.Stop();
  EXPECT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "posted", answer.stdoutBytes);
  EXPECT_EQ(0, mwfcgi.Stop());
}

// A kept connection whose request body was not read to its end (here the
// body runs past CONTENT_LENGTH) is closed after the answer, with nothing
// more sent: the rest of the body, which the browser wrote, is not taken
// for FastCGI records, such as a request of its own. One whose body was
// read whole stays open and serves the next request.
TEST_F(MwfcgiTest, KeptConnectionIsClosedWhenItsBodyWasLeftUnread) {
  ASSERT_TRUE(ServeShop("body", 10));
  Mwfcgi mwfcgi(config_, "shop", 1);
  ASSERT_TRUE(mwfcgi.started());
  struct Case {
    const char* name;
    std::string body;
    std::string contentLength;
    bool wantKept;
  };
  const std::vector<Case> kCases = {
      {"no body", "", "", true},
      {"body read whole", "a=1&b=2", "7", true},
      {"body left unread", "abcd" + EncodeFcgiRequest(Get("smuggled=1")), "4",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenConnection kept(ConnectFcgiUnix(mwfcgi.socket()));
    FcgiRequest request = Get();
    request.keepConn = true;
    request.body = c.body;
    if (!c.contentLength.empty()) {
      request.params.push_back({"REQUEST_METHOD", "POST"});
      request.params.push_back({"CONTENT_LENGTH", c.contentLength});
    }
    const FcgiAnswer answer = ExchangeFcgi(kept.fd, request, 5000);
    EXPECT_TRUE(answer.complete) << answer.failure;
    EXPECT_EQ(std::string(kRelayedHeader) + "body", answer.stdoutBytes);
    if (!c.wantKept) {
      EXPECT_TRUE(FcgiPeerClosed(kept.fd, 3000)) << "kept open";
      continue;
    }
    EXPECT_FALSE(FcgiPeerClosed(kept.fd, 200)) << "closed";
    const FcgiAnswer again = ExchangeFcgi(kept.fd, Get(), 5000);
    EXPECT_TRUE(again.complete) << again.failure;
    EXPECT_EQ(std::string(kRelayedHeader) + "body", again.stdoutBytes);
  }
  server_.Stop();
}

// --allow over TCP: a peer it does not list is closed without an answer,
// one it lists (by address, by network, or any) is served; without --allow
// the loopback addresses are.
TEST_F(MwfcgiTest, OnlyAllowedPeersAreServedOverTcp) {
  ASSERT_TRUE(ServeShop("allowed", 10));
  struct Case {
    std::vector<std::string> options;
    bool wantServed;
  };
  const std::vector<Case> kCases = {
      {{}, true},
      {{"--allow", "127.0.0.1"}, true},
      {{"--allow", "10.0.0.0/8,127.0.0.0/30"}, true},
      {{"--allow", "any"}, true},
      {{"--allow", "10.0.0.0/8,::1"}, false},
      {{"--allow", "127.0.0.2/32"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    TestPort listener(true);
    Mwfcgi mwfcgi(config_, "shop", 1, listener.fd(), c.options);
    ASSERT_TRUE(mwfcgi.started());
    OpenConnection connection(ConnectFcgiTcp(listener.port()));
    const FcgiAnswer answer = ExchangeFcgi(connection.fd, Get(), 5000);
    EXPECT_EQ(c.wantServed, answer.complete) << answer.failure;
    if (c.wantServed) {
      EXPECT_EQ(std::string(kRelayedHeader) + "allowed", answer.stdoutBytes);
    } else {
      EXPECT_EQ("", answer.stdoutBytes);
    }
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  server_.Stop();
}

// Whether text, newline-separated lines, holds line as one of them.
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  std::string each;
  while (std::getline(lines, each)) {
    if (each == line) return true;
  }
  return false;
}

// A datagram socket standing in for systemd's notification socket: at a
// path, or under an abstract name when name starts with '@'. Each message
// comes with the pid of its sender, which systemd checks too.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    pid_t sender = 0;
  };

  explicit NotifySocket(const std::string& name) : name_(name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd_ >= 0 &&
        (setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
         bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // The messages that arrive until one holds line, or timeout passed.
  std::vector<Message> Until(const std::string& line,
                             std::chrono::milliseconds timeout) {
    std::vector<Message> seen;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd wait = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) break;
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec part = {text, sizeof text};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t length = recvmsg(fd_, &header, 0);
      if (length < 0) break;
      Message message;
      message.text.assign(text, static_cast<size_t>(length));
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
           c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials;
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          message.sender = credentials.pid;
        }
      }
      seen.push_back(message);
      if (HasLine(message.text, line)) break;
    }
    return seen;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Started with Type=notify, at a socket path or an abstract name: READY=1
// once the workers are up, the workers running in STATUS=, RELOADING=1 and
// READY=1 again around a SIGHUP, STOPPING=1 on SIGTERM; every message from
// the master itself, as systemd takes only the main process's.
TEST_F(MwfcgiTest, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
  ASSERT_TRUE(ServeShop("notified", 4));
  const std::string kNames[] = {
      config_.path() + "/notify",
      "@mwfcgi-test-notify-" + std::to_string(getpid())};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    ASSERT_TRUE(notify.ok());
    Mwfcgi mwfcgi(config_, "shop", 2, -1, {}, true, {},
                  {"NOTIFY_SOCKET=" + name});
    ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
    std::vector<NotifySocket::Message> seen =
        notify.Until("READY=1", std::chrono::seconds(10));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(HasLine(seen.back().text, "READY=1"));
    EXPECT_EQ(2u, mwfcgi.Workers().size());
    ExpectServed(mwfcgi, "notified");
    std::vector<NotifySocket::Message> status =
        notify.Until("STATUS=2 of 2 workers running", std::chrono::seconds(2));
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(HasLine(status.back().text, "STATUS=2 of 2 workers running"));
    seen.insert(seen.end(), status.begin(), status.end());

    ASSERT_EQ(0, kill(mwfcgi.pid(), SIGHUP));
    std::vector<NotifySocket::Message> reload =
        notify.Until("READY=1", std::chrono::seconds(10));
    ASSERT_FALSE(reload.empty());
    EXPECT_TRUE(HasLine(reload.front().text, "RELOADING=1"));
    EXPECT_NE(std::string::npos, reload.front().text.find("MONOTONIC_USEC="));
    EXPECT_TRUE(HasLine(reload.back().text, "READY=1"));
    ExpectServed(mwfcgi, "notified");
    seen.insert(seen.end(), reload.begin(), reload.end());

    const pid_t master = mwfcgi.pid();
    EXPECT_EQ(0, mwfcgi.Stop());
    const std::vector<NotifySocket::Message> stop =
        notify.Until("STOPPING=1", std::chrono::seconds(2));
    ASSERT_FALSE(stop.empty());
    EXPECT_TRUE(HasLine(stop.back().text, "STOPPING=1"));
    seen.insert(seen.end(), stop.begin(), stop.end());
    for (const NotifySocket::Message& message : seen) {
      EXPECT_EQ(master, message.sender) << message.text;
    }
  }
  server_.Stop();
}

// Socket activation with systemd's own tool: the socket comes as
// descriptor 3 with LISTEN_PID and LISTEN_FDS, and is served. Two sockets,
// or one that is not a listening stream socket, are refused at once.
TEST_F(MwfcgiTest, ServesTheSocketOfSocketActivation) {
  const char* kActivate = "/usr/bin/systemd-socket-activate";
  if (access(kActivate, X_OK) != 0) {
    GTEST_SKIP() << kActivate << " is not installed (package systemd)";
  }
  ASSERT_TRUE(ServeShop("activated", 2));
  const std::string path = config_.path() + "/activated.sock";
  const std::string other = config_.path() + "/other.sock";
  struct Case {
    const char* name;
    std::vector<std::string> sockets;
    bool datagram;
    const char* wantError;  // nullptr: served
  };
  const Case kCases[] = {
      {"one stream socket", {"-l", path}, false, nullptr},
      {"two sockets",
       {"-l", path, "-l", other},
       false,
       "takes exactly one listening socket"},
      {"a datagram socket",
       {"--datagram", "-l", path},
       true,
       "descriptor 3 is not a listening socket"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    unlink(other.c_str());
    std::vector<std::string> args = {kActivate};
    args.insert(args.end(), c.sockets.begin(), c.sockets.end());
    for (const std::string& a :
         {std::string("-E"), "MARBLEWICK_CONFIG_DIR=" + config_.path(),
          std::string(MWFCGI_PATH), std::string("--client"),
          std::string("shop"), std::string("--workers"), std::string("1")}) {
      args.push_back(a);
    }
    if (geteuid() == 0) args.push_back("--allow-root");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string pathEnv = "PATH=/usr/bin:/bin";
    char* envp[] = {pathEnv.data(), nullptr};
    const std::string errPath = config_.path() + "/activate.err";
    const int errFd =
        open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errFd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(errFd);
    ASSERT_EQ(0, spawned);
    // Stopped, and its workers with it, however the case ends.
    struct Reaper {
      pid_t pid;
      int status = -1;
      bool Wait(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        int raw = 0;
        while (std::chrono::steady_clock::now() < until) {
          if (waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            pid = -1;
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      }
      ~Reaper() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (!Wait(std::chrono::seconds(10))) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    } reaper{pid};
    struct stat st;
    for (int i = 0; i < 200 && stat(path.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(0, stat(path.c_str(), &st)) << ReadFile(errPath);

    if (c.wantError == nullptr) {
      // The first connection starts mwfcgi, which answers it and the next.
      const FcgiAnswer answer = SendFcgiRequest(path, Get(), 10000);
      EXPECT_TRUE(answer.complete) << answer.failure << ReadFile(errPath);
      EXPECT_EQ(std::string(kRelayedHeader) + "activated", answer.stdoutBytes);
      ExpectServedAt(path, "activated");
      kill(pid, SIGTERM);
      ASSERT_TRUE(reaper.Wait(std::chrono::seconds(20)));
      EXPECT_EQ(0, reaper.status) << ReadFile(errPath);
      continue;
    }
    // Anything arriving starts it.
    if (c.datagram) {
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      EXPECT_EQ(1, sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address),
                          sizeof address));
      close(fd);
    } else {
      SendFcgiRequest(path, Get(), 2000);
    }
    ASSERT_TRUE(reaper.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(1, reaper.status);
    EXPECT_NE(std::string::npos, ReadFile(errPath).find(c.wantError))
        << ReadFile(errPath);
  }
  server_.Stop();
}

// The parameters of one request are bounded (64 KiB by default, raised
// with --max-params): a larger block is closed without an answer, one just
// within is served, over TCP, where the block must fit in the receive
// buffer.
TEST_F(MwfcgiTest, ParametersAreBoundedInSize) {
  ASSERT_TRUE(ServeShop("sized", 10));
  struct Case {
    std::vector<std::string> options;
    size_t valueSize;
    bool wantServed;
  };
  const std::vector<Case> kCases = {
      {{}, 60 * 1024, true},
      {{}, 70 * 1024, false},
      {{"--max-params", "131072"}, 120 * 1024, true},
      {{"--max-params", "131072"}, 130 * 1024, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.valueSize);
    TestPort listener(true);
    Mwfcgi mwfcgi(config_, "shop", 1, listener.fd(), c.options);
    ASSERT_TRUE(mwfcgi.started());
    FcgiRequest request = Get();
    request.params.push_back({"HTTP_X_PADDING", std::string(c.valueSize, 'p')});
    OpenConnection connection(ConnectFcgiTcp(listener.port()));
    const FcgiAnswer answer = ExchangeFcgi(connection.fd, request, 5000);
    EXPECT_EQ(c.wantServed, answer.complete) << answer.failure;
    if (!c.wantServed) {
      EXPECT_EQ("", answer.stdoutBytes);
    }
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  server_.Stop();
}

// LISTEN_PID naming another process (the variables were meant for a
// parent): they are not taken, and descriptor 0 is served as before.
TEST_F(MwfcgiTest, SocketActivationForAnotherProcessIsLeftAlone) {
  ASSERT_TRUE(ServeShop("zero"));
  const std::string path = config_.path() + "/mwfcgi.sock";
  const int listener = BoundSocket(path, true);
  ASSERT_GE(listener, 0);
  {
    Mwfcgi mwfcgi(config_, "shop", 1, listener, {}, true, {},
                  {"LISTEN_PID=1", "LISTEN_FDS=1"});
    ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
    ExpectServedAt(path, "zero");
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  close(listener);
  server_.Stop();
}

// SIGHUP under a steady stream of requests from two clients: the workers
// are replaced one at a time, each after its request in flight. Every
// request gets its whole answer, no worker from before is left, and the
// new workers read the changed clients.ini at their start.
TEST_F(MwfcgiTest, ReloadReplacesEveryWorkerWithoutLosingARequest) {
  FakeAppServer before;
  FakeAppServer after;
  for (FakeAppServer* server : {&before, &after}) {
    server->connections = 1000;
    server->answerDelayMs = 20;
  }
  ASSERT_TRUE(before.Start(Answer("before")));
  ASSERT_TRUE(after.Start(Answer("after")));
  config_.WriteClientsForServer("shop", ServerAt(before.port()));
  Mwfcgi mwfcgi(config_, "shop", 3);
  ASSERT_TRUE(mwfcgi.started());
  const std::vector<pid_t> old = mwfcgi.Workers();
  ASSERT_EQ(3u, old.size());

  std::atomic<bool> done{false};
  const auto stream = [&] {
    std::vector<FcgiAnswer> answers;
    while (!done && answers.size() < 400) {
      answers.push_back(SendFcgiRequest(mwfcgi.socket(), Get(), 10000));
    }
    return answers;
  };
  auto first = std::async(std::launch::async, stream);
  auto second = std::async(std::launch::async, stream);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  config_.WriteClientsForServer("shop", ServerAt(after.port()));
  ASSERT_EQ(0, kill(mwfcgi.pid(), SIGHUP));
  const std::vector<pid_t> now = AwaitWorkers(
      mwfcgi,
      [&](const std::vector<pid_t>& workers) {
        return workers.size() == 3 &&
               std::none_of(workers.begin(), workers.end(), [&](pid_t pid) {
                 return std::find(old.begin(), old.end(), pid) != old.end();
               });
      },
      std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  size_t count = 0;
  for (auto* pending : {&first, &second}) {
    for (const FcgiAnswer& answer : pending->get()) {
      SCOPED_TRACE(count++);
      EXPECT_TRUE(answer.complete) << answer.failure;
      EXPECT_EQ(0u, answer.appStatus);
      const std::string body = answer.stdoutBytes.substr(
          std::min(answer.stdoutBytes.size(), sizeof(kRelayedHeader) - 1));
      EXPECT_TRUE(body == "before" || body == "after") << answer.stdoutBytes;
    }
  }
  EXPECT_GT(count, 20u) << "the stream was too thin to test anything";
  ASSERT_EQ(3u, now.size());
  for (const pid_t pid : now) {
    EXPECT_EQ(old.end(), std::find(old.begin(), old.end(), pid))
        << "worker " << pid << " outlived the reload";
  }
  // Long before the 5 s refresh: the new workers read the file at start.
  for (int i = 0; i < 6; ++i) ExpectServed(mwfcgi, "after");
  EXPECT_EQ(0, mwfcgi.Stop());
  before.Stop();
  after.Stop();
}

// --max-requests-jitter: each worker's limit is drawn from [1, 3]. One
// worker, requests one after another, the worker of each seen while its
// request is in flight: no worker served more than 3, and not all of them
// 1 (which is what --max-requests 1 alone gives).
TEST_F(MwfcgiTest, MaxRequestsJitterSpreadsTheWorkersLimits) {
  ASSERT_TRUE(ServeShop("jitter", 12, 400));
  Mwfcgi mwfcgi(config_, "shop", 1, -1,
                {"--max-requests", "1", "--max-requests-jitter", "2"});
  ASSERT_TRUE(mwfcgi.started());
  std::vector<std::pair<pid_t, int>> runs;  // worker, requests served
  for (int i = 0; i < 12; ++i) {
    auto pending = std::async(std::launch::async, [&] {
      return SendFcgiRequest(mwfcgi.socket(), Get());
    });
    // Well into the request: its worker is the only one, as the one before
    // was reaped before it was started.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::vector<pid_t> workers = mwfcgi.Workers();
    const FcgiAnswer answer = pending.get();
    EXPECT_EQ(std::string(kRelayedHeader) + "jitter", answer.stdoutBytes);
    ASSERT_EQ(1u, workers.size());
    if (runs.empty() || runs.back().first != workers[0]) {
      runs.push_back({workers[0], 0});
    }
    ++runs.back().second;
  }
  server_.Stop();
  ASSERT_GE(runs.size(), 2u);
  bool longer = false;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(runs[i].second, 3);
    longer = longer || runs[i].second > 1;
  }
  EXPECT_TRUE(longer) << "every worker stopped after one request";
}

// --max-rss: a worker above the limit (1 MiB, which any worker is) exits
// after its request and is replaced; each request meets a new worker.
TEST_F(MwfcgiTest, WorkerAboveMaxRssIsReplacedAfterItsRequest) {
  ASSERT_TRUE(ServeShop("lean", 3));
  Mwfcgi mwfcgi(config_, "shop", 1, -1, {"--max-rss", "1"});
  ASSERT_TRUE(mwfcgi.started());
  std::set<pid_t> seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<pid_t> workers = AwaitWorkers(
        mwfcgi,
        [&](const std::vector<pid_t>& w) {
          return w.size() == 1 && seen.count(w[0]) == 0;
        },
        std::chrono::seconds(5));
    ASSERT_EQ(1u, workers.size());
    EXPECT_EQ(0u, seen.count(workers[0])) << "the worker was not replaced";
    seen.insert(workers[0]);
    ExpectServed(mwfcgi, "lean");
  }
  server_.Stop();
  EXPECT_EQ(0, mwfcgi.Stop());
}

// --backlog sets the listen queue of the socket mwfcgi makes; without it,
// the system's limit. ss shows a listening socket's queue length.
TEST_F(MwfcgiTest, BacklogIsTheListenQueueOfTheSocket) {
  if (access("/usr/bin/ss", X_OK) != 0) GTEST_SKIP() << "no ss (iproute2)";
  ASSERT_TRUE(ServeShop("queued"));
  std::string somaxconn = ReadFile("/proc/sys/net/core/somaxconn");
  while (!somaxconn.empty() && somaxconn.back() == '\n') somaxconn.pop_back();
  struct Case {
    std::vector<std::string> more;
    std::string want;
  };
  const Case kCases[] = {{{"--backlog", "7"}, "7"}, {{}, somaxconn}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Mwfcgi mwfcgi(config_, "shop", 1, -1, c.more);
    ASSERT_TRUE(mwfcgi.started()) << mwfcgi.Stderr();
    FILE* ss = popen("/usr/bin/ss -Hlxn", "r");
    ASSERT_NE(nullptr, ss);
    std::string backlog;
    char line[1024];
    while (std::fgets(line, sizeof line, ss) != nullptr) {
      std::istringstream fields(line);
      std::string netid, state, receiveQueue, sendQueue, local;
      fields >> netid >> state >> receiveQueue >> sendQueue >> local;
      if (local == mwfcgi.socket()) backlog = sendQueue;
    }
    pclose(ss);
    EXPECT_EQ(c.want, backlog);
    EXPECT_EQ(0, mwfcgi.Stop());
  }
  server_.Stop();
}

}  // namespace
