// Pictures of a step's windows, end to end: a real VxJob on its pipes, with
// this test playing the server, on an Xvfb of the test's own. The runner
// logs on as the test account and gives the step its display; the step
// opens a titled window and keeps it open; the pictures must reach the run
// folder as the task user's JPEG files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "support/test_account.h"
#include "support/test_xvfb.h"
#include "support/x_map_state.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using protocol::StepStartRecord;

// How long the server waits for the answer to one command.
constexpr std::chrono::seconds kServerAnswerDeadline{10};

// The window's title, and the part of it that a picture's name carries.
constexpr char kTitle[] = "Report.txt - Editor";
constexpr char kTitlePart[] = "Report_txt - Editor";

// The window of the step program, as it reported it.
struct ToolWindow {
  pid_t pid = 0;
  std::uint32_t window = 0;
};

// Width and height in the frame header of a JPEG file; false when the bytes
// are no JPEG file or hold no frame header.
bool JpegSize(const std::string& jpeg, int* width, int* height) {
  if (jpeg.size() < 4 || jpeg.compare(0, 2, "\xFF\xD8") != 0) return false;
  std::size_t at = 2;
  while (at + 9 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const unsigned marker = static_cast<unsigned char>(jpeg[at + 1]);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[at + i]); };
    if (marker >= 0xC0 && marker <= 0xC3) {
      *height = byte(5) << 8 | byte(6);
      *width = byte(7) << 8 | byte(8);
      return true;
    }
    at += 2 + (byte(2) << 8 | byte(3));
  }
  return false;
}

class WindowPicturesProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = LogonTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    xvfb_ = std::make_unique<TestXvfb>();
    if (!xvfb_->ok()) {
      GTEST_SKIP() << "Xvfb (or the X library) is missing: the pictures of a running step are "
                      "not tested (scripts/install-deps.sh)";
    }
  }

  // A step that outlived a failed test would keep its window for ever.
  void TearDown() override {
    if (tool_.pid > 0 && !ProcessEnded(tool_.pid)) ::kill(tool_.pid, SIGKILL);
  }

  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }

  // The step program's command: it opens the titled window and says so in
  // the file "window".
  std::string ToolCommand(const char* title_quote) const {
    return std::string(X_WINDOW_TOOL_PATH) + " " + title_quote + kTitle + title_quote + " " +
           RunFile("window");
  }

  // A runner as root on the test's display, logged on as the test account,
  // that has taken the record of the command; pictures 50 ms after each
  // window comes to the top.
  std::unique_ptr<RunnerProcess> Launch(const std::string& command) {
    StepStartRecord record = folders_.SampleRecord(command);
    record.user_name = kTestUser;
    record.domain = "$LOCALS$";
    record.cs_time_delay = 50;
    record.buff_width = 200;  // the console lines looked for stay on one row
    SystemRandom random;
    const std::string block = CipherPassword(TestPassword(), "E", kDefaultCipherKey, random);
    EXPECT_EQ(block.size(), record.password_block.size());
    std::copy(block.begin(), block.end(), record.password_block.begin());
    auto runner = std::make_unique<RunnerProcess>(
        false, std::vector<std::string>{"PATH=/usr/bin:/bin",
                                        "VX_REGISTRY_ROOT=" + folders_.registry_root(),
                                        "DISPLAY=" + xvfb_->display()});
    protocol::StepStartReply reply;
    const protocol::IoStatus started = runner->Start(record, &reply);
    EXPECT_TRUE(started.ok()) << "start exchange failed, code " << started.code;
    EXPECT_EQ(reply.reply_text, "Started ");
    return runner;
  }

  // The step program's window, once it is on the screen.
  ToolWindow WaitForWindow() {
    const std::string path = RunFile("window");
    if (!Eventually([&] { return ::access(path.c_str(), F_OK) == 0; })) {
      ADD_FAILURE() << "the step's window did not appear; console:\n"
                    << ReadWholeFile(RunFile("Step2.txt"));
      return {};
    }
    std::istringstream(ReadWholeFile(path)) >> tool_.pid >> tool_.window;
    return tool_;
  }

  // The path of the first picture of the window in a pass over its process.
  std::string PicturePath(const ToolWindow& tool) const {
    return RunFile("#" + std::to_string(tool.pid) + "_1#" + std::to_string(tool.window) + "_" +
                   kTitlePart + ".jpg");
  }

  // The picture is the task user's JPEG file of the window's 120 x 80 pixels.
  void ExpectWindowPicture(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "no picture " << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getpwnam(kTestUser)->pw_uid);
    int width = 0, height = 0;
    ASSERT_TRUE(JpegSize(ReadWholeFile(path), &width, &height)) << path << " is no JPEG file";
    EXPECT_EQ(width, 120);
    EXPECT_EQ(height, 80);
  }

  // The console line of a process that the end of a run (or a KILL) found
  // in the step's job.
  static std::string JobProcessLine(pid_t process, pid_t step) {
    return "\r\nProcess #" + std::to_string(process) + "  Job #" + std::to_string(step) +
           " killed at end of job, final window(s) picture(s) may exist!";
  }

  RunFolders folders_;
  std::unique_ptr<TestXvfb> xvfb_;
  ToolWindow tool_;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The step is the window's program itself. A trigger file takes a picture
