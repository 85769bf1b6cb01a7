#include "status_board.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/status_block.h"

namespace mwfcgi {
namespace {

using TestBlock = TestStatusBlock;

uint64_t Outcome(const PoolView& pool, int code) {
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    if (OutcomeCode(i) == code) return pool.outcomes[i];
  }
  ADD_FAILURE() << "no outcome " << code;
  return 0;
}

TEST(StatusBoard, OutcomeCodesAreZeroAndEachErrorCode) {
  ASSERT_EQ(11u, kOutcomeCount);
  EXPECT_EQ(0, OutcomeCode(0));
  EXPECT_EQ(601, OutcomeCode(1));
  EXPECT_EQ(610, OutcomeCode(10));
}

// Three workers: requests counted when they begin, by outcome when they
// end; the busy workers at each moment, the most at once, and how often
// every one was busy.
TEST(StatusBoard, CountsRequestsAndBusyWorkers) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 3, 5000, 100);
  for (uint32_t slot = 0; slot < 3; ++slot)
    board.WorkerStarted(slot, 41 + slot);

  board.RequestBegan(0, "GET", "/a", 1000);
  board.RequestBegan(1, "POST", "/b", 1010);
  PoolView pool = board.ReadPool(1500);
  EXPECT_EQ(3u, pool.total);
  EXPECT_EQ(2u, pool.busy);
  EXPECT_EQ(1u, pool.idle);
  EXPECT_EQ(2u, pool.maxBusy);
  EXPECT_EQ(0u, pool.allBusy);
  EXPECT_EQ(2u, pool.accepted);
  ASSERT_EQ(3u, pool.workers.size());
  EXPECT_EQ(41, pool.workers[0].pid);
  EXPECT_TRUE(pool.workers[0].inFlight);
  EXPECT_EQ(500, pool.workers[0].durationMs);
  EXPECT_EQ("GET", pool.workers[0].method);
  EXPECT_FALSE(pool.workers[2].haveRequest);

  board.RequestBegan(2, "GET", "/c", 1020);
  board.RequestEnded(0, 0, 1100);
  board.RequestEnded(1, 602, 1200);
  board.RequestEnded(2, 605, 1300);
  board.RequestBegan(0, "GET", "/d", 1400);
  board.RequestEnded(0, 0, 1450);
  pool = board.ReadPool(2000);
  EXPECT_EQ(0u, pool.busy);
  EXPECT_EQ(3u, pool.idle);
  EXPECT_EQ(3u, pool.maxBusy);
  EXPECT_EQ(1u, pool.allBusy);
  EXPECT_EQ(4u, pool.accepted);
  EXPECT_EQ(2u, Outcome(pool, 0));
  EXPECT_EQ(1u, Outcome(pool, 602));
  EXPECT_EQ(1u, Outcome(pool, 605));
  EXPECT_EQ(0u, Outcome(pool, 601));
  EXPECT_EQ(2u, pool.workers[0].requests);
  EXPECT_EQ("/d", pool.workers[0].path);
  EXPECT_EQ(50, pool.workers[0].durationMs);
  EXPECT_FALSE(pool.workers[0].inFlight);
  EXPECT_EQ(602, pool.workers[1].outcome);
  EXPECT_EQ(190, pool.workers[1].durationMs);
  EXPECT_EQ(5000, pool.startWallMs);
  EXPECT_EQ(3u, pool.workerLimit);
}

