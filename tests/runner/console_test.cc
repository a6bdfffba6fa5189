#include "runner/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "platform/utf8_length.h"
#include "platform/vterm_library.h"
#include "support/refusing_library_loader.h"

namespace vx::runner {
namespace {

// Runs /bin/sh -c script with the console's terminal as its standard input,
// output and error, reading the terminal while it runs as the runner does,
// and drains the tail once it ended. A step that hangs is killed after a
// generous limit so that a fault fails the test instead of stalling it.
int RunStep(Console& console, const std::string& script) {
  const int slave = console.OpenSlave();
  if (slave < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  int wstatus = 0;
  for (int waited_ms = 0; ::waitpid(pid, &wstatus, WNOHANG) == 0; waited_ms += 100) {
    if (waited_ms > 60000) ::kill(pid, SIGKILL);
    pollfd ready{console.MasterFd(), POLLIN, 0};
    ::poll(&ready, 1, 100);
    console.Drain();
  }
  console.DrainUntilQuiet(100, 5000);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The rows of a console text, without their CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ConsoleOpen, StepSeesATerminalOfTheBufferSize) {
  Console console;
  ASSERT_EQ(console.OpenConsole("alice/nightly.12.1", 100, 40), 1);
  EXPECT_EQ(console.title(), "alice/nightly.12.1");
  EXPECT_EQ(console.SlaveName().rfind("/dev/pts/", 0), 0u) << console.SlaveName();
  EXPECT_EQ(RunStep(console, "test -t 0 && test -t 1 && test -t 2 && stty size"), 0);
  EXPECT_EQ(console.ConsoleText(), "40 100\r\n\r\n");
}

TEST(ConsoleOpen, SizeBelowOneTakesTheConsoleDefault) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 0, -1), 1);
  EXPECT_EQ(RunStep(console, "stty size"), 0);
  EXPECT_EQ(console.ConsoleText(), "300 80\r\n\r\n");
}

TEST(ConsoleOpen, OversizedScreenIsRefused) {
  const struct {
    int width, height;
  } cases[] = {{Console::kMaxSide + 1, 1}, {1, Console::kMaxSide + 1}, {4000, 4000}};
  for (const auto& c : cases) {
    Console console;
    EXPECT_EQ(console.OpenConsole("t", c.width, c.height), 0) << c.width << "x" << c.height;
    EXPECT_EQ(console.MasterFd(), -1);
  }
}

// The runner then reports that it could not open its console.
TEST(ConsoleOpen, NoScreenModelLibraryOpensNoConsole) {
  const struct {
    const char* what;
    bool refuse_library;
  } cases[] = {{"libvterm missing", true}, {"a function of it missing", false}};
  for (const auto& c : cases) {
    testing::RefusingLibraryLoader loader;
    if (c.refuse_library) {
      loader.RefuseLibrary(kVtermLibrary);
    } else {
      loader.RefuseSymbol("vterm_new");
    }
    const BoundLibrary<VtermCalls> vterm = BindVterm(loader);
    Console console([&vterm](std::string* error) { return vterm.table(error); });
    EXPECT_EQ(console.OpenConsole("t", 80, 24), 0) << c.what;
    EXPECT_EQ(console.MasterFd(), -1) << c.what;
    EXPECT_EQ(console.SendText("text"), -1) << c.what;
    EXPECT_EQ(console.ConsoleText(), "") << c.what;
  }
}

TEST(ConsoleOpen, ClosedConsoleTakesNothingAndDumpsAnEmptyFile) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 80, 24), 1);
  ASSERT_EQ(console.SendText("before"), 8);
  console.CloseConsole();
  console.CloseConsole();
  EXPECT_EQ(console.MasterFd(), -1);
  EXPECT_EQ(console.OpenSlave(), -1);
  EXPECT_EQ(console.SendText("after"), -1);
  EXPECT_EQ(console.ConsoleText(), "");
  console.Drain();
  console.DrainUntilQuiet(10, 10);

  char folder[] = "/tmp/vx-console-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/Step1.txt";
  EXPECT_EQ(console.DumpConsoleText(0, path), 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(path), "");
  std::filesystem::remove_all(folder);
}

