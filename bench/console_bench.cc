// The runner's console fed as a step feeds it: 100,000 lines of 80
// characters written into the terminal by another thread while this one
// waits for the terminal and drains it into the screen, at the default 300
// rows and at the tallest buffer the settings allow (9,999 rows). One
// iteration is the whole output, from the first byte written to the last
// one in the screen; the console is opened and closed outside the time.
// The writer ends with a cursor-position query and waits for its answer, so
// the run ends exactly when the screen has taken every byte before it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "runner/console.h"

namespace {

constexpr int kWidth = 80;
constexpr int kLines = 100000;

// kLines lines of kWidth characters each, numbered so no two are alike.
std::string Output() {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(kLines) * (kWidth + 1));
  for (int i = 1; i <= kLines; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "line %06d ", i);
    std::string line(head);
    line.resize(kWidth, static_cast<char>('a' + i % 26));
    bytes += line;
    bytes += '\n';
  }
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the output into the step's side of the terminal, then asks where
// the cursor is and reads the answer (which ends in 'R'): the screen model
// answers only after it took every byte before the query.
bool WriteOutputAndQuery(int slave, const std::string& output) {
  if (!WriteAll(slave, output) || !WriteAll(slave, "\033[6n")) return false;
  char c = 0;
  do {
    if (::read(slave, &c, 1) != 1) return false;
  } while (c != 'R');
  return true;
}

void BM_ConsoleFeed(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string output = Output();
  for (auto _ : state) {
    state.PauseTiming();
    vx::runner::Console console;
    if (console.OpenConsole("bench", kWidth, rows) != 1) {
      state.SkipWithError("the console could not be opened");
      return;
    }
    const int slave = console.OpenSlave();
    // The answer to the query must reach the writer as it comes, not as an
    // echoed line.
    termios mode{};
    ::tcgetattr(slave, &mode);
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ::tcsetattr(slave, TCSANOW, &mode);
    std::atomic<bool> done{false};
    bool written = false;
    state.ResumeTiming();

    std::thread writer([&] {
      written = WriteOutputAndQuery(slave, output);
      done = true;
    });
    while (!done) {
      pollfd ready{console.MasterFd(), POLLIN, 0};
      ::poll(&ready, 1, 10);
      console.Drain();
    }
    writer.join();

    state.PauseTiming();
    ::close(slave);
    console.CloseConsole();
    if (!written) {
      state.SkipWithError("the output could not be written");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConsoleFeed)
    ->Arg(300)
    ->Arg(9999)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