// The master cleans up after a worker that died: a busy one no longer
// counts, its slot is empty, and a write it left half done no longer
// hides the fields from readers.
TEST(StatusBoard, WorkerGoneUndoesWhatItLeft) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 2, 0, 0);
  board.WorkerStarted(0, 70);
  board.WorkerStarted(1, 71);
  board.RequestBegan(0, "GET", "/held", 10);
  board.RequestBegan(1, "GET", "/other", 10);
  // Killed while writing its texts: the count is left odd.
  board.block()->workers[1].version.fetch_add(1);
  PoolView pool = board.ReadPool(20);
  EXPECT_EQ(2u, pool.busy);
  EXPECT_FALSE(pool.workers[1].haveRequest);

  board.WorkerGone(0, 70);
  board.WorkerGone(1, 99);  // another worker's pid: the slot is not its
  pool = board.ReadPool(20);
  EXPECT_EQ(1u, pool.total);
  EXPECT_EQ(1u, pool.busy);
  ASSERT_EQ(1u, pool.workers.size());
  EXPECT_EQ(71, pool.workers[0].pid);

  board.WorkerGone(1, 71);
  pool = board.ReadPool(20);
  EXPECT_EQ(0u, pool.total);
  EXPECT_EQ(0u, pool.busy);
  EXPECT_EQ(0u, board.block()->workers[1].version.load() % 2);
  // A new worker in the slot starts afresh; the pool's counters stay.
  board.WorkerStarted(1, 72);
  pool = board.ReadPool(20);
  ASSERT_EQ(1u, pool.workers.size());
  EXPECT_EQ(0u, pool.workers[0].requests);
  EXPECT_FALSE(pool.workers[0].haveRequest);
  EXPECT_EQ(2u, pool.accepted);
  EXPECT_EQ(2u, pool.maxBusy);
}

TEST(StatusBoard, TextsAreCutToTheirBounds) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 1, 0, 0);
  board.WorkerStarted(0, 1);
  const std::string longPath = "/" + std::string(300, 'p');
  board.RequestBegan(0, "VERYLONGMETHODNAME", longPath, 1);
  const PoolView pool = board.ReadPool(2);
  EXPECT_EQ("VERYLONGMETHODN", pool.workers[0].method);
  EXPECT_EQ(longPath.substr(0, kPathBytes - 1), pool.workers[0].path);

  board.ServerResult("h", "1", std::string(100, 'c'), 1, 5);
  EXPECT_EQ(std::string(kCauseBytes - 1, 'c'),
            board.ReadServer("h", "1").cause);
}

// Requests are counted per server, found by host (letter case aside) and
// port; the last failure keeps its time and cause.
TEST(StatusBoard, CountsRequestsPerServer) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 1, 0, 0);
  board.ServerResult("app1", "18155", "", 1, 100);
  board.ServerResult("APP1", "18155", "", 1, 200);
  board.ServerResult("app1", "18155", "Connection refused", 1, 300);
  board.ServerResult("app2", "18155", "timed out", 1, 400);
  board.ServerResult("app2", "18155", "Connection refused", 1, 500);

  ServerCountView one = board.ReadServer("app1", "18155");
  EXPECT_EQ(2u, one.served);
  EXPECT_EQ(1u, one.failed);
  EXPECT_EQ(300, one.failedAtMs);
  EXPECT_EQ("Connection refused", one.cause);
  ServerCountView two = board.ReadServer("App2", "18155");
  EXPECT_EQ(0u, two.served);
  EXPECT_EQ(2u, two.failed);
  EXPECT_EQ(500, two.failedAtMs);
  EXPECT_EQ("Connection refused", two.cause);
  const ServerCountView none = board.ReadServer("app1", "18156");
  EXPECT_EQ(0u, none.served + none.failed);
  EXPECT_EQ(0, none.failedAtMs);

  // Nothing that cannot be a listed server takes a counter.
  board.ServerResult("", "1", "x", 1, 1);
  board.ServerResult(std::string(40, 'h'), "1", "x", 1, 1);
  EXPECT_EQ(0u, board.ReadServer(std::string(40, 'h'), "1").failed);
}