// What the screen keeps of a step's output: one line per row up to the
// cursor row, trailing blanks removed, with the terminal's own rules.
TEST(ConsoleScreen, StepOutputBecomesRowsUpToTheCursor) {
  const struct {
    const char* name;
    int width, height;
    const char* script;
    const char* text;
  } cases[] = {
      {"lines", 80, 24, "printf 'one\\ntwo\\n'", "one\r\ntwo\r\n\r\n"},
      {"no final newline", 80, 24, "printf 'one\\ntwo'", "one\r\ntwo\r\n"},
      {"blank rows and trailing blanks", 80, 24, "printf 'a   \\n\\n   \\nb'",
       "a\r\n\r\n\r\nb\r\n"},
      {"nothing written", 80, 24, "true", "\r\n"},
      {"carriage return overwrites", 80, 24, "printf 'abc\\rX\\n'", "Xbc\r\n\r\n"},
      {"tab stops every 8", 80, 24, "printf 'a\\tb\\n'", "a       b\r\n\r\n"},
      {"clear screen erases", 80, 24, "printf 'old\\n\\033[2J\\033[Hnew\\n'", "new\r\n\r\n"},
      {"oldest rows scroll off", 10, 3, "printf '1\\n2\\n3\\n4\\n5\\n'", "4\r\n5\r\n\r\n"},
      {"long line wraps", 10, 5, "printf '0123456789AB\\n'", "0123456789\r\nAB\r\n\r\n"},
      // A row of exactly the width followed by a line break leaves no empty
      // row: the terminal rules (deferred wrap) that Linux programs are
      // written for. A legacy Windows console wraps at once and would show
      // an empty row after it; the console files differ there on purpose.
      {"full-width row", 10, 5, "printf '0123456789\\nabc\\n'", "0123456789\r\nabc\r\n\r\n"},
      {"wide characters count once", 10, 5, "printf '\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\n'",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n\r\n"},
      // The second one needs two cells where one is left: it moves down.
      {"wide character at the row end", 5, 5, "printf 'ab\xE6\x97\xA5\xE6\x9C\xAC\\n'",
       "ab\xE6\x97\xA5\r\n\xE6\x9C\xAC\r\n\r\n"},
      {"combining mark stays with its letter", 10, 5, "printf 'e\xCC\x81x\\n'",
       "e\xCC\x81x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Console console;
    ASSERT_EQ(console.OpenConsole("t", c.width, c.height), 1);
    EXPECT_EQ(RunStep(console, c.script), 0) << c.name;
    EXPECT_EQ(console.ConsoleText(), c.text) << c.name;
  }
}

// A step that asks the terminal where its cursor is gets the answer, as it
// would from a terminal, instead of waiting for ever.
TEST(ConsoleScreen, TerminalAnswersAQueryOfTheStep) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 80, 24), 1);
  EXPECT_EQ(RunStep(console,
                    "stty raw -echo; printf '\\033[6n'; r=$(dd bs=1 count=6 2>/dev/null);"
                    " stty sane; printf '%s\\n' \"${r#?}\""),
            0);
  EXPECT_EQ(console.ConsoleText(), "[1;1R\r\n\r\n");
}

TEST(ConsoleScreen, HundredsOfRowsWithTheCursorOnRow40GiveFortyOneLines) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 80, 300), 1);
  for (int i = 0; i < 40; ++i) console.SendText("line " + std::to_string(i));
  const std::vector<std::string> lines = Lines(console.ConsoleText());
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[39], "line 39");
  EXPECT_EQ(lines[40], "");
  EXPECT_EQ(console.ConsoleText(38), "line 38\r\nline 39\r\n\r\n");
  EXPECT_EQ(console.ConsoleText(41), "");
  EXPECT_EQ(console.ConsoleText(-5), console.ConsoleText(0));
}