// and gives the window back; a KILL takes a picture before the step ends,
// and answers within the server's deadline.
TEST_F(WindowPicturesProtocolTest, TriggerFileAndKillEachSaveThePictureOfTheStepsWindow) {
  auto runner = Launch(ToolCommand("\""));
  const ToolWindow tool = WaitForWindow();
  ASSERT_GT(tool.pid, 0);
  const std::string picture = PicturePath(tool);

  // The trigger is looked at after a command's answer; the next command is
  // read only once that pass is over.
  std::ofstream(RunFile("_VxC_")) << "x";
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), {"1", 258, 1, '+', 2, ""});
  EXPECT_FALSE(fs::exists(RunFile("_VxC_")));
  ExpectWindowPicture(picture);
  EXPECT_EQ(MapState(xvfb_->display(), tool.window), XCB_MAP_STATE_VIEWABLE);
  EXPECT_FALSE(ProcessEnded(tool.pid));

  fs::remove(picture);
  const auto sent = std::chrono::steady_clock::now();
  ExpectAnswer(runner->Exchange(protocol::kCommandKill, 3), {"999", 258, 1, '+', 2, ""});
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kServerAnswerDeadline);
  ExpectWindowPicture(picture);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(tool.pid); }));

  const Expected final{
      "STEP OK",
      0,
      1,
      '+',
      4,
      "\r\n***** Task #" + std::to_string(tool.pid) + " KILLED on user request *****\r\n"};
  ExpectAnswer(runner->Exchange(protocol::kCommandStat), final);
  ExpectAnswer(runner->Exchange(protocol::kCommandEnd), {final.word, 0, 1, '+', 5, final.message});
  ASSERT_TRUE(runner->WaitExit());
  // The KILL's pass wrote the line; after a KILL the end of the run takes no
  // pass of its own, which would have written it again and deleted the
  // picture.
  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  EXPECT_EQ(Occurrences(console, JobProcessLine(tool.pid, tool.pid)), 1u) << console;
  EXPECT_TRUE(fs::exists(picture));
}

// The step leaves a child behind whose window is still open when the step
// ends: the end of the run pictures it before the job is ended, and the
// account's access to the display, held for the run, is withdrawn.
TEST_F(WindowPicturesProtocolTest, EndOfRunSavesThePictureOfAWindowThatOutlivedTheStep) {
  const std::string fifo = RunFile("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  auto runner =
      Launch("/bin/sh -c \"" + ToolCommand("'") + " & echo $$ > " + RunFile("pid.tmp") + "; mv " +
             RunFile("pid.tmp") + " " + RunFile("pid") + "; read line < " + fifo + "\"");
  const ToolWindow tool = WaitForWindow();
  ASSERT_GT(tool.pid, 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(RunFile("pid")); }));
  const pid_t step = static_cast<pid_t>(std::stol(ReadWholeFile(RunFile("pid"))));

  // The step ends; its child and the window stay.
  int go = -1;
  ASSERT_TRUE(Eventually([&] {
    go = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return go >= 0;
  }));
  EXPECT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  EXPECT_FALSE(ProcessEnded(tool.pid));
  EXPECT_EQ(LocalUsersWithAccess(xvfb_->display()), std::vector<std::string>{kTestUser});
  EXPECT_EQ(MapState(xvfb_->display(), tool.window), XCB_MAP_STATE_VIEWABLE);
  EXPECT_FALSE(fs::exists(PicturePath(tool)));

  ExpectAnswer(runner->Exchange(protocol::kCommandEnd), {"STEP OK", 0, 1, '+', 5, ""});
  ASSERT_TRUE(runner->WaitExit());
  ExpectWindowPicture(PicturePath(tool));
  EXPECT_TRUE(ProcessEnded(tool.pid));
  EXPECT_EQ(LocalUsersWithAccess(xvfb_->display()), std::vector<std::string>{});
  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  EXPECT_EQ(Occurrences(console, JobProcessLine(tool.pid, step)), 1u) << console;
}

// A step killed before any command measured it still reports its own peak
// memory: the figure is taken while its processes live.
TEST_F(WindowPicturesProtocolTest, KilledStepOnTheDisplayReportsItsPeakMemory) {
  auto runner = Launch("/bin/sh -c \"touch " + RunFile("started") + "; exec sleep 60\"");
  ASSERT_TRUE(Eventually([&] { return fs::exists(RunFile("started")); }));
  ExpectAnswer(runner->Exchange(protocol::kCommandKill), {"999", 258, 1, '+', 2, ""});
  runner->Exchange(protocol::kCommandEnd);
  ASSERT_TRUE(runner->WaitExit());
  const std::string console = ReadWholeFile(RunFile("Step2.txt"));
  EXPECT_EQ(console.find("| PeakMemory 0 |"), std::string::npos) << console;
}

}  // namespace
}  // namespace vx::testing
