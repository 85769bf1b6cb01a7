#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>

#include "gateway/cgi_io.h"
#include "gtest/gtest.h"

namespace {

bool IsDevNull(int fd) {
  struct stat null;
  struct stat st;
  if (stat("/dev/null", &null) != 0 || fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

bool IsSameFile(int fd, const struct stat& want) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == want.st_dev &&
         st.st_ino == want.st_ino;
}

// Runs body in a child process (the descriptors it changes are the test
// process's own) and returns its exit status; 0 means every check passed.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(PrepareProcessStreams, ClosedDescriptorsGetDevNull) {
  EXPECT_EQ(0, InChild([] {
              close(0);
              close(1);
              close(2);
              if (!PrepareProcessStreams()) return 1;
              for (int fd = 0; fd <= 2; ++fd) {
                if (!IsDevNull(fd)) return 10 + fd;
              }
              // The next file opened must not take a standard slot.
              int next = open("/dev/null", O_RDONLY);
              if (next < 3) return 20;
              return 0;
            }));
}

TEST(PrepareProcessStreams, OpenStreamsStayButStandardErrorIsSilenced) {
  EXPECT_EQ(0, InChild([] {
              int in[2];
              int out[2];
              int err[2];
              if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return 1;
              dup2(in[0], 0);
              dup2(out[1], 1);
              dup2(err[1], 2);
              struct stat inSt;
              struct stat outSt;
              fstat(in[0], &inSt);
              fstat(out[1], &outSt);
              close(err[1]);
              if (!PrepareProcessStreams()) return 2;
              if (!IsSameFile(0, inSt)) return 10;
              if (!IsSameFile(1, outSt)) return 11;
              if (!IsDevNull(2)) return 12;
              // Nothing written to descriptor 2 reaches the old pipe.
              if (write(2, "x", 1) != 1) return 13;
              char c;
              if (fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) return 14;
              if (read(err[0], &c, 1) != 0) return 15;  // end: no writer left
              return 0;
            }));
}

TEST(PrepareProcessStreams, WritesToAClosedPipeFailQuietly) {
  EXPECT_EQ(0, InChild([] {
              int out[2];
              if (pipe(out) != 0) return 1;
              dup2(out[1], 1);
              close(out[1]);
              close(out[0]);
              if (!PrepareProcessStreams()) return 2;
              struct sigaction action;
              if (sigaction(SIGPIPE, nullptr, &action) != 0) return 3;
              if (action.sa_handler != SIG_IGN) return 4;
              CgiIo& io = ProcessCgiIo();
              io.write("lost", 4);
              io.flush();
              io.closeOutput();
              io.write("after close", 11);  // dropped, not a crash
              return 0;
            }));
}

// Standard output on a packet socket shows every write(2) as one packet.
TEST(ProcessCgiIo, SmallWritesWaitAndALargeOneLeavesInOneWriteWithThem) {
  EXPECT_EQ(
      0, InChild([] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 1;
        const int big = 256 * 1024;
        if (setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big) != 0) {
          return 2;
        }
        dup2(pair[1], 1);
        close(pair[1]);
        if (fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0) return 3;
        static char packet[256 * 1024];
        auto next = [&] { return recv(pair[0], packet, sizeof packet, 0); };
        CgiIo& io = ProcessCgiIo();

        io.write("Content-Type: x\r\n\r\n", 19);
        io.write("ab", 2);
        if (next() != -1) return 10;  // both still wait
        std::string chunk(65536, 'c');
        chunk[0] = 'C';
        io.write(chunk.data(), chunk.size());
        if (next() != 19 + 2 + 65536) return 11;
        if (std::string(packet, 21) != "Content-Type: x\r\n\r\nab") {
          return 12;
        }
        if (std::string(packet + 21, 65536) != chunk) return 13;

        // A large write with nothing waiting, then one just below
        // the threshold, which waits for the flush.
        io.write(chunk.data(), 4096);
        if (next() != 4096) return 20;
        io.write(chunk.data(), 4095);
        if (next() != -1) return 21;
        io.flush();
        if (next() != 4095) return 22;
        io.flush();
        if (next() != -1) return 23;  // nothing left to send

        io.write("tail", 4);
        io.closeOutput();
        if (next() != 4 || std::string(packet, 4) != "tail") return 30;
        io.write(chunk.data(), chunk.size());  // dropped after close
        if (next() != 0) return 31;            // closed, nothing more
        return 0;
      }));
}

// An answer of `size` bytes in which no stretch repeats, so that a lost or
// repeated piece shows wherever it falls.
std::string Unrepeated(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

volatile sig_atomic_t interruptions = 0;
void CountInterruption(int) { interruptions = interruptions + 1; }

// A signal whose handler was installed without SA_RESTART ends a write
// that is blocked on a full pipe early: with the count written so far when
// some bytes went through (a short write), with EINTR when none did. The
// child writes a large answer in pieces of every kind (waiting small ones,
// large ones leaving with them, flushes); whenever it stalls on the full
// pipe the parent interrupts it twice (the first signal cuts a write short,
// the second finds the retried write blocked before any byte went
// through, when it has got that far), then reads on in reads of varied sizes.
// Every byte must arrive once and in order.
TEST(ProcessCgiIo, InterruptedWritesLoseAndRepeatNothing) {
  const std::string answer = Unrepeated(4 << 20);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction action = {};
    action.sa_handler = CountInterruption;
    action.sa_flags = 0;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) _exit(1);
    close(pipeFds[0]);
    if (dup2(pipeFds[1], STDOUT_FILENO) != STDOUT_FILENO) _exit(2);
    close(pipeFds[1]);
    CgiIo& io = ProcessCgiIo();
    const size_t pieces[] = {19, 2, 1 << 20, 4095, 4096, 300000, 7, 65536, 1};
    size_t at = 0;
    for (size_t i = 0; at < answer.size(); ++i) {
      size_t n = std::min(pieces[i % std::size(pieces)], answer.size() - at);
      io.write(answer.data() + at, n);
      at += n;
      if (i % 5 == 4) io.flush();
    }
    io.closeOutput();
    _exit(interruptions > 0 ? 0 : 3);
  }
  close(pipeFds[1]);
  const int readEnd = pipeFds[0];

  std::string got;
  int interrupted = 0;
  const size_t reads[] = {1, 5000, 70000, 4096, 12345, 333};
  static char buffer[70000];
  for (size_t i = 0; got.size() <= answer.size(); ++i) {
    // Stalled: the bytes waiting in the pipe have stopped changing.
    int waiting = -1;
    int steady = 0;
    for (int tries = 0; tries < 200 && steady < 3; ++tries) {
      int now = 0;
      if (ioctl(readEnd, FIONREAD, &now) != 0) break;
      steady = now == waiting ? steady + 1 : 0;
      waiting = now;
      usleep(300);
    }
    if (steady >= 3 && waiting > 0) {
      kill(pid, SIGUSR1);
      usleep(500);
      kill(pid, SIGUSR1);
      interrupted += 2;
    }
    struct pollfd readable = {readEnd, POLLIN, 0};
    if (poll(&readable, 1, 20000) != 1) {
      ADD_FAILURE() << "the child stopped writing";
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(readEnd, buffer, reads[i % std::size(reads)]);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(readEnd);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(interrupted, 20);
  ASSERT_EQ(answer.size(), got.size());
  EXPECT_TRUE(answer == got) << "the answer arrived changed";
}

}  // namespace