// About 1 MB written in one burst, far more than the terminal holds: the step
// is not blocked for good, and the rows that survive are the last ones, in a
// screen of the default size and in the tallest the settings allow.
TEST(ConsoleScreen, MegabyteBurstKeepsItsLastRows) {
  char folder[] = "/tmp/vx-console-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string data = std::string(folder) + "/burst.txt";
  constexpr int kLines = 13108;  // of 80 bytes: just over 1 MiB
  std::vector<std::string> written;
  {
    std::ofstream out(data, std::ios::binary);
    for (int i = 1; i <= kLines; ++i) {
      char head[32];
      std::snprintf(head, sizeof head, "line %06d ", i);
      written.push_back(head + std::string(79 - 12, static_cast<char>('a' + i % 26)));
      out << written.back() << '\n';
    }
  }
  for (int height : {24, 9999}) {
    Console console;
    ASSERT_EQ(console.OpenConsole("t", 80, height), 1);
    ASSERT_EQ(RunStep(console, "cat " + data), 0);

    std::string expected;
    for (int i = kLines - (height - 1); i < kLines; ++i) expected += written[i] + "\r\n";
    expected += "\r\n";
    EXPECT_EQ(console.ConsoleText(), expected) << height << " rows";
  }
  std::filesystem::remove_all(folder);
}

// libvterm's own screen, read cell by cell: what the console showed while it
// kept its text there, and the reference for its own screen.
class ReferenceScreen {
 public:
  ReferenceScreen(int width, int height) : vt_(::vterm_new(height, width)), width_(width) {
    ::vterm_set_utf8(vt_, 1);
    // Answers to queries go nowhere, as the console's go to a step that
    // does not read them.
    ::vterm_output_set_callback(
        vt_, [](const char*, std::size_t, void*) {}, nullptr);
    screen_ = ::vterm_obtain_screen(vt_);
    ::vterm_screen_enable_altscreen(screen_, 0);
    ::vterm_screen_reset(screen_, 1);
  }
  ~ReferenceScreen() { ::vterm_free(vt_); }
  ReferenceScreen(const ReferenceScreen&) = delete;
  ReferenceScreen& operator=(const ReferenceScreen&) = delete;

  void Feed(std::string_view bytes) { ::vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Rows 0 to the cursor's, as ConsoleText gives them.
  std::string Text() const {
    VTermPos cursor;
    ::vterm_state_get_cursorpos(::vterm_obtain_state(vt_), &cursor);
    std::string text;
    for (int row = 0; row <= cursor.row; ++row) {
      std::string line;
      VTermScreenCell cell;
      for (int col = 0; col < width_; ++col) {
        if (::vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) == 0 ||
            cell.chars[0] == 0) {
          line.push_back(' ');
          continue;
        }
        if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // a wide character's right half
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          AppendUtf8(cell.chars[i], &line);
        }
      }
      line.erase(line.find_last_not_of(' ') + 1);
      text += line + "\r\n";
    }
    return text;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  int width_;
};

// A console and the reference screen of the same size fed the same bytes;
// the console's are put through its terminal unchanged (raw, no LF to
// CR LF) and drained into its screen.
class ScreenPair {
 public:
  ScreenPair(int width, int height) : reference_(width, height) {
    opened_ = console_.OpenConsole("t", width, height) == 1;
    slave_ = console_.OpenSlave();
    termios mode{};
    opened_ = opened_ && slave_ >= 0 && ::tcgetattr(slave_, &mode) == 0;
    ::cfmakeraw(&mode);
    opened_ = opened_ && ::tcsetattr(slave_, TCSANOW, &mode) == 0 &&
              ::fcntl(slave_, F_SETFL, O_NONBLOCK) == 0;
  }
  ~ScreenPair() {
    if (slave_ >= 0) ::close(slave_);
  }

  bool opened() const { return opened_; }

  // Both screens take bytes; false when the terminal refused them.
  bool Feed(std::string_view bytes) {
    reference_.Feed(bytes);
    return FeedConsoleOnly(bytes);
  }

  // The console's screen alone takes bytes.
  bool FeedConsoleOnly(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(slave_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
      // A read that finds nothing waits for the terminal's bytes in flight,
      // so a drain takes all that was written.
      console_.Drain();
    }
    return true;
  }

  std::string ConsoleText() const { return console_.ConsoleText(); }
  std::string ReferenceText() const { return reference_.Text(); }

 private:
  Console console_;
  ReferenceScreen reference_;
  int slave_ = -1;
  bool opened_ = false;
};

