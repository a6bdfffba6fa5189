#include "platform/process_event_filter.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vx {
namespace {

constexpr std::uint32_t kAccept = 0xffffffff;
constexpr std::uint32_t kDrop = 0;
// A conditional jump reaches at most 255 instructions ahead.
constexpr std::size_t kMostPerBlock = 250;

// Where a field of the event lies in the netlink datagram.
constexpr std::uint32_t EventAt(std::size_t offset_in_event) {
  return static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof(cn_msg) + offset_in_event);
}

class Program {
 public:
  Program(pid_t threshold, pid_t pid_max) : threshold_(threshold), pid_max_(pid_max) {}

  std::vector<sock_filter>& code() { return code_; }

  void Add(std::uint16_t op, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    code_.push_back(sock_filter{op, jt, jf, k});
  }

  // A = the 32-bit field at the offset, in the machine's byte order (a word
  // load would read it in network order).
  void Load(std::uint32_t at) {
    const bool little = std::endian::native == std::endian::little;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t byte = little ? at + 3 - i : at + i;  // most significant first
      if (i > 0) {
        Add(BPF_ALU | BPF_LSH | BPF_K, 8);
        Add(BPF_MISC | BPF_TAX, 0);
      }
      Add(BPF_LD | BPF_B | BPF_ABS, byte);
      if (i > 0) Add(BPF_ALU | BPF_OR | BPF_X, 0);
    }
  }

  // Accepts when A is one of the processes; A is kept.
  void AcceptIfIn(const std::set<pid_t>& processes) {
    auto next = processes.begin();
    while (next != processes.end()) {
      std::size_t count = 0;
      for (auto it = next; it != processes.end() && count < kMostPerBlock; ++it) ++count;
      for (std::size_t i = 0; i < count; ++i, ++next) {
        // The block's accept follows its last test and a jump over it.
        Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(*next),
            static_cast<std::uint8_t>(count - i), 0);
      }
      Add(BPF_JMP | BPF_JA, 1);
      Add(BPF_RET | BPF_K, kAccept);
    }
  }

  // A = how far past the threshold the pid in A was handed out, 0 for the
  // threshold itself, in turn round the pid space.
  void DistancePastThreshold() {
    Add(BPF_ALU | BPF_ADD | BPF_K, static_cast<std::uint32_t>(pid_max_ - threshold_));
    Add(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(pid_max_));
  }

  // Accepts when the pid in A was handed out after the threshold, within
  // the given reach; A is lost.
  void AcceptIfAfterThreshold(std::uint32_t reach) {
    DistancePastThreshold();
    Add(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0);
    Add(BPF_JMP | BPF_JGT | BPF_K, reach, 1, 0);
    Add(BPF_RET | BPF_K, kAccept);
  }

  // Accepts when the pid in A is not within the reach after the threshold;
  // A is lost.
  void AcceptIfBeyond(std::uint32_t reach) {
    DistancePastThreshold();
    Add(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
    Add(BPF_JMP | BPF_JGT | BPF_K, reach, 0, 1);
    Add(BPF_RET | BPF_K, kAccept);
  }

 private:
  const pid_t threshold_;
  const pid_t pid_max_;
  std::vector<sock_filter> code_;
};

}  // namespace

std::vector<sock_filter> BuildProcessEventFilter(const std::set<pid_t>& processes, pid_t threshold,
                                                 pid_t latest, pid_t pid_max) {
  if (processes.size() > kMostFilteredProcesses || pid_max <= 0 || threshold < 0 ||
      threshold >= pid_max || latest < 0 || latest >= pid_max) {
    return {};
  }
  // A process started after the threshold is followed within three
  // quarters of the pid space. A fork a sixteenth of the pid space past the
  // latest pid wakes the listener, which renews the threshold long before
  // the pids come round; should the latest pid be far past the threshold
  // already, every fork past half the pid space wakes it.
  const auto followed_reach = static_cast<std::uint32_t>(pid_max / 4 * 3);
  const auto latest_distance = static_cast<std::uint32_t>((latest + pid_max - threshold) % pid_max);
  const auto renew_reach = std::min(latest_distance + static_cast<std::uint32_t>(pid_max / 16),
                                    static_cast<std::uint32_t>(pid_max / 2));
  Program program(threshold, pid_max);
  program.Load(EventAt(offsetof(proc_event, what)));
  program.Add(BPF_JMP | BPF_JEQ | BPF_K, proc_event::PROC_EVENT_FORK, 0, 1);
  const std::size_t to_forks = program.code().size();
  program.Add(BPF_JMP | BPF_JA, 0);  // set below
  program.Add(BPF_JMP | BPF_JEQ | BPF_K, proc_event::PROC_EVENT_EXIT, 1, 0);
  program.Add(BPF_RET | BPF_K, kDrop);

  // An end: of a process in the set, or of a child of a followed process
  // (a child whose parent ended has the runner, a subreaper, as its parent).
  program.Load(EventAt(offsetof(proc_event, event_data.exit.process_tgid)));
  program.AcceptIfIn(processes);
  program.Load(EventAt(offsetof(proc_event, event_data.exit.parent_tgid)));
  program.AcceptIfIn(processes);
  program.AcceptIfAfterThreshold(followed_reach);
  program.Add(BPF_RET | BPF_K, kDrop);

  // A fork: by a followed process, or one that calls for a new threshold.
  program.code()[to_forks].k = static_cast<std::uint32_t>(program.code().size() - to_forks - 1);
  program.Load(EventAt(offsetof(proc_event, event_data.fork.parent_tgid)));
  program.AcceptIfIn(processes);
  program.AcceptIfAfterThreshold(followed_reach);
  program.Load(EventAt(offsetof(proc_event, event_data.fork.child_tgid)));
  program.AcceptIfBeyond(renew_reach);
  program.Add(BPF_RET | BPF_K, kDrop);
  return std::move(program.code());
}

}  // namespace vx
