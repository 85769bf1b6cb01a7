/*
 * Starts the program under test with posix_spawn, with standard input, output and error set up as
 * an MwcgiRun asks. One poll loop then feeds the input, collects both outputs and keeps to the
 * deadline. The parent closes the child's ends of the pipes right after the spawn, so its reads
 * can see end of file. Once all three parent descriptors are closed, or time runs out, the child
 * is reaped and its exit status or signal goes into the MwcgiResult.
 */
#include "testing/mwcgi_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

// Monotonic milliseconds, so changes to the wall clock cannot shift deadlines; 5 s and 250000000
// ns give 5250.
long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Resetting to -1 makes a second call do nothing and lets the loop's fd >= 0 tests treat the
// descriptor as gone.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

const char* MwcgiPath() { return MWCGI_PATH; }

MwcgiResult RunMwcgi(const MwcgiRun& run) {
  // Writing the input of a child that has already ended must not end us.
  signal(SIGPIPE, SIG_IGN);

  MwcgiResult result;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  using Kind = MwcgiRun::InputKind;
  if (run.input) {
    bool ready = false;
    switch (run.inputKind) {
      case Kind::kPipe:
        ready = pipe2(in, O_CLOEXEC) == 0;
        break;
      case Kind::kSocket:
        ready = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0;
        break;
      case Kind::kFile: {
        // A file without a name, read from its start; nothing is written
        // to the program while it runs.
        in[0] = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        size_t done = 0;
        while (in[0] >= 0 && done < run.input->size()) {
          const ssize_t w =
              write(in[0], run.input->data() + done, run.input->size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        // The writes leave the offset at the end, so the file is rewound for the program to read
        // from byte 0; a short write leaves ready false.
        ready = done == run.input->size() && lseek(in[0], 0, SEEK_SET) == 0;
        break;
      }
      case Kind::kZeros:
        // For kFile and kZeros in[1] stays -1, so the loop never writes input.
        in[0] = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        ready = in[0] >= 0;
        break;
    }
    if (!ready) return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    // Without input, descriptor 0 is closed in the child rather than inherited from the test
    // process.
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (run.closeStandardError) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }

  std::vector<char*> argv;
  // With noArguments argv holds only the terminating null, so the program starts with an argument
  // count of 0.
  if (!run.noArguments) {
    argv.push_back(const_cast<char*>(run.argv0.c_str()));
    for (const std::string& word : run.moreArgs) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  bool healthNamed = false;
  for (const std::string& entry : run.env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
    // rfind at position 0 only tests the prefix, so any run that sets this variable, even to an
    // empty value, gets no added entry.
    healthNamed |= entry.rfind("MARBLEWICK_HEALTH_FILE=", 0) == 0;
  }
  // The host's memory of servers that are down would carry one test's marks
  // into another's (ports are reused): a run that names no table of its own
  // keeps none.
  static char kHealthOff[] = "MARBLEWICK_HEALTH_FILE=";
  if (!healthNamed) envp.push_back(kHealthOff);
  envp.push_back(nullptr);

  pid_t pid = -1;
  const long startMs = NowMs();
  int spawned = posix_spawn(&pid, MwcgiPath(), &actions, nullptr, argv.data(),
                            envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now; closing the parent's write ends of out and err lets their
  // reads return 0 once the program's copies close.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (spawned != 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    return result;
  }
  result.started = true;
  // With the only reading end closed, the program's writes to standard output fail with a broken
  // pipe.
  if (run.stopReadingOutput) CloseFd(out[0]);

  size_t written = 0;
  if (in[1] >= 0) {
    // Non-blocking writes keep a program that stops reading from holding the loop past its
    // deadline; empty input closes the write end at once.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (run.input->empty()) CloseFd(in[1]);
  }
  long deadline = NowMs() + run.timeoutMs;
  while (out[0] >= 0 || err[0] >= 0 || in[1] >= 0) {
    long left = deadline - NowMs();
    // On timeout the child gets SIGKILL and the loop ends; the waitpid below still reaps it, so
    // signal reports the kill.
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (poll(fds, n, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Each writable event writes as much of the rest of the input as the descriptor takes; the
      // write end closes on a hard error or once all bytes are written, giving the program end of
      // file.
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], run.input->data() + written,
                          run.input->size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) CloseFd(in[1]);
        if (written == run.input->size()) CloseFd(in[1]);
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof(buffer));
      if (r < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
        if (fds[i].fd == out[0] && run.onOutput) run.onOutput(result.out);
        // The test uses the whole output so far: with a limit of 100 and two reads of 64 bytes,
        // the end closes after 128 bytes.
        if (fds[i].fd == out[0] && run.stopReadingOutputAfter >= 0 &&
            result.out.size() >=
                static_cast<size_t>(run.stopReadingOutputAfter)) {
          CloseFd(out[0]);
        }
      } else {
        // A read of 0 or a failure other than EINTR retires that descriptor.
        CloseFd(fds[i].fd == out[0] ? out[0] : err[0]);
      }
    }
  }
  CloseFd(in[1]);
  CloseFd(out[0]);
  CloseFd(err[0]);

  int status = 0;
  // Retrying on EINTR keeps an interrupted wait from leaving the child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsedMs = NowMs() - startMs;
  // A killed program keeps exitStatus at -1 and sets signal; a normal exit leaves signal at 0.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}