// What steps write that moves, scrolls, erases or overwrites the screen:
// the console's screen shows what libvterm's own showed.
TEST(ConsoleScreen, ShowsWhatTheTerminalLibrarysScreenShows) {
  std::string numbered;
  for (int i = 1; i <= 30; ++i) numbered += "line " + std::to_string(i) + "\r\n";
  const std::string full = "abcdefghij\r\nklmnopqrst\r\nuvwxyz0123\r\n456789ABCD";
  const struct {
    const char* name;
    int width, height;
    std::string bytes;
  } cases[] = {
      {"lines scroll the whole buffer round many times", 10, 4, numbered},
      {"a buffer of one row", 6, 1, numbered},
      {"reverse index on the top row scrolls down", 10, 4,
       full + "\033[H\033M\033MX\033[4;1H\r\n\r\n"},
      {"scroll region", 10, 6, numbered + "\033[2;4r\033[4;1H\n\nA\033[2;1H\033MB\033[r\033[6;1H"},
      {"scroll up and down by counts", 10, 4,
       full + "\033[2S\033[1T\033[3;1HX\033[9T\033[4;2HY\033[99S\033[2;1HZ"},
      {"insert and delete lines", 10, 4, full + "\033[2;1H\033[2L\033[4;1H\033M\033[1;1H\033[M"},
      {"insert, delete and erase characters", 10, 4,
       full + "\033[1;3H\033[3@\033[2;2H\033[2P\033[3;4H\033[4X\033[4;1H\033[99@"},
      {"erase in display and in line", 10, 4,
       full + "\033[2;5H\033[1K\033[3;5H\033[K\033[1;3H\033[1J\033[4;9H\033[2K\033[4;1H"},
      {"erase the whole display keeps the cursor row", 10, 4, full + "\033[2J"},
      {"protected cells survive a selective erase", 10, 4,
       "ab\033[1\"qPR\033[0\"qcd\r\nef\033[1\"qOT\033[2\"qgh\033[?2K\r\n\033[?2J\r\n"},
      {"alignment pattern fills the screen", 10, 4, "x\033#8\033[2;3Hy\033[4;1H"},
      {"double-width lines", 10, 4,
       full + "\033[1;1H\033#6\033[2;1H\033#3\033[3;1H\033#4\033[3;1H\033#5\033[4;10H"},
      {"the alternate buffer is refused", 10, 4,
       full + "\033[?1049hALT\033[?1049l\033[?47hB\033[?47l\033[?1047hC\033[?1047l\033[4;1H"},
      {"a full reset clears the screen", 10, 4, full + "\033cnew\r\n"},
      {"left and right margins", 10, 4,
       full + "\033[?69h\033[3;7s\033[2;3H\033[2L\033[1;3H\033[4S\033[3;5H\033[P\033[4;7H\n\n" +
           "\033[?69l\033[4;1H"},
      {"origin mode, autowrap off and insert mode", 10, 5,
       full + "\033[2;4r\033[?6h\033[1;1HO\033[?6l\033[?7l\033[5;1H0123456789XYZ\033[?7h" +
           "\033[1;1H\033[4hIN\033[4l\033[r\033[5;1H"},
      {"cursor addressed beyond the buffer", 10, 4, "\033[999;999Hx\033[999;1H\r\n"},
      {"a character repeated", 10, 4, "ab\033[3bc\033[99b\r\n"},
      {"wide characters at the edge and half overwritten", 5, 4,
       "ab\xE6\x97\xA5\xE6\x9C\xAC\r\n\xE6\x97\xA5\xE6\x9C\xAC\033[2;2Hx\033[2;3H\033[@\r\n" +
           std::string("\xE6\x97\xA5\033[1D\033[P\r\n")},
      {"combining marks stay with their letter", 10, 4,
       "e\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85\xCC\x86\xCC\x87x\r\n\xCC\x81\r\n"},
  };
  for (const auto& c : cases) {
    ScreenPair pair(c.width, c.height);
    ASSERT_TRUE(pair.opened()) << c.name;
    ASSERT_TRUE(pair.Feed(c.bytes)) << c.name;
    EXPECT_EQ(pair.ConsoleText(), pair.ReferenceText()) << c.name;
  }
}

