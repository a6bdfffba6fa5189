#include "platform/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/owned_fd.h"

namespace vx {
namespace {

// Room for the events of a burst of forks while the listener is busy
// elsewhere; the kernel grants it to a privileged listener only.
constexpr int kReceiveBufferBytes = 8 << 20;

// Asks the connector to send process events to the socket (LISTEN) or to
// stop (IGNORE): 0 or the errno of the send.
int SendMulticastOp(int fd, proc_cn_mcast_op op) {
  // A netlink header, then the connector's message with the operation as
  // its data.
  constexpr std::size_t kLength = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  alignas(nlmsghdr) unsigned char request[kLength] = {};
  nlmsghdr header{};
  header.nlmsg_len = kLength;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(proc_cn_mcast_op);
  std::memcpy(request, &header, sizeof header);
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request + NLMSG_HDRLEN + sizeof message, &op, sizeof op);
  const ssize_t sent = ::send(fd, request, kLength, 0);
  return sent == static_cast<ssize_t>(kLength) ? 0 : errno;
}

// The events of one datagram that concern whole processes.
void ParseDatagram(const char* data, std::size_t size, std::vector<ProcessEvent>* events) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    if (event.what == proc_event::PROC_EVENT_FORK) {
      const auto& fork = event.event_data.fork;
      // A new thread shares its thread group's id; only new processes count.
      if (fork.child_pid == fork.child_tgid) {
        events->push_back({ProcessEvent::Kind::kStarted, fork.child_tgid, fork.parent_tgid});
      }
    } else if (event.what == proc_event::PROC_EVENT_EXIT) {
      const auto& exit = event.event_data.exit;
      if (exit.process_pid == exit.process_tgid) {
        events->push_back({ProcessEvent::Kind::kEnded, exit.process_tgid, 0});
      }
    }
  }
}

class ConnectorEvents final : public ProcessEvents {
 public:
  explicit ConnectorEvents(OwnedFd socket) : socket_(std::move(socket)) {}
  ~ConnectorEvents() override { (void)SendMulticastOp(socket_.get(), PROC_CN_MCAST_IGNORE); }

  int fd() const override { return socket_.get(); }

  int Take(std::vector<ProcessEvent>* events) override {
    int result = 0;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      sockaddr_nl from{};
      socklen_t from_size = sizeof from;
      const ssize_t got = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          result = ENOBUFS;
          continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? result : errno;
      }
      // Only the kernel speaks for the connector.
      if (from.nl_pid != 0) continue;
      ParseDatagram(buffer, static_cast<std::size_t>(got), events);
    }
  }

 private:
  OwnedFd socket_;
};

}  // namespace

int ListenToProcessEvents(std::unique_ptr<ProcessEvents>* listener) {
  OwnedFd socket(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!socket) return errno;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  // Without the larger buffer the default one still works, only sooner full.
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
  if (const int error = SendMulticastOp(socket.get(), PROC_CN_MCAST_LISTEN); error != 0) {
    return error;
  }
  *listener = std::make_unique<ConnectorEvents>(std::move(socket));
  return 0;
}

}  // namespace vx
