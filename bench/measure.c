// Runs commands in turn, round after round, with standard output to a pipe
// that it drains, and reports per command the median wall time, the median
// user+system CPU time and the peak resident set of the process (from
// wait4), and the bytes it wrote. Interleaving the commands spreads the
// noise of a shared machine over all of them alike.
//
// usage: measure [-r RUNS] [-w WARMUP] [-i INPUT] [-t SECONDS]
//                -- COMMAND [ARGS...] [:: COMMAND [ARGS...]]...
//
// One line per command, in order:
//   wall_ms=M cpu_ms=M user_ms=M sys_ms=M maxrss_kib=K bytes=B failed=F
// Each run gets INPUT (default /dev/null) as standard input and is killed
// after SECONDS (default 60). The peak RSS is wait4()'s: Linux counts in it
// the memory of the process image that the child replaced at exec, here this
// runner's (about 1.5 MiB), so smaller peaks show as the runner's.

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 16, kMaxRuns = 1000 };

typedef struct {
  char** argv;
  double wall[kMaxRuns];
  double user[kMaxRuns];
  double sys[kMaxRuns];
  double cpu[kMaxRuns];
  long maxRssKib;
  long long bytes;
  int failed;
  int runs;
} Command;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double Ms(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, Compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The run in progress, killed when its time is up.
static volatile pid_t running;

static void OnAlarm(int signal) {
  (void)signal;
  if (running > 0) kill(running, SIGKILL);
}

// One run; records it unless `warmup`. posix_spawn() rather than fork():
// the cost of starting a process is part of what is measured, and it
// should be the cost a lean web server pays, not that of copying this one.
static void Run(Command* c, const char* input, unsigned seconds, int warmup) {
  static char sink[1 << 20];
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("measure: pipe");
    exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const double start = Now();
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fprintf(stderr, "measure: %s: %s\n", c->argv[0], strerror(error));
    exit(1);
  }
  running = pid;
  alarm(seconds);
  close(out[1]);
  long long bytes = 0;
  for (;;) {
    const ssize_t got = read(out[0], sink, sizeof sink);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes += got;
  }
  close(out[0]);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      exit(1);
    }
  }
  const double wall = Now() - start;
  alarm(0);
  running = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c->failed++;
  if (warmup) return;
  const int i = c->runs++;
  c->wall[i] = wall;
  c->user[i] = Ms(usage.ru_utime);
  c->sys[i] = Ms(usage.ru_stime);
  c->cpu[i] = c->user[i] + c->sys[i];
  if (usage.ru_maxrss > c->maxRssKib) c->maxRssKib = usage.ru_maxrss;
  c->bytes = bytes;
}

int main(int argc, char** argv) {
  int runs = 10, warmups = 1;
  unsigned seconds = 60;
  const char* input = "/dev/null";
  int opt;
  while ((opt = getopt(argc, argv, "r:w:i:t:")) != -1) {
    switch (opt) {
      case 'r':
        runs = atoi(optarg);
        break;
      case 'w':
        warmups = atoi(optarg);
        break;
      case 'i':
        input = optarg;
        break;
      case 't':
        seconds = (unsigned)atoi(optarg);
        break;
      default:
        return 2;
    }
  }
  if (runs < 1 || runs > kMaxRuns || warmups < 0 || seconds < 1 ||
      optind >= argc) {
    fprintf(stderr,
            "usage: measure [-r RUNS] [-w WARMUP] [-i INPUT] "
            "[-t SECONDS] -- COMMAND... [:: COMMAND...]...\n");
    return 2;
  }
  static Command commands[kMaxCommands];
  int count = 0;
  commands[count++].argv = &argv[optind];
  for (int i = optind; i < argc; ++i) {
    if (strcmp(argv[i], "::") != 0) continue;
    argv[i] = NULL;
    if (count == kMaxCommands || i + 1 == argc) return 2;
    commands[count++].argv = &argv[i + 1];
  }
  struct sigaction onAlarm = {0};
  onAlarm.sa_handler = OnAlarm;
  sigaction(SIGALRM, &onAlarm, NULL);
  for (int round = 0; round < warmups + runs; ++round) {
    for (int c = 0; c < count; ++c) {
      Run(&commands[c], input, seconds, round < warmups);
    }
  }
  for (int c = 0; c < count; ++c) {
    Command* k = &commands[c];
    printf(
        "wall_ms=%.3f cpu_ms=%.3f user_ms=%.3f sys_ms=%.3f "
        "maxrss_kib=%ld bytes=%lld failed=%d\n",
        Median(k->wall, k->runs), Median(k->cpu, k->runs),
        Median(k->user, k->runs), Median(k->sys, k->runs), k->maxRssKib,
        k->bytes, k->failed);
  }
  return 0;
}
