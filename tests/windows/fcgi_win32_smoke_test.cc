#include <windows.h>

#include <string>

#include "fcgiapp.h"
#include "gtest/gtest.h"

namespace {

// The library initialises, listens on a named pipe of its own (on Windows a
// name without a port is a pipe under \\.\pipe\FastCGI\) and a client can
// open that pipe. The pipe name is the process's own, so that two runs at
// once do not meet.
TEST(FcgiWin32, InitialisesAndListensOnANamedPipe) {
  ASSERT_EQ(FCGX_Init(), 0);

  const std::string name =
      "mwfcgi-smoke-" + std::to_string(GetCurrentProcessId());
  const int listenFd = FCGX_OpenSocket(name.c_str(), 5);
  ASSERT_GE(listenFd, 0) << "FCGX_OpenSocket: " << listenFd;

  FCGX_Request request;
  EXPECT_EQ(FCGX_InitRequest(&request, listenFd, 0), 0);
  EXPECT_EQ(request.listen_sock, listenFd);

  const std::string path = "\\\\.\\pipe\\FastCGI\\" + name;
  HANDLE client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE)
      << path << ": error " << GetLastError();
  CloseHandle(client);

  // A name that is not a pipe name at all is refused, not crashed on.
  const std::string bad(300, 'x');
  EXPECT_LT(FCGX_OpenSocket(bad.c_str(), 5), 0);
  FCGX_Free(&request, 1);
}

}  // namespace
