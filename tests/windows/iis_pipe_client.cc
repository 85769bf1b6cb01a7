// Plays IIS for mwfcgi.exe: makes a named pipe, starts the program with the
// pipe as its standard input and its output and error handles cleared, and
// with a shutdown event named in _FCGI_SHUTDOWN_EVENT_, as IIS does; then
// sends each request as IIS would, on a connection of its own, and at the
// end signals the event and waits for the program to end.
//
// Usage: iis_pipe_client PROGRAM_AND_ARGUMENTS REQUEST...
// PROGRAM_AND_ARGUMENTS is the command line of the program. Each REQUEST is
// a path prefix: REQUEST.params holds the parameters, one NAME=VALUE a line,
// REQUEST.body the body, if any. The stdout stream of the answer goes to
// REQUEST.out, the end record's application and protocol statuses to
// REQUEST.status ("APP PROTOCOL"). Prints the program's exit code as
// "exit N"; the exit status is 0 when every request got its end record and
// the program ended within 20 s of the event.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr uint8_t kStderr = 7;
constexpr DWORD kEndWaitMs = 20000;
constexpr DWORD kConnectWaitMs = 30000;

std::string ReadWhole(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void AppendRecord(std::string* out, uint8_t type, const std::string& body) {
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(body.size() - at, 65535);
    const char header[8] = {1,
                            static_cast<char>(type),
                            0,
                            1,
                            static_cast<char>(n >> 8),
                            static_cast<char>(n & 0xff),
                            0,
                            0};
    out->append(header, 8);
    out->append(body, at, n);
    at += n;
  } while (at < body.size());
}

void AppendLength(std::string* out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back(static_cast<char>(0x80 | (n >> 24)));
    out->push_back(static_cast<char>(n >> 16));
    out->push_back(static_cast<char>(n >> 8));
    out->push_back(static_cast<char>(n));
  }
}

// The records of one request: begin (responder, connection not kept), the
// parameters and the body, each stream ended by an empty record.
std::string RequestRecords(const std::string& params, const std::string& body) {
  std::string out;
  AppendRecord(&out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
  std::string pairs;
  size_t start = 0;
  while (start < params.size()) {
    size_t end = params.find('\n', start);
    if (end == std::string::npos) end = params.size();
    const std::string line = params.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    AppendLength(&pairs, equals);
    AppendLength(&pairs, line.size() - equals - 1);
    pairs += line;
    pairs.erase(pairs.size() - line.size() + equals, 1);
  }
  if (!pairs.empty()) AppendRecord(&out, kParams, pairs);
  AppendRecord(&out, kParams, "");
  if (!body.empty()) AppendRecord(&out, kStdin, body);
  AppendRecord(&out, kStdin, "");
  return out;
}

bool ReadFull(HANDLE pipe, char* buf, DWORD n) {
  while (n > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, buf, n, &got, nullptr) || got == 0) return false;
    buf += got;
    n -= got;
  }
  return true;
}

HANDLE Connect(const std::string& name) {
  const ULONGLONG deadline = GetTickCount64() + kConnectWaitMs;
  while (GetTickCount64() < deadline) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    // Busy: the program has not yet let the last connection go.
    if (!WaitNamedPipeA(name.c_str(), 1000)) Sleep(20);
  }
  return INVALID_HANDLE_VALUE;
}

// One request on a connection of its own; false when it got no end record.
bool Exchange(const std::string& pipeName, const std::string& prefix) {
  bool found = false;
  const std::string params = ReadWhole(prefix + ".params", &found);
  if (!found) {
    std::fprintf(stderr, "no %s.params\n", prefix.c_str());
    return false;
  }
  const std::string body = ReadWhole(prefix + ".body", &found);
  HANDLE pipe = Connect(pipeName);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "%s: cannot connect to the pipe\n", prefix.c_str());
    return false;
  }
  const std::string records = RequestRecords(params, body);
  DWORD written = 0;
  bool ok = WriteFile(pipe, records.data(), static_cast<DWORD>(records.size()),
                      &written, nullptr) &&
            written == records.size();
  std::string out;
  uint32_t appStatus = 0;
  int protocolStatus = -1;
  while (ok) {
    unsigned char header[8];
    if (!ReadFull(pipe, reinterpret_cast<char*>(header), 8)) {
      ok = false;
      break;
    }
    const DWORD length = (header[4] << 8) | header[5];
    std::string content(length + header[6], '\0');
    if (!content.empty() &&
        !ReadFull(pipe, content.data(), static_cast<DWORD>(content.size()))) {
      ok = false;
      break;
    }
    content.resize(length);
    if (header[1] == kStdout) {
      out += content;
    } else if (header[1] == kStderr) {
      std::fwrite(content.data(), 1, content.size(), stderr);
    } else if (header[1] == kEndRequest && content.size() == 8) {
      const auto* b = reinterpret_cast<const unsigned char*>(content.data());
      appStatus = (uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      protocolStatus = b[4];
      break;
    }
  }
  CloseHandle(pipe);
  std::ofstream(prefix + ".out", std::ios::binary) << out;
  std::ofstream(prefix + ".status", std::ios::binary)
      << appStatus << ' ' << protocolStatus << '\n';
  if (!ok) std::fprintf(stderr, "%s: no end record\n", prefix.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: iis_pipe_client PROGRAM_AND_ARGUMENTS "
                 "REQUEST...\n");
    return 2;
  }
  const std::string pipeName =
      "\\\\.\\pipe\\mwfcgi-test-" + std::to_string(GetCurrentProcessId());
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE listener =
      CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                       4096, 0, &inherit);
  HANDLE shutdown = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  if (listener == INVALID_HANDLE_VALUE || shutdown == nullptr) {
    std::fprintf(stderr, "cannot make the pipe or the event\n");
    return 1;
  }
  SetEnvironmentVariableA(
      "_FCGI_SHUTDOWN_EVENT_",
      std::to_string(reinterpret_cast<uintptr_t>(shutdown)).c_str());
  // The program dies with this one, whichever way this one ends.
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
  }

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = listener;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process = {};
  std::string commandLine = argv[1];
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start %s (error %lu)\n", argv[1],
                 GetLastError());
    return 1;
  }
  if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  // The program's copy is the only one left, as with IIS.
  CloseHandle(listener);

  bool ok = true;
  for (int i = 2; i < argc && ok; ++i) ok = Exchange(pipeName, argv[i]);

  SetEvent(shutdown);
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process.hProcess, kEndWaitMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the program did not end after the shutdown event\n");
    TerminateProcess(process.hProcess, 1);
    ok = false;
  } else {
    GetExitCodeProcess(process.hProcess, &code);
  }
  std::printf("exit %lu\n", code);
  return ok ? 0 : 1;
}
