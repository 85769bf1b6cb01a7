/*
 * Supplies the Linux side of the status board: the shared anonymous mapping that holds the block,
 * the wall clock, and a reading of a listening socket's queue. ReadListenQueue chooses by the
 * socket's address family: TCP listeners are read through TCP_INFO, unix listeners through a
 * sock_diag netlink query for the socket's inode, and other families give false.
 */
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "status_board.h"

namespace mwfcgi {
namespace {

// A listening TCP socket's TCP_INFO holds its accept queue where a
// connection's holds its unacknowledged and selectively acknowledged
// segments.
bool ReadTcpQueue(int fd, int64_t* queued, int64_t* limit) {
  // Zeroed, since getsockopt may fill fewer bytes than asked.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_state != TCP_LISTEN) {
    return false;
  }
  *queued = info.tcpi_unacked;
  *limit = info.tcpi_sacked;
  return true;
}

// A listening unix socket's queue comes from the kernel's socket
// diagnostics, asked for that one socket by its inode: the receive queue
// is the connections waiting, the send queue's place holds the backlog
// (what ss -lx shows).
bool ReadUnixQueue(int fd, int64_t* queued, int64_t* limit) {
  struct stat st;
  // The inode is how the diagnostics request names this socket.
  if (fstat(fd, &st) != 0) return false;
  const int diag =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  // Every state is asked for; the inode alone narrows the answer.
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
  // Asks only for the queue lengths attribute.
  ask.request.udiag_show = UDIAG_SHOW_RQLEN;
  ask.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  alignas(nlmsghdr) char answer[4096];
  // The kernel answers before sendto returns: nothing is waited for.
  if (sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof ask)) {
    // MSG_DONTWAIT gives an error instead of blocking when no answer is queued; a got of 0 or less
    // skips the parse.
    const ssize_t got = recv(diag, answer, sizeof answer, MSG_DONTWAIT);
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer);
         got > 0 && NLMSG_OK(message, left) && !found;
         message = NLMSG_NEXT(message, left)) {
      // An error or done message, or one too short for a unix_diag_msg, ends the parse.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        break;
      }
      auto* about = static_cast<unix_diag_msg*>(NLMSG_DATA(message));
      // An answer about another socket is skipped.
      if (about->udiag_ino != ask.request.udiag_ino) continue;
      int attributesLeft = static_cast<int>(
          message->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      // The attributes follow the fixed message; the walk looks for UNIX_DIAG_RQLEN.
      for (auto* attribute = reinterpret_cast<rtattr*>(about + 1);
           RTA_OK(attribute, attributesLeft);
           attribute = RTA_NEXT(attribute, attributesLeft)) {
        if (attribute->rta_type != UNIX_DIAG_RQLEN ||
            RTA_PAYLOAD(attribute) < sizeof(unix_diag_rqlen)) {
          continue;
        }
        unix_diag_rqlen lengths;
        // Copied out rather than read in place, so no alignment of the payload is assumed.
        std::memcpy(&lengths, RTA_DATA(attribute), sizeof lengths);
        *queued = lengths.udiag_rqueue;
        *limit = lengths.udiag_wqueue;
        found = true;
      }
    }
  }
  // Closed on every path once the netlink socket was opened.
  close(diag);
  return found;
}

}  // namespace

void* MapStatusBlock(std::string* error) {
  // A shared anonymous mapping gives zeroed pages that children forked later share, the memory
  // StatusBoard::Initialize requires.
  void* block = mmap(nullptr, sizeof(StatusBlock), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return block;
}

int64_t WallClockMs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  // E.g. 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool ReadListenQueue(int fd, int64_t* queued, int64_t* limit) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return false;
  }
  // The family comes from getsockname; it alone picks the reader.
  switch (address.ss_family) {
    case AF_INET:
    case AF_INET6:
      return ReadTcpQueue(fd, queued, limit);
    case AF_UNIX:
      return ReadUnixQueue(fd, queued, limit);
    default:
      return false;
  }
}

}  // namespace mwfcgi
