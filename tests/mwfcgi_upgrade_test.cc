// Black-box tests of mwfcgi's upgrade (SIGUSR2): the master starts the
// program file on disk with its socket, and stops once the new master's
// workers run; a new program that cannot take over leaves it serving.
// mwfcgi runs from a copy in the test's directory, which each test
// replaces as a package upgrade does. This process adopts the masters that
// outlive the master that started them (PR_SET_CHILD_SUBREAPER), so it
// reaps, and if need be stops, every process it caused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/fcgi_client.h"
#include "testing/mwcgi_fixture.h"

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::kHeader;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;
using std::chrono::milliseconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until done() holds or timeout passed; the last verdict.
bool Await(const std::function<bool()>& done, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The children of process pid.
std::vector<pid_t> Children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" +
                   std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  pid_t child;
  while (in >> child) pids.push_back(child);
  std::sort(pids.begin(), pids.end());
  return pids;
}

pid_t ReadPid(const std::string& path) {
  std::istringstream in(ReadFile(path));
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The exit status of child pid (-1: killed by a signal), waited for up to
// timeout; -2 when it is still running.
int AwaitExit(pid_t pid, milliseconds timeout) {
  int status = 0;
  const bool ended =
      Await([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// systemd's notification socket at a path: every message with the pid of
// its sender, as systemd checks it.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    pid_t sender = 0;
  };

  explicit NotifySocket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd_ >= 0 &&
        (setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
         bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
             0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // Reads messages into seen() until one for which match holds, or timeout
  // passed; that message, or nullptr.
  const Message* Until(const std::function<bool(const Message&)>& match,
                       milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd wait = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
        return nullptr;
      }
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec part = {text, sizeof text};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t length = recvmsg(fd_, &header, 0);
      if (length < 0) return nullptr;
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
      seen_.push_back(message);
      if (match(seen_.back())) return &seen_.back();
    }
  }
  // A message from sender that holds a line starting with prefix.
  const Message* UntilLine(pid_t sender, const std::string& prefix,
                           milliseconds timeout) {
    return Until(
        [&](const Message& m) {
          return m.sender == sender &&
                 ("\n" + m.text).find("\n" + prefix) != std::string::npos;
        },
        timeout);
  }
  const std::vector<Message>& seen() const { return seen_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<Message> seen_;
};

FcgiRequest Get() {
  FcgiRequest request;
  request.params = {{"REQUEST_METHOD", "GET"},
                    {"QUERY_STRING", ""},
                    {"SCRIPT_FILENAME", "/srv/cgi-bin/shop"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"}};
  return request;
}

class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    ASSERT_FALSE(config_.path().empty());
    program_ = config_.path() + "/mwfcgi";
    socket_ = config_.path() + "/mwfcgi.sock";
    pidFile_ = config_.path() + "/mwfcgi.pid";
    stderr_ = config_.path() + "/mwfcgi.err";
    PutProgram();
  }

  // Every process still there gets SIGTERM, then SIGKILL after 10 s; a
  // master that had handed over leaves its successor to this process.
  void TearDown() override {
    for (int round = 0; round < 10; ++round) {
      const std::vector<pid_t> children = Children(getpid());
      if (children.empty()) break;
      for (const pid_t pid : children) kill(pid, SIGTERM);
      for (const pid_t pid : children) {
        if (AwaitExit(pid, milliseconds(10000)) == -2) {
          for (const pid_t worker : Children(pid)) kill(worker, SIGKILL);
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    }
  }

  // The pid in the pid file once it names another master than old (it is
  // empty for a moment while it is written).
  pid_t AwaitSuccessor(pid_t old) {
    pid_t next = 0;
    Await(
        [&] {
          next = ReadPid(pidFile_);
          return next != 0 && next != old;
        },
        milliseconds(5000));
    return next != old ? next : 0;
  }

  // Puts a new program file in place of the old one, as a package upgrade
  // does (a new file renamed over it): a copy of mwfcgi, or a shell script
  // of the lines given.
  void PutProgram(const std::string& script = "") {
    const std::string next = program_ + ".next";
    if (script.empty()) {
      std::filesystem::copy_file(
          MWFCGI_PATH, next, std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(next) << "#!/bin/sh\n" << script << "\n";
    }
    chmod(next.c_str(), 0755);
    ASSERT_EQ(0, rename(next.c_str(), program_.c_str()));
  }

  // How the master gets its socket.
  enum class Listen {
    kOwn,        // --listen unix:socket_, a socket file it makes
    kStdin,      // the socket as descriptor 0, as spawn-fcgi starts it
    kActivated,  // as descriptor 3 with LISTEN_PID and LISTEN_FDS (systemd)
  };

  // Starts the master from program_ with two workers and a pid file,
  // telling notify_; on its own socket, or on inheritedFd as listen says.
  // Returns once its workers run.
  pid_t StartMaster(Listen listen = Listen::kOwn, int inheritedFd = -1) {
    std::vector<std::string> args = {
        program_, "--client", "shop", "--workers", "2", "--pid-file", pidFile_};
    if (listen == Listen::kOwn) {
      args.push_back("--listen");
      args.push_back("unix:" + socket_);
    }
    if (geteuid() == 0) args.push_back("--allow-root");
    if (listen == Listen::kActivated) {
      // The shell's pid is the one mwfcgi runs as.
      args.insert(
          args.begin(),
          {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""});
    }
    std::vector<std::string> env = {"MARBLEWICK_CONFIG_DIR=" + config_.path(),
                                    "PATH=/usr/bin:/bin",
                                    "NOTIFY_SOCKET=" + notifyPath_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int errFd =
        open(stderr_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (listen != Listen::kOwn) {
      posix_spawn_file_actions_adddup2(&actions, inheritedFd,
                                       listen == Listen::kStdin ? 0 : 3);
    }
    // Nothing of the test's own output is held by what outlives a test.
    posix_spawn_file_actions_adddup2(&actions, errFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(errFd);
    if (pid > 0) {
      Await([&] { return Children(pid).size() == 2 && ReadPid(pidFile_); },
            milliseconds(5000));
    }
    return pid;
  }

  // A GET through the instance's socket is answered whole with body.
  void ExpectServed(const std::string& body) {
    const FcgiAnswer answer = SendFcgiRequest(socket_, Get(), 10000);
    EXPECT_TRUE(answer.complete) << answer.failure << ReadFile(stderr_);
    EXPECT_EQ(std::string(kRelayedHeader) + body, answer.stdoutBytes);
  }

  ConfigDir config_;
  std::string program_;
  std::string socket_;
  std::string pidFile_;
  std::string stderr_;
  std::string notifyPath_ = config_.path() + "/notify";
};

// A listening unix socket at path; -1 on failure.
int ListeningSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// SIGUSR2 while a request is in flight, for a master on a socket file of
// its own, one started on descriptor 0 (spawn-fcgi) and one on the socket
// of socket activation (systemd): the program
// file now on disk runs as the new master with the same socket; it writes
// its pid in the pid file and is named to the service manager by the old
// master (MAINPID=), having sent nothing before; the old master finishes
// the request and exits 0, leaving the socket file; the new one serves,
// and removes the socket file and the pid file when it stops.
TEST_F(UpgradeTest, NewMasterFromTheFileOnDiskTakesTheSocketOver) {
  struct Case {
    const char* name;
    Listen listen;
  };
  const Case kCases[] = {{"--listen unix:", Listen::kOwn},
                         {"descriptor 0", Listen::kStdin},
                         {"socket activation", Listen::kActivated}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool ownSocket = c.listen == Listen::kOwn;
    FakeAppServer server;
    server.connections = 3;
    // Each conversation waits for a Release() before its answer's end.
    ASSERT_TRUE(server.Start({{Step::kMessage, 6, kHeader},
                              {Step::kAwait, 0, ""},
                              {Step::kMessage, 4, "upgraded"},
                              {Step::kMessage, 7, ""}}));
    config_.WriteClientsForServer("shop", ServerAt(server.port()));
    int inherited = -1;
    if (!ownSocket) {
      inherited = ListeningSocket(socket_);
      ASSERT_GE(inherited, 0);
    }
    NotifySocket notify(notifyPath_);
    ASSERT_TRUE(notify.ok());
    PutProgram();
    const pid_t old = StartMaster(c.listen, inherited);
    ASSERT_GT(old, 0);
    ASSERT_EQ(old, ReadPid(pidFile_)) << ReadFile(stderr_);
    struct stat before;
    ASSERT_EQ(0, stat(socket_.c_str(), &before));

    auto inFlight = std::async(std::launch::async,
                               [&] { return SendFcgiRequest(socket_, Get()); });
    // In an old worker, waiting for the server's answer.
    std::this_thread::sleep_for(milliseconds(300));
    PutProgram();
    ASSERT_EQ(0, kill(old, SIGUSR2));
    const pid_t next = AwaitSuccessor(old);
    ASSERT_GT(next, 0) << ReadFile(stderr_);
    const NotifySocket::Message* named =
        notify.UntilLine(old, "MAINPID=", milliseconds(5000));
    ASSERT_NE(nullptr, named);
    EXPECT_TRUE(HasLine(named->text, "MAINPID=" + std::to_string(next)))
        << named->text;
    EXPECT_TRUE(HasLine(named->text, "READY=1")) << named->text;
    for (const NotifySocket::Message& message : notify.seen()) {
      EXPECT_NE(next, message.sender) << message.text;
    }
    EXPECT_EQ(program_, std::filesystem::read_symlink(
                            "/proc/" + std::to_string(next) + "/exe"));

    // The old master waits for its request in flight, then ends.
    EXPECT_EQ(-2, AwaitExit(old, milliseconds(300)));
    server.Release();
    const FcgiAnswer answer = inFlight.get();
    EXPECT_TRUE(answer.complete) << answer.failure;
    EXPECT_EQ(std::string(kRelayedHeader) + "upgraded", answer.stdoutBytes);
    EXPECT_EQ(0, AwaitExit(old, milliseconds(5000)));
    struct stat after;
    ASSERT_EQ(0, stat(socket_.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(next, ReadPid(pidFile_));
    EXPECT_EQ(2u, Children(next).size());
    server.Release();
    ExpectServed("upgraded");

    // The service manager now hears the new master.
    ASSERT_EQ(0, kill(next, SIGTERM));
    EXPECT_NE(nullptr,
              notify.UntilLine(next, "STOPPING=1", milliseconds(5000)));
    EXPECT_EQ(0, AwaitExit(next, milliseconds(10000)));
    EXPECT_NE(0, access(pidFile_.c_str(), F_OK));
    // A socket of spawn-fcgi's or systemd's is not mwfcgi's to remove.
    EXPECT_EQ(ownSocket, access(socket_.c_str(), F_OK) != 0);
    if (inherited >= 0) close(inherited);
    unlink(socket_.c_str());
    server.Stop();
  }
}

// A new program that cannot take over leaves the old master serving with
// the same workers and its pid in the pid file, the reason in its STATUS=
// line, and nothing of the new program running: one that cannot be run,
// one that exits at once, and one that is never ready (killed after 10 s).
// A working program then takes over as usual.
TEST_F(UpgradeTest, FailedUpgradeLeavesTheOldMasterServing) {
  FakeAppServer server;
  server.connections = 8;
  ASSERT_TRUE(server.Start(Answer("kept")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  NotifySocket notify(notifyPath_);
  ASSERT_TRUE(notify.ok());
  const pid_t master = StartMaster();
  ASSERT_GT(master, 0);
  const std::vector<pid_t> workers = Children(master);
  ASSERT_EQ(2u, workers.size());
  struct Case {
    const char* name;
    const char* script;  // nullptr: no program file at all
    const char* wantStatus;
  };
  const Case kCases[] = {
      {"no program file", nullptr,
       "the last upgrade failed: cannot run " /* the path and reason */},
      {"exits at once", "exit 3",
       "the last upgrade failed: the new master exited with status 3 before "
       "it was ready"},
      {"never ready", "exec sleep 60",
       "the last upgrade failed: the new master was not ready within 10 s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.script == nullptr) {
      ASSERT_EQ(0, unlink(program_.c_str()));
    } else {
      PutProgram(c.script);
    }
    ASSERT_EQ(0, kill(master, SIGUSR2));
    pid_t successor = 0;
    const NotifySocket::Message* failed = notify.Until(
        [&](const NotifySocket::Message& m) {
          // The successor while it runs: the master's one other child.
          for (const pid_t child : Children(master)) {
            if (std::find(workers.begin(), workers.end(), child) ==
                workers.end()) {
              successor = child;
            }
          }
          return m.sender == master &&
                 m.text.find(c.wantStatus) != std::string::npos;
        },
        milliseconds(15000));
    ASSERT_NE(nullptr, failed) << ReadFile(stderr_);
    EXPECT_EQ(0u, failed->text.find("STATUS=2 of 2 workers running; "))
        << failed->text;
    if (c.script == nullptr) {
      EXPECT_NE(std::string::npos,
                failed->text.find(program_ + ": No such file or directory"))
          << failed->text;
    }
    if (successor != 0) {
      EXPECT_NE(0, kill(successor, 0));
    }
    EXPECT_EQ(workers, Children(master));
    EXPECT_EQ(master, ReadPid(pidFile_));
    ExpectServed("kept");
  }

  PutProgram();
  ASSERT_EQ(0, kill(master, SIGUSR2));
  const pid_t next = AwaitSuccessor(master);
  ASSERT_GT(next, 0) << ReadFile(stderr_);
  EXPECT_EQ(0, AwaitExit(master, milliseconds(10000))) << ReadFile(stderr_);
  EXPECT_TRUE(
      Await([&] { return Children(next).size() == 2; }, milliseconds(5000)));
  ExpectServed("kept");
  ASSERT_EQ(0, kill(next, SIGTERM));
  EXPECT_EQ(0, AwaitExit(next, milliseconds(10000)));
  server.Stop();
}

// A second SIGUSR2 while the new master starts starts no other one, and
// one sent to a worker (systemctl kill signals every process of a service)
// is ignored: a single new master takes over, and it is the only master
// left.
TEST_F(UpgradeTest, SecondUpgradeWhileOneIsUnderWayIsIgnored) {
  FakeAppServer server;
  server.connections = 4;
  ASSERT_TRUE(server.Start(Answer("once")));
  config_.WriteClientsForServer("shop", ServerAt(server.port()));
  const pid_t master = StartMaster();
  ASSERT_GT(master, 0);
  const std::vector<pid_t> workers = Children(master);
  ASSERT_EQ(2u, workers.size());
  for (const pid_t worker : workers) ASSERT_EQ(0, kill(worker, SIGUSR2));

  // The new master takes a second before it starts.
  PutProgram(std::string("sleep 1\nexec ") + MWFCGI_PATH + " \"$@\"");
  ASSERT_EQ(0, kill(master, SIGUSR2));
  ASSERT_TRUE(
      Await([&] { return Children(master).size() == 3; }, milliseconds(2000)));
  ASSERT_EQ(0, kill(master, SIGUSR2));
  std::this_thread::sleep_for(milliseconds(300));
  const std::vector<pid_t> children = Children(master);
  EXPECT_EQ(3u, children.size());
  for (const pid_t worker : workers) {
    EXPECT_NE(children.end(),
              std::find(children.begin(), children.end(), worker));
  }
  const pid_t next = AwaitSuccessor(master);
  ASSERT_GT(next, 0) << ReadFile(stderr_);
  EXPECT_EQ(0, AwaitExit(master, milliseconds(10000))) << ReadFile(stderr_);
  EXPECT_EQ(std::vector<pid_t>{next}, Children(getpid()));
  EXPECT_TRUE(
      Await([&] { return Children(next).size() == 2; }, milliseconds(5000)));
  ExpectServed("once");
  ASSERT_EQ(0, kill(next, SIGTERM));
  EXPECT_EQ(0, AwaitExit(next, milliseconds(10000)));
  server.Stop();
}

}  // namespace
