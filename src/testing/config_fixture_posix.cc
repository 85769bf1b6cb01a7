/*
 * Runs a ChildTask in a forked copy of the test process and tracks the child by its pid. The pid
 * is set to -1 once the child has been reaped, so Kill and Wait do nothing after that. Wait polls
 * every 5 ms until the deadline.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/config_fixture.h"

namespace config_test {

struct ChildProcess::Process {
  pid_t pid = -1;
};

ChildProcess::ChildProcess(ChildTask task, const std::string& path,
                           const std::string& index, const std::string& name,
                           const std::string& readyFile)
    : process(new Process) {
  pid_t pid = fork();
  // The child leaves with _exit, so it runs none of the parent's exit handlers or test teardown.
  if (pid == 0) _exit(RunChildTask(task, path, index, name, readyFile));
  process->pid = pid;
}

ChildProcess::~ChildProcess() {
  Kill();
  delete process;
}

bool ChildProcess::Started() const { return process->pid > 0; }

void ChildProcess::Kill() {
  if (process->pid <= 0) return;
  kill(process->pid, SIGKILL);
  waitpid(process->pid, nullptr, 0);
  process->pid = -1;
}

int ChildProcess::Wait(int timeoutMs) {
  if (process->pid <= 0) return -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(process->pid, &status, WNOHANG) == process->pid) {
      process->pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace config_test