// While one worker writes a server's cause, another that fails on it too
// counts the failure without waiting, and leaves the cause be; a writer
// that died holding the cause is released by the master.
TEST(StatusBoard, CauseWriterIsNeverWaitedFor) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 1, 0, 0);
  board.ServerResult("app", "1", "first", 7, 100);
  ServerCounters* counters = nullptr;
  for (ServerCounters& server : board.block()->servers) {
    if (server.key.load() != 0) counters = &server;
  }
  ASSERT_NE(nullptr, counters);
  counters->writer.store(8);  // worker 8 is half way...
  counters->version.fetch_add(1);
  board.ServerResult("app", "1", "second", 9, 200);
  ServerCountView view = board.ReadServer("app", "1");
  EXPECT_EQ(2u, view.failed);
  EXPECT_TRUE(view.cause.empty());  // ...so no cause can be read now

  board.WorkerGone(0, 8);  // ...and dies there
  view = board.ReadServer("app", "1");
  EXPECT_EQ("first", view.cause);
  board.ServerResult("app", "1", "third", 9, 300);
  view = board.ReadServer("app", "1");
  EXPECT_EQ("third", view.cause);
  EXPECT_EQ(300, view.failedAtMs);
}

TEST(StatusBoard, FullServerTableLeavesNewServersUncounted) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 1, 0, 0);
  for (size_t i = 0; i < kServerCounterSlots; ++i) {
    board.ServerResult("host" + std::to_string(i), "1", "", 1, 1);
  }
  board.ServerResult("one-too-many", "1", "", 1, 1);
  EXPECT_EQ(0u, board.ReadServer("one-too-many", "1").served);
  for (size_t i = 0; i < kServerCounterSlots; ++i) {
    board.ServerResult("host" + std::to_string(i), "1", "", 1, 1);
    EXPECT_EQ(2u, board.ReadServer("host" + std::to_string(i), "1").served)
        << i;
  }
}

TEST(StatusBoard, ListenQueueKeepsTheLongestSeen) {
  TestBlock memory;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), 1, 0, 0);
  EXPECT_EQ(-1, board.ReadPool(0).listenQueue);
  EXPECT_EQ(-1, board.ReadPool(0).maxListenQueue);
  board.NoteListenQueue(3, 128);
  board.NoteListenQueue(1, 128);
  const PoolView pool = board.ReadPool(0);
  EXPECT_EQ(1, pool.listenQueue);
  EXPECT_EQ(3, pool.maxListenQueue);
  EXPECT_EQ(128, pool.listenQueueLimit);
}

