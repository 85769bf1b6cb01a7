// What an mwfcgi worker keeps between requests, asked as a web server asks
// it: the mapping of the host's table of servers that are down, which it
// maps anew once the file was replaced, and the client's settings, which
// it takes anew once the refresher has loaded a changed definition.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/server_health.h"
#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/fcgi_client.h"
#include "testing/mwcgi_fixture.h"

namespace {

using mwcgi_test::Answer;
using mwcgi_test::ConfigDir;
using mwcgi_test::kRelayedHeader;
using mwcgi_test::ServerAt;

// One mwfcgi master with one worker, serving client `shop` of config on a
// unix socket there, with MARBLEWICK_HEALTH_FILE naming config's health;
// stopped with SIGTERM and waited for (at most 20 s) at the end.
class OneWorker {
 public:
  explicit OneWorker(const ConfigDir& config) {
    socket_ = config.path() + "/mwfcgi.sock";
    std::vector<std::string> args = {MWFCGI_PATH,      "--client", "shop",
                                     "--workers",      "1",        "--listen",
                                     "unix:" + socket_};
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
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 100 && Worker() < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~OneWorker() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const pid_t worker = Worker();
    kill(pid_, SIGKILL);
    if (worker > 0) kill(worker, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  OneWorker(const OneWorker&) = delete;
  OneWorker& operator=(const OneWorker&) = delete;

  const std::string& socket() const { return socket_; }
  // The worker, once the socket is there; -1 before.
  pid_t Worker() const {
    struct stat st;
    if (pid_ <= 0 || stat(socket_.c_str(), &st) != 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" +
                     std::to_string(pid_) + "/children");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

FcgiRequest Post(size_t bodyBytes) {
  FcgiRequest request;
  request.params = {{"REQUEST_METHOD", "POST"},
                    {"CONTENT_LENGTH", std::to_string(bodyBytes)},
                    {"CONTENT_TYPE", "application/octet-stream"},
                    {"SCRIPT_FILENAME", "/srv/cgi-bin/shop"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"}};
  request.body.assign(bodyBytes, 'b');
  return request;
}

// When the table file at path last saw a connection to the port fail; 0
// when it has not (or there is no table).
uint64_t FailedAt(const std::string& path, uint16_t port) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint64_t> words(HealthTable::Size() / 8 + 1);
  in.read(reinterpret_cast<char*>(words.data()),
          static_cast<std::streamsize>(HealthTable::Size()));
  if (!in || !HealthTable::Valid(words.data(), HealthTable::Size())) return 0;
  return HealthTable(words.data())
      .failedAt(HealthTable::Key("127.0.0.1", std::to_string(port).c_str()));
}

// The lines of process pid's memory map that map path: the file the name
// leads to now, or one that was replaced (" (deleted)").
std::vector<std::string> MappingsOf(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(path);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + path.size());
    if (rest.empty() || rest == " (deleted)") found.push_back(rest);
  }
  return found;
}

// Puts an empty table at path as a process that replaces a damaged one
// does: made under another name, then renamed over it.
void ReplaceTable(const std::string& path) {
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  const std::string part = path + ".new";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(0, chmod(part.c_str(), 0600));
  ASSERT_EQ(0, rename(part.c_str(), path.c_str()));
}

// The worker maps the table once and keeps it; a failure after the file
// was replaced goes to the new file, and the old mapping is let go.
TEST(MwfcgiFloor, WorkerKeepsTheHealthTableAndFollowsAReplacedFile) {
  ConfigDir config;
  const TestPort refusingPort(false);
  const uint16_t refusing = refusingPort.port();
  ASSERT_NE(0, refusing);
  config.WriteClientsForServer("shop", ServerAt(refusing));
  OneWorker mwfcgi(config);
  const pid_t worker = mwfcgi.Worker();
  ASSERT_GT(worker, 0);
  const std::string table = config.path() + "/health";

  FcgiRequest get;
  get.params = {{"REQUEST_METHOD", "GET"},
                {"SCRIPT_FILENAME", "/srv/cgi-bin/shop"}};
  FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), get);
  ASSERT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(602u, answer.appStatus);
  EXPECT_NE(0u, FailedAt(table, refusing));
  EXPECT_EQ(std::vector<std::string>{""}, MappingsOf(worker, table))
      << "the mapping is kept between requests";

  ReplaceTable(table);
  ASSERT_EQ(0u, FailedAt(table, refusing));
  answer = SendFcgiRequest(mwfcgi.socket(), get);
  ASSERT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(602u, answer.appStatus);
  EXPECT_NE(0u, FailedAt(table, refusing))
      << "the failure went to the replaced file";
  EXPECT_EQ(std::vector<std::string>{""}, MappingsOf(worker, table));
}

// The worker keeps the client's settings between requests: a changed
// definition, once the refresher has loaded it (within its period of 5 s),
// is what the next request is held to.
TEST(MwfcgiFloor, ChangedDefinitionGovernsTheNextRequest) {
  ConfigDir config;
  FakeAppServer server;
  server.connections = 100;
  ASSERT_TRUE(server.Start(Answer("served")));
  config.WriteClientsForServer("shop", ServerAt(server.port()),
                               "MAXREQUESTBODY=1K\r\n");
  OneWorker mwfcgi(config);
  ASSERT_GT(mwfcgi.Worker(), 0);

  const FcgiRequest post = Post(2048);
  FcgiAnswer answer = SendFcgiRequest(mwfcgi.socket(), post);
  ASSERT_TRUE(answer.complete) << answer.failure;
  EXPECT_EQ(603u, answer.appStatus) << "a body over MAXREQUESTBODY";
  // Twice: the settings that the first request read are kept.
  answer = SendFcgiRequest(mwfcgi.socket(), post);
  EXPECT_EQ(603u, answer.appStatus);

  config.WriteClientsForServer("shop", ServerAt(server.port()),
                               "MAXREQUESTBODY=4K\r\n");
  // A stamp ahead of the one loaded, whatever the second of the write.
  std::filesystem::last_write_time(
      config.clientsPath(),
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    answer = SendFcgiRequest(mwfcgi.socket(), post);
    ASSERT_TRUE(answer.complete) << answer.failure;
    if (answer.appStatus != 603) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_EQ(std::string(kRelayedHeader) + "served", answer.stdoutBytes);
  server.Stop();
}

}  // namespace
