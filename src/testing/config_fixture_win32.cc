/*
 * Runs a ChildTask on Windows by starting the config_test_child program beside the test
 * executable. The task number and four quoted strings form its command line. running is true from
 * a successful CreateProcessA until Kill or a finished Wait closes both handles, so the handles
 * are closed only once.
 */
#include <windows.h>

#include <string>

#include "testing/config_fixture.h"

namespace config_test {

namespace {

// The helper program beside this test program.
std::string ChildProgram() {
  char self[MAX_PATH + 1];
  DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  // A length equal to the buffer size means the name may be cut short, so the path is taken as
  // empty and only the bare program name is used.
  std::string path(self, length < sizeof self ? length : 0);
  size_t slash = path.find_last_of("\\/");
  return path.substr(0, slash == std::string::npos ? 0 : slash + 1) +
         "config_test_child.exe";
}

// An argument in double quotes; the arguments here hold no quote and end
// in no backslash, so nothing inside needs escaping.
std::string Quoted(const std::string& argument) { return '"' + argument + '"'; }

}  // namespace

struct ChildProcess::Process {
  PROCESS_INFORMATION info = {};
  bool running = false;
};

ChildProcess::ChildProcess(ChildTask task, const std::string& path,
                           const std::string& index, const std::string& name,
                           const std::string& readyFile)
    : process(new Process) {
  const std::string program = ChildProgram();
  std::string command = Quoted(program) + " " +
                        std::to_string(static_cast<int>(task)) + " " +
                        Quoted(path) + " " + Quoted(index) + " " +
                        Quoted(name) + " " + Quoted(readyFile);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  // CreateProcessA may modify its command-line buffer, which is why the writable data of a
  // std::string is passed.
  process->running =
      CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                     0, nullptr, nullptr, &startup, &process->info) != 0;
}

ChildProcess::~ChildProcess() {
  Kill();
  delete process;
}

bool ChildProcess::Started() const { return process->running; }

void ChildProcess::Kill() {
  if (!process->running) return;
  TerminateProcess(process->info.hProcess, 255);
  WaitForSingleObject(process->info.hProcess, INFINITE);
  CloseHandle(process->info.hProcess);
  CloseHandle(process->info.hThread);
  process->running = false;
}

int ChildProcess::Wait(int timeoutMs) {
  if (!process->running) return -1;
  if (WaitForSingleObject(process->info.hProcess,
                          static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process->info.hProcess, &code) != 0;
  CloseHandle(process->info.hProcess);
  CloseHandle(process->info.hThread);
  process->running = false;
  return known ? static_cast<int>(code) : -1;
}

}  // namespace config_test
