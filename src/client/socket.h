#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/mw_text.h"

struct sockaddr;
struct sockaddr_in;

// One IPv4 TCP connection in non-blocking mode. A transfer that would block
// waits for readiness, at most timeoutMs, and is then retried a bounded
// number of times. Failures are results (false or -1) with the cause
// in lastError(): the system's error number, or one of the values below. One
// Socket serves several connection attempts one after another; the time-out
// survives close() and the next open().
class Socket {
 public:
  // Error numbers the class sets itself.
  static constexpr int kAlreadyOpen = 10037;   // open() on an open socket
  static constexpr int kNotOpen = 10038;       // no handle or no address
  static constexpr int kTimedOut = 10060;      // readiness wait ran out
  static constexpr int kInvalidArgument = 22;  // connect() arguments
  static constexpr uint32_t kDefaultTimeoutMs = 300000;
  static constexpr int kInvalidHandle = -1;

  Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes the socket.
  virtual ~Socket();
  // Creates a stream socket of family (2 for IPv4), bound to the
  // dotted local address and decimal local port when given (any address,
  // port 0 otherwise), non-blocking. Fails with kAlreadyOpen, leaving the
  // connection alone, when already open; any other failure leaves the
  // socket closed with the system's error in lastError().
  [[nodiscard]] virtual bool open(int family, const char* localAddressText,
                                  const char* localPortText);

  // Sets the readiness time-out of transfers (0 means kDefaultTimeoutMs);
  // returns the previous one.
  uint32_t setTimeout(uint32_t ms);
  // A function that a transfer calls, with context, just before it waits
  // for the peer; a transfer that goes through at once does not call it.
  // Whoever holds output of its own back (the gateway's answer to the web
  // server) hands it on there, before the process may sit idle. Null for
  // none. Like the time-out, it survives close() and the next open().
  using WaitHook = void (*)(void* context);
  void setWaitHook(WaitHook hook, void* context);
  // Connects to a dotted IPv4 address and port (low 16 bits), waiting at
  // most timeoutMs (0 means 3000) for the socket to become writable. Fails
  // with kInvalidArgument, making no system call, for a missing or
  // non-numeric address or port 0. A refused connection may fail here or
  // only in isConnected().
  [[nodiscard]] bool connect(const char* addressText, uint32_t port,
                             uint32_t timeoutMs);
  [[nodiscard]] bool connectAddress(const sockaddr* address, uint32_t length,
                                    uint32_t timeoutMs);
  // True when the socket has a peer.
  bool isConnected() const;
  // The error that ended the last connection attempt on the socket (the
  // system's pending socket error, which reading clears): 0 when there is
  // none, the system's error number when it cannot be read.
  int connectionError() const;
  // Waits at most ms for the socket to become ready for the chosen
  // directions (except: urgent data). False with kNotOpen without a socket,
  // kTimedOut when nothing became ready, else the system's error.
  [[nodiscard]] bool waitReady(uint32_t ms, bool forRead, bool forWrite,
                               bool forExcept);
  // One send of at most length bytes, after a write wait when the socket
  // would block: the count sent or -1. A closed peer gives -1, never a
  // signal.
  int send(const void* bytes, uint32_t length, int flags);
  // Sends until all is sent or a send gives 0 or less: the count sent, or -1
  // when the last send failed. 0 for length 0, with no system call.
  // Lengths above INT32_MAX fail with kInvalidArgument.
  int sendAll(const void* bytes, uint32_t length);
  // One send of at most count bytes of the open file fileHandle from
  // offset, straight from the file to the connection (the bytes do not
  // pass through this process's memory), after a write wait when the
  // socket would block: the count sent, 0 when the file ends before offset,
  // or -1. Where the system cannot send from that file, -1 with
  // lastError() kCannotSendFile.
  static constexpr int kCannotSendFile = 10045;
  int sendFile(int fileHandle, uint64_t offset, uint32_t count);
  // One receive of at most size bytes, after a read wait when nothing is
  // there yet: the count received, 0 when the peer has closed, or -1.
  int receive(void* buffer, uint32_t size, int flags);
  // Switches non-blocking mode; the system call's result (negative on
  // failure, with lastError() set).
  int setNonBlocking(bool on);
  // Shuts the connection down both ways and closes it, then release(). True
  // unless a system call failed (true when there was no socket).
  bool close();
  // Forgets the handle (without closing it) and the local address; clears
  // lastError(). The time-out is kept.
  void release();

  int lastError() const { return lastError_; }
  int handle() const { return handle_; }

 private:
  bool hasSocket() const;
  // send() or recv() once; -1 with lastError() set on failure.
  int transferOnce(bool forWrite, void* bytes, size_t count, int flags);
  // send() and receive(): try, and on would-block wait and retry.
  int transfer(bool forWrite, void* bytes, uint32_t size, int flags);
  // The same for any one transfer: once() makes one attempt and returns
  // its count or -1 with lastError() set.
  template <typename Once>
  int transferWithRetries(bool forWrite, Once once);

  int handle_;
  std::unique_ptr<sockaddr_in> localAddress_;  // absent after release()
  int lastError_;
  uint32_t timeoutMs_;
  WaitHook waitHook_ = nullptr;
  void* waitHookContext_ = nullptr;
};

// The process's socket library, started once before the first socket is
// opened and stopped after the last is closed (the gateway's start-up and
// shutdown do both; a Socket does neither). Start gives false when the
// library cannot be had.
[[nodiscard]] bool StartSocketLibrary();
void StopSocketLibrary();

// A port text (a server entry's, a local port) as a C atoi reads it (leading
// blanks, a sign, the digits up to the first other character), low 16 bits; 0
// for null, empty or non-numeric text. Never overflows.
uint16_t portFromText(const char* portText);

// A short text for an error number of lastError() or connectionError():
// the class's own numbers by what they mean here, others as the system
// names them.
const char* socketErrorText(int error);

// Resolves host to IPv4 dotted text in *out: dotted text is returned as it
// is, with no lookup; a name gives its first address, or with all every
// address joined by ":". Returns out's text, or null (out empty) for a
// missing or empty name or a failed lookup.
const char* resolveHost(const char* host, MwText* out, bool all);
