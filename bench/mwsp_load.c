// The application server's own ceiling: CONNECTIONS threads, each holding
// the protocol's least conversation (bench/mwsp_floor.h) with the server at
// 127.0.0.1:PORT over and over for SECONDS, answers dropped. Prints
// "requests=N failed=N seconds=S rps=R".
//
// usage: mwsp-load PORT CONNECTIONS SECONDS

#define _GNU_SOURCE  // memmem in mwsp_floor.h

#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "mwsp_floor.h"

static long port;
static double deadline;

struct Counts {
  long requests;
  long failed;
};

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Drop(void* context, const char* bytes, size_t n) {
  (void)context;
  (void)bytes;
  (void)n;
  return 1;
}

static void* Run(void* argument) {
  struct Counts* counts = argument;
  struct FloorBuffer buffer = {NULL, 0, 0};
  while (Now() < deadline) {
    if (FloorConverse(port, 0, -1, Drop, NULL, &buffer) == NULL) {
      ++counts->requests;
    } else {
      ++counts->failed;
    }
  }
  free(buffer.bytes);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: mwsp-load PORT CONNECTIONS SECONDS\n");
    return 2;
  }
  port = strtol(argv[1], NULL, 10);
  const int connections = atoi(argv[2]);
  const double seconds = strtod(argv[3], NULL);
  if (port <= 0 || port > 65535 || connections <= 0 || connections > 1024 ||
      seconds <= 0) {
    return 2;
  }
  pthread_t threads[1024];
  struct Counts counts[1024] = {{0, 0}};
  const double start = Now();
  deadline = start + seconds;
  for (int i = 0; i < connections; ++i) {
    if (pthread_create(&threads[i], NULL, Run, &counts[i]) != 0) return 1;
  }
  long requests = 0;
  long failed = 0;
  for (int i = 0; i < connections; ++i) {
    pthread_join(threads[i], NULL);
    requests += counts[i].requests;
    failed += counts[i].failed;
  }
  const double took = Now() - start;
  printf("requests=%ld failed=%ld seconds=%.2f rps=%.1f\n", requests, failed,
         took, (double)requests / took);
  return 0;
}