// A wide character in a console of one column: libvterm's own screen
// wrote its right half past the row's end (and the runner crashed).
TEST(ConsoleScreen, WideCharacterInAConsoleOfOneColumn) {
  ScreenPair pair(1, 4);
  ASSERT_TRUE(pair.opened());
  ASSERT_TRUE(pair.FeedConsoleOnly("\xE6\x97\xA5\r\nx\r\n"));
  EXPECT_EQ(pair.ConsoleText(), "\r\n\xE6\x97\xA5\r\nx\r\n\r\n");
}

// One piece of what a full-screen or chatty program writes, drawn from a
// fixed sequence of random numbers.
std::string RandomPiece(std::mt19937& random, int width, int height) {
  const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto number = [&](int at_most) { return std::to_string(pick(at_most + 1)); };
  static const char* const kControls[] = {"\r",    "\n",    "\r\n",  "\b",    "\t",     "\033D",
                                          "\033M", "\033E", "\0337", "\0338", "\033#6", "\033#5"};
  static const char* const kModes[] = {"?6", "?7", "4", "?69", "?1049", "?47", "?1047"};
  // Not REP (b): libvterm's screen can write past a row's end when it
  // repeats a wide character.
  static const char kCsiFinals[] = "ABCDEFGHIJKLMPSTXZ@`adefg";
  static const char* const kTexts[] = {"abc",          "XYZ 01",    " ",
                                       "\xE6\x97\xA5", "e\xCC\x81", "0123456789"};
  const int side = std::max(width, height) * 2;
  switch (pick(10)) {
    case 0:
    case 1:
    case 2:
      return kTexts[pick(std::size(kTexts))];
    case 3:
    case 4:
      return kControls[pick(std::size(kControls))];
    case 5:
    case 6:
      return "\033[" + (pick(4) == 0 ? std::string() : number(side)) +
             kCsiFinals[pick(std::size(kCsiFinals) - 1)];
    case 7:
      return "\033[" + number(height + 1) + ";" + number(width + 1) + "H";
    case 8:
      switch (pick(5)) {
        case 0:
          return "\033[" + number(height) + ";" + number(height + 1) + "r";
        case 1:
          return "\033[" + number(width) + ";" + number(width + 1) + "s";
        case 2:
          return "\033[" + number(2) + "\"q";
        case 3:
          return std::string("\033[?") + "0123"[pick(4)] + "JK"[pick(2)];
        default:
          return pick(20) == 0 ? "\033c" : "\033#8";
      }
    default:
      return std::string("\033[") + kModes[pick(std::size(kModes))] + "hl"[pick(2)];
  }
}

// Long random mixtures of text, controls and escape sequences, compared at
// many points on the way.
TEST(ConsoleScreen, ShowsWhatTheTerminalLibrarysScreenShowsForRandomOutput) {
  const struct {
    int width, height;
  } sizes[] = {{10, 4}, {13, 7}, {2, 3}, {4, 1}, {80, 24}, {7, 2}};
  for (const auto& size : sizes) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      std::mt19937 random(seed);
      ScreenPair pair(size.width, size.height);
      ASSERT_TRUE(pair.opened());
      for (int round = 0; round < 30; ++round) {
        std::string bytes;
        for (int i = 0; i < 100; ++i) bytes += RandomPiece(random, size.width, size.height);
        ASSERT_TRUE(pair.Feed(bytes));
        ASSERT_EQ(pair.ConsoleText(), pair.ReferenceText())
            << size.width << "x" << size.height << " seed " << seed << " round " << round;
      }
    }
  }
}

TEST(ConsoleRunnerLines, FollowWhatTheStepWroteSoFar) {
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"printf 'step\\n'", "step\r\nrunner\r\n\r\n"},
      {"printf 'partial'", "partialrunner\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Console console;
    ASSERT_EQ(console.OpenConsole("t", 80, 24), 1);
    const int slave = console.OpenSlave();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(slave, 1);
      ::execl("/bin/sh", "sh", "-c", c.script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // The step's bytes are waiting in the terminal, not yet read: SendText
    // has to take them first.
    pollfd ready{console.MasterFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    EXPECT_EQ(console.SendText("runner"), 8);
    EXPECT_EQ(console.ConsoleText(), c.text) << c.script;
  }
}

TEST(ConsoleRunnerLines, StepThatPrintedNothingStartsWithAnEmptyLine) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 10, 24), 1);
  ASSERT_EQ(RunStep(console, "true"), 0);
  console.SendText("\r\n" + std::string(10, '_'));
  console.SendText("report");
  EXPECT_EQ(console.ConsoleText(), "\r\n__________\r\nreport\r\n\r\n");
}

