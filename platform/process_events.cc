#include "platform/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/owned_fd.h"
#include "platform/process_event_filter.h"
#include "platform/process_event_threshold.h"

namespace vx {
namespace {

// Room for the events of a burst of forks while the listener is busy
// elsewhere; the kernel grants it to a privileged listener only.
constexpr int kReceiveBufferBytes = 8 << 20;

// A number read from a file of /proc/sys, or -1.
long ReadKernelNumber(const char* path) {
  std::ifstream file(path);
  long value = -1;
  if (!(file >> value)) return -1;
  return value;
}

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

// The pid last handed out, sampled now (-1 when unread), and the time of
// the sample, taken after the pid was read.
std::pair<long, ProcessEventThreshold::Time> SampleLastPid() {
  const long last_pid = ReadKernelNumber("/proc/sys/kernel/ns_last_pid");
  return {last_pid, std::chrono::steady_clock::now().time_since_epoch()};
}

// The events of one datagram that concern whole processes; every event's
// time goes to the threshold.
void ParseDatagram(const char* data, std::size_t size, std::vector<ProcessEvent>* events,
                   ProcessEventThreshold* threshold) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    threshold->EventRead(std::chrono::nanoseconds(event.timestamp_ns));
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
  // The pid last handed out when the listening began is the first
  // threshold: every process to be followed is started after it.
  explicit ConnectorEvents(OwnedFd socket)
      : socket_(std::move(socket)),
        pid_max_(ReadKernelNumber("/proc/sys/kernel/pid_max")),
        threshold_(std::make_from_tuple<ProcessEventThreshold>(SampleLastPid())) {}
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
      ParseDatagram(buffer, static_cast<std::size_t>(got), events, &threshold_);
    }
  }

  int Follow(const std::set<pid_t>& processes) override {
    const auto [latest, now] = SampleLastPid();
    threshold_.Renew(latest, now);
    // The filter in place still serves while the pids handed out since are
    // well short of its wake-up for a new threshold.
    if (filtered_ && processes == filtered_->processes &&
        threshold_.pid() == filtered_->threshold && latest >= 0 && pid_max_ > 0 &&
        (latest + pid_max_ - filtered_->latest) % pid_max_ < pid_max_ / 32) {
      return 0;
    }
    filtered_.reset();
    const std::vector<sock_filter> code =
        threshold_.pid() < 0 || latest < 0 || pid_max_ <= 0
            ? std::vector<sock_filter>{}
            : BuildProcessEventFilter(processes, static_cast<pid_t>(threshold_.pid()),
                                      static_cast<pid_t>(latest), static_cast<pid_t>(pid_max_));
    // Without a filter every event is let through, which is always right.
    if (code.empty()) return LetAllThrough();
    const sock_fprog program{static_cast<unsigned short>(code.size()),
                             const_cast<sock_filter*>(code.data())};
    // A new filter replaces the old one at once: no event goes unfiltered.
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
      const int error = errno;
      (void)LetAllThrough();
      return error;
    }
    filtered_ = Filtered{processes, threshold_.pid(), latest};
    return 0;
  }

 private:
  int LetAllThrough() {
    const int unused = 0;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 &&
        errno != ENOENT) {
      return errno;
    }
    return 0;
  }

  // What the filter in place was made for.
  struct Filtered {
    std::set<pid_t> processes;
    long threshold;
    long latest;
  };

  OwnedFd socket_;
  std::optional<Filtered> filtered_;  // none while every event is let through
  const long pid_max_;                // -1 when it could not be read: no filter
  ProcessEventThreshold threshold_;   // the filter's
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