// Workers on threads write their slots and servers while a reader looks:
// every count adds up, and no look ever shows the texts of two requests
// mixed (each request's method and path carry the same number).
TEST(StatusBoard, ReadersNeverSeeHalfWrittenRequests) {
  TestBlock memory;
  constexpr uint32_t kWorkers = 4;
  constexpr int kRequests = 20000;
  StatusBoard board = StatusBoard::Initialize(memory.bytes(), kWorkers, 0, 0);
  for (uint32_t slot = 0; slot < kWorkers; ++slot) {
    board.WorkerStarted(slot, 100 + slot);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const WorkerView& worker : board.ReadPool(0).workers) {
        if (!worker.haveRequest) continue;
        if ("M" + worker.path.substr(std::min<size_t>(2, worker.path.size())) !=
            worker.method) {
          ++torn;
        }
      }
      const ServerCountView server = board.ReadServer("shared", "1");
      if (!server.cause.empty() &&
          server.cause != "cause-" + std::to_string(server.failedAtMs)) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> workers;
  for (uint32_t slot = 0; slot < kWorkers; ++slot) {
    workers.emplace_back([&board, slot] {
      for (int i = 1; i <= kRequests; ++i) {
        const std::string n = std::to_string(i * 10 + static_cast<int>(slot));
        board.RequestBegan(slot, "M" + n, "/p" + n, i);
        board.ServerResult("shared", "1", i % 2 == 0 ? "" : "cause-" + n,
                           100 + slot, std::stoll(n));
        board.RequestEnded(slot, i % 3 == 0 ? 602 : 0, i + 1);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done = true;
  reader.join();
  EXPECT_EQ(0, torn.load());
  const PoolView pool = board.ReadPool(0);
  EXPECT_EQ(uint64_t{kWorkers} * kRequests, pool.accepted);
  EXPECT_EQ(uint64_t{kWorkers} * (kRequests / 3), Outcome(pool, 602));
  EXPECT_EQ(0u, pool.busy);
  EXPECT_LE(pool.maxBusy, kWorkers);
  const ServerCountView server = board.ReadServer("shared", "1");
  EXPECT_EQ(uint64_t{kWorkers} * kRequests / 2, server.served);
  EXPECT_EQ(uint64_t{kWorkers} * kRequests / 2, server.failed);
}

TEST(StatusBoard, ShownRequestPathNeverHoldsTheQueryString) {
  struct Case {
    const char* uri;
    const char* script;
    const char* pathInfo;
    std::string want;
  };
  const std::string longUri = "/" + std::string(200, 'x') + "?k=secret";
  const Case kCases[] = {
      {"/shop/cart?card=4111", "/shop", "/cart", "/shop/cart"},
      {"/shop?", "/shop", nullptr, "/shop"},
      {"/shop/a%3Fb", "/shop", "/a?b", "/shop/a%3Fb"},
      {nullptr, "/shop", "/cart", "/shop/cart"},
      {nullptr, "/shop", nullptr, "/shop"},
      {nullptr, nullptr, nullptr, ""},
      {longUri.c_str(), nullptr, nullptr, longUri.substr(0, kPathBytes - 1)},
  };
  for (const Case& c : kCases) {
    char buffer[kPathBytes];
    EXPECT_EQ(c.want, ShownRequestPath(c.uri, c.script, c.pathInfo, buffer))
        << (c.uri != nullptr ? c.uri : "(none)");
  }
}

// The queue of a listening socket that nobody accepts from, for TCP and
// unix sockets, against the backlog it was made with.
TEST(StatusBoard, ReadsTheListenQueueOfTcpAndUnixSockets) {
  char dir[] = "/tmp/mwfcgi-queue-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/s";
  struct Listener {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t size = 0;
  };
  Listener tcp;
  tcp.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* in = reinterpret_cast<sockaddr_in*>(&tcp.address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  tcp.size = sizeof(sockaddr_in);
  Listener local;
  local.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* un = reinterpret_cast<sockaddr_un*>(&local.address);
  un->sun_family = AF_UNIX;
  std::strncpy(un->sun_path, path.c_str(), sizeof un->sun_path - 1);
  local.size = sizeof(sockaddr_un);
  for (Listener* listener : {&tcp, &local}) {
    SCOPED_TRACE(listener == &tcp ? "tcp" : "unix");
    ASSERT_EQ(
        0, bind(listener->fd, reinterpret_cast<sockaddr*>(&listener->address),
                listener->size));
    ASSERT_EQ(0, listen(listener->fd, 7));
    ASSERT_EQ(0, getsockname(listener->fd,
                             reinterpret_cast<sockaddr*>(&listener->address),
                             &listener->size));
    int64_t queued = -1;
    int64_t limit = -1;
    ASSERT_TRUE(ReadListenQueue(listener->fd, &queued, &limit));
    EXPECT_EQ(0, queued);
    EXPECT_EQ(7, limit);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      const int fd =
          socket(listener->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&listener->address),
                           listener->size));
      clients.push_back(fd);
    }
    ASSERT_TRUE(ReadListenQueue(listener->fd, &queued, &limit));
    EXPECT_EQ(3, queued);
    for (const int fd : clients) close(fd);
    close(listener->fd);
  }
  // Not a listening socket: nothing to say.
  const int connected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int64_t queued = -1;
  int64_t limit = -1;
  EXPECT_FALSE(ReadListenQueue(connected, &queued, &limit));
  close(connected);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace mwfcgi