TEST(ConsoleRunnerLines, AreShownLiterally) {
  Console console;
  ASSERT_EQ(console.OpenConsole("t", 80, 24), 1);
  EXPECT_EQ(console.SendText("old"), 5);
  EXPECT_EQ(console.SendText("a\nb\x1b[2Jc\x01\td\r\ne"), 16);
  EXPECT_EQ(console.ConsoleText(), "old\r\na\r\nb?[2Jc? d\r\ne\r\n\r\n");
}

class ConsoleDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_EQ(console_.OpenConsole("t", 20, 10), 1);
    console_.SendText("first");
    console_.SendText("second   ");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  Console console_;
};

TEST_F(ConsoleDumpTest, WritesTheTextAndReplacesAnOlderFile) {
  const std::string path = folder_ + "/Step1.txt";
  { std::ofstream(path, std::ios::binary) << "an older and longer console file\r\n"; }
  EXPECT_EQ(console_.DumpConsoleText(0, path), 1);
  EXPECT_EQ(ReadFile(path), "first\r\nsecond\r\n\r\n");
  EXPECT_EQ(console_.DumpConsoleText(1, path), 1);
  EXPECT_EQ(ReadFile(path), "second\r\n\r\n");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Step1.txt"});
}

TEST_F(ConsoleDumpTest, MissingFolderGivesMinusOne) {
  EXPECT_EQ(console_.DumpConsoleText(0, folder_ + "/no such folder/Step1.txt"), -1);
  EXPECT_TRUE(FolderEntries().empty());
}

// The run folder may be writable by the task's user: whatever was planted at
// the file's name is refused, and nothing is written through it.
TEST_F(ConsoleDumpTest, RefusesWhatWasPlantedAtTheName) {
  const std::string target = folder_ + "/target";
  const std::string path = folder_ + "/Step1.txt";
  { std::ofstream(target, std::ios::binary) << "keep"; }
  const struct {
    const char* name;
    int (*plant)(const std::string& target, const std::string& path);
  } cases[] = {
      {"link to a file",
       [](const std::string& t, const std::string& p) { return ::symlink(t.c_str(), p.c_str()); }},
      {"dangling link",
       [](const std::string& t, const std::string& p) {
         return ::symlink((t + "-new").c_str(), p.c_str());
       }},
      {"pipe", [](const std::string&, const std::string& p) { return ::mkfifo(p.c_str(), 0666); }},
      {"folder", [](const std::string&, const std::string& p) { return ::mkdir(p.c_str(), 0777); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.plant(target, path), 0) << c.name;
    EXPECT_EQ(console_.DumpConsoleText(0, path), -1) << c.name;
    EXPECT_EQ(ReadFile(target), "keep") << c.name;
    EXPECT_FALSE(std::filesystem::exists(target + "-new")) << c.name;
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Step1.txt", "target"})) << c.name;
    std::filesystem::remove(path);
  }
}

// Checks run in a child process: they change its signal dispositions or its
// session.
int InChild(bool (*check)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check() ? 0 : 1);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

TEST(ConsoleSignals, TerminalAndPipeSignalsDoNotEndTheRunner) {
  EXPECT_EQ(InChild([] {
              IgnoreConsoleSignals();
              for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
                ::raise(sig);
              }
              return true;
            }),
            0);
}

// Closing the console hangs its terminal up, which signals the session that
// holds it: the runner, which ignores the signal as it has to.
TEST(ConsoleSignals, SessionLeaderTakesTheTerminalAsItsOwn) {
  EXPECT_EQ(InChild([] {
              IgnoreConsoleSignals();
              if (::setsid() < 0) return false;
              Console console;
              if (console.OpenConsole("t", 80, 24) != 1 || !console.TakeControllingTerminal()) {
                return false;
              }
              const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
              const int slave = console.OpenSlave();
              const bool own = tty >= 0 && ::tcgetsid(slave) == ::getpid();
              ::close(tty);
              ::close(slave);
              return own;
            }),
            0);
}

}  // namespace
}  // namespace vx::runner
