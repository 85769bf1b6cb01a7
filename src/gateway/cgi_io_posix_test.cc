#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
