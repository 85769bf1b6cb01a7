/*
 * Gives libfcgi its listener on standard input and takes IIS's shutdown event away from it. A
 * watcher thread waits on that event and shares stopAsked and serving, under stateLock, with the
 * request loop. That loop brackets each request with BeginRequest and EndRequest and checks
 * StopRequested between requests. WatchShutdownEvent has to run before FCGX_Init, which main
 * ensures by calling it before RunWorker.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "process.h"

namespace mwfcgi::win {
namespace {

constexpr char kShutdownEventVariable[] = "_FCGI_SHUTDOWN_EVENT_";

SRWLOCK stateLock = SRWLOCK_INIT;
// serving is true only between a BeginRequest that returned true and the next EndRequest.
bool serving = false;
bool stopAsked = false;

DWORD WINAPI WatchEvent(void* event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) !=
      WAIT_OBJECT_0) {
    return 0;
  }
  // The lock makes checking serving and exiting one step with respect to BeginRequest: a request
  // is either marked before and finished, or refused after.
  AcquireSRWLockExclusive(&stateLock);
  stopAsked = true;
  // Between requests there is nothing to finish: the accept that waits on
  // the pipe is not worth waking.
  if (!serving) ExitProcess(0);
  ReleaseSRWLockExclusive(&stateLock);
  return 0;
}

std::string ErrorText(const char* what, unsigned long code) {
  return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

}  // namespace

bool ListenOnStandardInput(const std::string& host, uint16_t port,
                           std::string* error) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *error = "WSAStartup failed";
    return false;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 1 only for a dotted IPv4 address, so a host name such as "localhost" is
  // refused.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "--listen wants an IPv4 address: \"" + host + "\"";
    return false;
  }
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    *error = ErrorText("socket", WSAGetLastError());
    return false;
  }
  // Another program may not take over the address while this one has it.
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    *error =
        ErrorText(("listening on " + host + ":" + std::to_string(port)).c_str(),
                  WSAGetLastError());
    closesocket(listener);
    return false;
  }
  if (!SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(listener)) ||
      !SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE) ||
      !SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE)) {
    *error = ErrorText("SetStdHandle", GetLastError());
    closesocket(listener);
    return false;
  }
  return true;
}

bool AdoptInheritedListener() {
  const auto none = [](HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (none(input) || !none(GetStdHandle(STD_OUTPUT_HANDLE)) ||
      !none(GetStdHandle(STD_ERROR_HANDLE)) ||
      GetFileType(input) != FILE_TYPE_PIPE) {
    return false;
  }
  // A handle that a parent cleared may arrive as either value (Wine makes
  // INVALID_HANDLE_VALUE null); libfcgi looks for INVALID_HANDLE_VALUE.
  return SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE) &&
         SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
}

bool WatchShutdownEvent(std::string* error) {
  const char* found = std::getenv(kShutdownEventVariable);
  if (found == nullptr) return true;
  // The value is copied first because clearing the variable may free the text getenv returned.
  const std::string text = found;
  const char* value = text.c_str();
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value, &end, 10);
  // libfcgi reads the variable in FCGX_Init: without it, it starts no
  // thread of its own.
  _putenv_s(kShutdownEventVariable, "");
  // _putenv_s with an empty value removes the C runtime's copy, and SetEnvironmentVariableA with
  // null removes the process block's copy. Both are removed even when the value is then refused.
  SetEnvironmentVariableA(kShutdownEventVariable, nullptr);
  // "412" becomes handle 412, while "412x", "" and "0" are refused.
  if (end == value || *end != '\0' || number == 0) {
    *error = std::string(kShutdownEventVariable) + " holds no handle: \"" +
             value + "\"";
    return false;
  }
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
  HANDLE thread = CreateThread(nullptr, 0, WatchEvent, event, 0, nullptr);
  if (thread == nullptr) {
    *error = ErrorText("CreateThread", GetLastError());
    return false;
  }
  CloseHandle(thread);
  return true;
}

bool BeginRequest() {
  AcquireSRWLockExclusive(&stateLock);
  const bool go = !stopAsked;
  // When a stop was already asked, serving stays false, so the loop leaves without a request
  // marked.
  serving = go;
  ReleaseSRWLockExclusive(&stateLock);
  return go;
}

void EndRequest() {
  AcquireSRWLockExclusive(&stateLock);
  // A stop signalled during the request left the process running. The loop sees it through
  // StopRequested before the next accept.
  serving = false;
  ReleaseSRWLockExclusive(&stateLock);
}

bool StopRequested() {
  AcquireSRWLockExclusive(&stateLock);
  const bool stop = stopAsked;
  ReleaseSRWLockExclusive(&stateLock);
  return stop;
}

}  // namespace mwfcgi::win
