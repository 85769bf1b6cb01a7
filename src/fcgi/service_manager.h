#pragma once

#include <string>

// What mwfcgi tells systemd, and the socket systemd hands over, both
// through the documented protocols (a datagram to $NOTIFY_SOCKET, and
// $LISTEN_PID/$LISTEN_FDS with the descriptors from 3 on): a few lines
// that need no library.
namespace mwfcgi {

// The notification channel of a service started with Type=notify. Open()
// takes $NOTIFY_SOCKET ("/path" or "@abstract") and removes it from the
// environment, so that the workers and what they start do not see it.
// Without it every Send() does nothing.
class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // False with the reason when $NOTIFY_SOCKET is set but unusable.
  bool Open(std::string* error);
  bool enabled() const { return fd_ >= 0; }
  // $NOTIFY_SOCKET as it was; empty without it.
  const std::string& name() const { return name_; }
  // One datagram of newline-separated KEY=VALUE lines. Never waits: a
  // service manager that does not read loses the message, not the master.
  void Send(const std::string& lines) const;

 private:
  int fd_ = -1;
  std::string address_;  // the sockaddr_un bytes to send to
  std::string name_;
};

// The clock systemd wants with RELOADING=1 (MONOTONIC_USEC=...).
std::string MonotonicUsecLine();

// The listening socket of socket activation. kNotActivated when
// $LISTEN_PID is not set or names another process (the variables were
// meant for a parent); otherwise exactly one descriptor must be passed
// (descriptor 3) and it must be a listening stream socket, or -1 with the
// reason in *error. The variables are removed from the environment either
// way, so that the workers do not take them for their own; with wanted
// false (mwfcgi makes its own socket) that is all.
inline constexpr int kNotActivated = -2;
int TakeActivatedListener(bool wanted, std::string* error);

}  // namespace mwfcgi
