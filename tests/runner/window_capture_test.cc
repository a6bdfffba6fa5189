/*
 * Drives WindowPictures with real processes, a real run folder and a real lock file, while the
 * display and the clock are fakes under the test's control. A typical test adds windows to the
 * shared FakeDisplay, adjusts tools_ and state_, builds a WindowPictures from the job and tools_,
 * and starts a pass. It then reads the outcome from the files in the run folder, the calls the
 * display recorded, the pauses asked for and the console text. Changes to tools_ are made before
 * the WindowPictures is built. The first tests cover the helpers for file names and for the step's
 * display address.
 */
#include "runner/window_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner_harness.h"
#include "support/fake_window_system.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vx::testing::FakeDisplay;
using vx::testing::FakeWindow;
using vx::testing::FakeWindowSystem;

TEST(TitleToFileNameTest, MapsCutsAndStops) {
  // The limit is 100 bytes, not characters: 99 letters and a two-byte character make 101, so the
  // character goes, while 98 and two make exactly 100 and it stays. The title with a NUL inside
  // needs its length of 16 spelled out, or the string would already end at "Save" before the
  // function saw it.
  const std::pair<std::string, std::string> cases[] = {
      {"Report.txt - Editor", "Report_txt - Editor"},
      {"a:b\\c/d,e", "a_b_c_d_e"},
      {std::string("Save\0hidden part", 16), "Save"},
      {std::string(150, 'x'), std::string(100, 'x')},
      // A cut inside a two-byte character keeps the character out whole.
      {std::string(99, 'x') + "\xC3\xA9" + "tail", std::string(99, 'x')},
      {std::string(98, 'x') + "\xC3\xA9" + "tail", std::string(98, 'x') + "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& [title, part] : cases) EXPECT_EQ(TitleToFileName(title), part) << title;
}

TEST(PictureBaseNameTest, JoinsProcessNumberWindowAndTitle) {
  EXPECT_EQ(PictureBaseName(4321, 2, 8388621, "Report_txt - Editor"),
            "#4321_2#8388621_Report_txt - Editor");
}

// The environment variables of the test process, put back afterwards.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedVariable() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty optional means the variable was not set, which differs from set to "": the destructor
  // removes it in the first case and restores it in the second.
  std::optional<std::string> value_;
};

TEST(StepDisplayAddressTest, TakesTheListsLastEntryElseTheRunnersOwn) {
  SavedVariable display("DISPLAY");
  ::setenv("DISPLAY", ":5", 1);
  RunState state;
  EXPECT_EQ(StepDisplayAddress(state).display, ":5");
  EXPECT_FALSE(StepDisplayAddress(state).authority.has_value());

  // Names match whatever their case and the last match wins, so "display=:9" beats "DISPLAY=:7".
  state.environment = {"DISPLAY=:7", "display=:9", "OTHER=1"};
  EXPECT_EQ(StepDisplayAddress(state).display, ":9");
  // An empty last entry does not bring back the ":9" before it; the lookup goes straight to the
  // runner's own ":5".
  state.environment.push_back("DISPLAY=");  // the step has none: the runner's counts
  EXPECT_EQ(StepDisplayAddress(state).display, ":5");
}

TEST(StepDisplayAddressTest, ReadsTheStepsAuthorityFileNeverTheRunners) {
  vx::testing::RunFolders folders;
  const std::string cookie_file = folders.run_folder() + "cookies";
  std::ofstream(cookie_file, std::ios::binary) << "cookie bytes";
  ::chmod(cookie_file.c_str(), 0644);
  RunState state;
  state.environment = {"XAUTHORITY=" + cookie_file};
  EXPECT_EQ(StepDisplayAddress(state).authority, "cookie bytes");

  state.environment = {"XAUTHORITY=" + folders.run_folder() + "missing"};
  // A named file that cannot be read gives an empty authority, not an absent one; absent is kept
  // for a step that names no file, as in the test above.
  EXPECT_EQ(StepDisplayAddress(state).authority, "");
}

// A run whose job holds two sleeping processes, a display of the test's own
// and a clock that moves only when the capture pauses.
class WindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.record = folders_.SampleRecord("step");
    // Zero for both delays means pictures without a pause before the grab, so a test that leaves
    // them alone sees no sleeps but those spent on the lock. A negative value in either one would
    // switch pictures off.
    state_.record.cs_time_delay = 0;
    state_.capture_interval = 0;
    ASSERT_EQ(state_.console.OpenConsole("test", 200, 100), 1);
    first_ = StartSleeper();
    second_ = StartSleeper();
    // The attached process gives the job its number, which is why JobLine prints first_ after "Job
    // #" for both processes.
    job_.Attach(first_);
    lock_path_ = folders_.registry_root() + "/locks/Capture.lock";
    // Each opening is counted and its arguments kept in the shared display, so a test can still
    // read them after the pass has dropped its window system.
    tools_.open_windows = [this](const DisplayAddress& address,
                                 CaptureTools::Clock::time_point deadline) {
      ++display_->opened;
      display_->address = address;
      display_->deadline = deadline;
      return std::make_unique<FakeWindowSystem>(display_);
    };
    tools_.now = [this] { return now_; };
    // Moving now_ by the pause lets every wait loop reach its deadline without real time passing.
    // The pause is recorded before the hook runs, so on_sleep_ sees sleeps_.size() with the
    // current pause included.
    tools_.sleep = [this](milliseconds pause) {
      sleeps_.push_back(pause);
      now_ += pause;
      if (on_sleep_) on_sleep_();
    };
    tools_.lock_path = lock_path_;
  }
  void TearDown() override {
    for (const pid_t pid : {first_, second_}) {
      // The ids are still -1 when SetUp stopped early or a fork failed, and kill(-1) would signal
      // every process the test may signal.
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static pid_t StartSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child must never return from here, or it would go on running the tests as a second
      // copy of the program.
      for (;;) ::pause();
    }
    return pid;
  }

  // The trigger look takes the task's identity as it would, counting each
  // time it does in *switches.
  void CountIdentitySwitches(int* switches) {
    // The wrapper still calls the real RunWithFileIdentity, so the work is done under the task's
    // identity and only the count is added.
    tools_.trigger.with_identity = [switches](const FileIdentity& identity,
                                              const std::function<void()>& work) {
      ++*switches;
      return RunWithFileIdentity(identity, work);
    };
  }

  void AddWindow(WindowId id, pid_t pid, std::string title) {
    // The last two numbers are the window's width and height, which come back as "grab 4x3" in the
    // recorded calls.
    display_->windows.push_back(FakeWindow{id, pid, std::move(title), {10, 20, 4, 3}, true});
  }
  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }
  void Touch(const std::string& name) const { std::ofstream(RunFile(name)) << "x"; }
  // The run folder's pictures ("#..."), sorted.
  std::vector<std::string> Pictures() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.run_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("#")) names.push_back(name);
    }
    // A directory is listed in no fixed order, so the names are sorted before tests compare whole
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Console() {
    state_.console.Drain();
    return state_.console.ConsoleText();
  }
  std::string JobLine(pid_t pid) const {
    return "Process #" + std::to_string(pid) + "  Job #" + std::to_string(first_) +
           " killed at end of job, final window(s) picture(s) may exist!\r\n";
  }
  // The number n runs from 1 for each process on its own, not across the pass.
  std::string Name(pid_t pid, int n, WindowId window, const std::string& part,
                   const std::string& extension = ".jpg") const {
    return PictureBaseName(pid, n, window, part) + extension;
  }

  vx::testing::RunFolders folders_;
  RunState state_;
  ProcessTreeJob job_;
  pid_t first_ = -1;
  pid_t second_ = -1;
  std::string lock_path_;
  // Shared with each FakeWindowSystem the tools hand out, so the windows and the recorded calls
  // outlast a pass.
  std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
  CaptureTools tools_;
  CaptureTools::Clock::time_point now_{};
  std::vector<milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

TEST_F(WindowCaptureTest, KillPassTakesEachTitledWindowOfEveryProcessAndLogsEachProcess) {
  AddWindow(11, first_, "Report.txt - Editor");
  AddWindow(12, first_, "");  // untitled: no picture, and no number used up
  AddWindow(13, 999999, "Not the job's");
  AddWindow(14, second_, "Other");
  AddWindow(15, first_, "Second");
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);

  // Windows 11 and 15 of first_ get numbers 1 and 2 because the untitled 12 between them is passed
  // over, and second_ starts again at 1. Window 13 belongs to a process outside the job and gets
  // nothing.
  EXPECT_EQ(Pictures(), (std::vector<std::string>{Name(first_, 1, 11, "Report_txt - Editor"),
                                                  Name(first_, 2, 15, "Second"),
                                                  Name(second_, 1, 14, "Other")}));
  // FF D8 are the bytes every JPEG file starts with, so the content is checked as well as the
  // name.
  EXPECT_EQ(
      vx::testing::ReadWholeFile(RunFile(Name(first_, 1, 11, "Report_txt - Editor"))).substr(0, 2),
      "\xFF\xD8");
  const std::string console = Console();
  EXPECT_NE(console.find(JobLine(first_)), std::string::npos) << console;
  EXPECT_NE(console.find(JobLine(second_)), std::string::npos) << console;
  // The processes are about to end: their windows stay hidden.
  for (const WindowId id : {11, 14, 15}) {
    EXPECT_FALSE(display_->Find(id)->visible) << id;
    EXPECT_EQ(display_->CallsOf(id).back(), "hide " + std::to_string(id));
  }
  EXPECT_TRUE(display_->Find(12)->visible);
  EXPECT_TRUE(display_->CallsOf(12).empty());
  EXPECT_TRUE(display_->CallsOf(13).empty());
}

TEST_F(WindowCaptureTest, EachWindowIsRaisedHeldAndGivenBackInOrder) {
  AddWindow(11, first_, "One");
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  // What is switched on for the grab is undone in reverse, topmost before input, and only then is
  // the window hidden. A change of order here can leave a window on top or input held after the
  // pass.
  EXPECT_EQ(display_->calls,
            (std::vector<std::string>{"raise 11", "input on", "topmost 11 on", "raise 11",
                                      "grab 4x3", "topmost 11 off", "input off", "hide 11"}));
}

TEST_F(WindowCaptureTest, TriggerPassDeletesTheTriggerAndShowsTheWindowsAgainLastFirst) {
  AddWindow(11, first_, "A");
  AddWindow(12, first_, "B");
  AddWindow(13, first_, "C");
  Touch(kTriggerFileName);
  WindowPictures pictures(job_, tools_);
  pictures.TestTriggerFile(state_);

  EXPECT_FALSE(fs::exists(RunFile(kTriggerFileName)));
  EXPECT_EQ(Pictures().size(), 3u);
  const std::vector<std::string> tail(display_->calls.end() - 3, display_->calls.end());
  // Each window was hidden after its picture, so the order of raising decides the new stacking.
  // Raising 13, then 12, then 11 leaves 11 in front again, as before the pass; raising them first
  // to last would turn the stack round.
  EXPECT_EQ(tail, (std::vector<std::string>{"raise 13", "raise 12", "raise 11"}));
  // Shown again in the stacking order they had.
  std::vector<WindowId> order;
  for (const FakeWindow& w : display_->windows) {
    EXPECT_TRUE(w.visible) << w.id;
    order.push_back(w.id);
  }
  EXPECT_EQ(order, (std::vector<WindowId>{11, 12, 13}));
  EXPECT_EQ(Console().find("killed at end of job"), std::string::npos);

  // No trigger file: nothing happens.
  display_->calls.clear();
  pictures.TestTriggerFile(state_);
  EXPECT_TRUE(display_->calls.empty());
}

TEST_F(WindowCaptureTest, OnlyARegularTriggerFileCounts) {
  AddWindow(11, first_, "A");
  fs::create_directory(RunFile(kTriggerFileName));
  WindowPictures pictures(job_, tools_);
  pictures.TestTriggerFile(state_);
  fs::remove(RunFile(kTriggerFileName));
  // The link leads to a regular file once "elsewhere" is written, so a look that followed links
  // would accept it. The link must stay, and the display must not even be opened.
  fs::create_symlink(RunFile("elsewhere"), RunFile(kTriggerFileName));
  Touch("elsewhere");
  pictures.TestTriggerFile(state_);
  EXPECT_EQ(display_->opened, 0);
  EXPECT_TRUE(fs::is_symlink(RunFile(kTriggerFileName)));
  EXPECT_TRUE(Pictures().empty());
}

TEST_F(WindowCaptureTest, TheTriggerLookTakesTheTasksIdentityOnlyWhenTheTriggerMayBeThere) {
  AddWindow(11, first_, "A");
  int switches = 0;
  // Has to come before the construction below, so that the looks go through the counting wrapper.
  CountIdentitySwitches(&switches);
  WindowPictures pictures(job_, tools_);
  pictures.TestTriggerFile(state_);  // the first look opens the run folder as the task
  EXPECT_EQ(switches, 1);
  for (int i = 0; i < 3; ++i) pictures.TestTriggerFile(state_);
  EXPECT_EQ(switches, 1);  // no trigger: the runner's stat alone
  Touch(kTriggerFileName);
  pictures.TestTriggerFile(state_);
  EXPECT_EQ(switches, 2);  // one identity for the stat and the delete
  EXPECT_FALSE(fs::exists(RunFile(kTriggerFileName)));
  EXPECT_EQ(display_->opened, 1);
  pictures.TestTriggerFile(state_);
  EXPECT_EQ(switches, 2);
  // What is no regular file is looked at as the task each time, and stays.
  fs::create_directory(RunFile(kTriggerFileName));
  pictures.TestTriggerFile(state_);
  pictures.TestTriggerFile(state_);
  EXPECT_EQ(switches, 4);
  EXPECT_TRUE(fs::is_directory(RunFile(kTriggerFileName)));
  EXPECT_EQ(display_->opened, 1);
}

TEST_F(WindowCaptureTest, AFolderReplacedSinceTheLastLookIsLookedAtAgain) {
  // These paths must spell the same folder as folders_.run_folder(): the renames work on them,
  // while Touch and RunFile go through the fixture.
  const std::string task = folders_.user_folder() + "Nightly";
  const std::string run = task + "/000042";
  struct Case {
    std::string moved;  // the folder renamed away and made anew
    std::string old_name;
  };
  // Two ways to lose the folder opened by the first look: the run folder itself is renamed, or its
  // parent is, which carries the run folder along unchanged. In both cases the path then leads to
  // a new folder, and a trigger there must be found although the old one still exists.
  for (const Case& c : {Case{run, task + "/000041"}, Case{task, task + "-old"}}) {
    AddWindow(11, first_, "A");
    WindowPictures pictures(job_, tools_);
    pictures.TestTriggerFile(state_);
    fs::rename(c.moved, c.old_name);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::all);  // the task's to write, as the fixture's
    Touch(kTriggerFileName);
    // The count runs on over the loop because all rounds share one display, so the check is
    // against the value just before the look.
    const int opened = display_->opened;
    pictures.TestTriggerFile(state_);
    EXPECT_FALSE(fs::exists(RunFile(kTriggerFileName))) << c.moved;
    EXPECT_EQ(display_->opened, opened + 1) << c.moved;
    fs::remove_all(c.old_name);
  }
  // A link in the run folder's place is not followed, kept folder or not.
  WindowPictures pictures(job_, tools_);
  pictures.TestTriggerFile(state_);
  fs::rename(run, task + "/elsewhere");
  // The trigger now lies in the very folder the first look opened, reached through a link of the
  // old name. It must survive and start no pass.
  fs::create_directory_symlink(task + "/elsewhere", run);
  std::ofstream(task + "/elsewhere/" + kTriggerFileName) << "x";
  const int opened = display_->opened;
  pictures.TestTriggerFile(state_);
  EXPECT_TRUE(fs::exists(task + "/elsewhere/" + kTriggerFileName));
  EXPECT_EQ(display_->opened, opened);
}

TEST_F(WindowCaptureTest, ATriggerTheRunnerCannotStatIsLookedForAsTheTask) {
  // As on a file system that denies root what it grants the task: only "no
  // such file" spares the look with the task's identity.
  for (const int error : {EACCES, EPERM, EIO}) {
    AddWindow(11, first_, "A");
    int switches = 0;
    CountIdentitySwitches(&switches);
    // Only the trigger's own name gets the error; any other name goes to the real StatNoFollow, so
    // looks at the folders themselves still work.
    tools_.trigger.stat_as_runner = [error](int folder, const char* name, struct stat* info) {
      return std::string_view(name) == kTriggerFileName ? error : StatNoFollow(folder, name, info);
    };
    WindowPictures pictures(job_, tools_);
    const int opened = display_->opened;
    pictures.TestTriggerFile(state_);
    pictures.TestTriggerFile(state_);
    // Two looks without a trigger cost two switches, where a plain "no such file" would have cost
    // one, for opening the folder. The third look finds the trigger and adds the third.
    EXPECT_EQ(switches, 2) << error;
    EXPECT_EQ(display_->opened, opened) << error;
    Touch(kTriggerFileName);
    pictures.TestTriggerFile(state_);
    EXPECT_EQ(switches, 3) << error;
    EXPECT_FALSE(fs::exists(RunFile(kTriggerFileName))) << error;
    EXPECT_EQ(display_->opened, opened + 1) << error;
  }
}

TEST_F(WindowCaptureTest, PicturesOffTakesNothingAndDeletesNothing) {
  struct Case {
    std::int32_t record_delay;
    std::int32_t interval;
  };
  // The second: the start record switched pictures off and a /VxJ set a
  // delay afterwards, which must not turn them on again.
  for (const Case& c : {Case{0, -1}, Case{-1, 500}}) {
    AddWindow(11, first_, "A");
    Touch("#1_1#2_old.jpg");
    Touch(kTriggerFileName);
    state_.record.cs_time_delay = c.record_delay;
    state_.capture_interval = c.interval;
    WindowPictures pictures(job_, tools_);
    pictures.CaptureFinalPictures(state_, true);
    pictures.TestTriggerFile(state_);
    pictures.CaptureProcessWindows(state_, false, first_);
    EXPECT_EQ(display_->opened, 0);
    // The old picture stays because a pass that takes nothing must not clear away earlier pictures
    // either.
    EXPECT_EQ(Pictures(), std::vector<std::string>{"#1_1#2_old.jpg"});
    EXPECT_FALSE(fs::exists(RunFile(kTriggerFileName)));  // deleted, nothing taken
    EXPECT_EQ(Console().find("killed"), std::string::npos);
  }
}

TEST_F(WindowCaptureTest, AFailedJpegGivesABitmapOfTheSameName) {
  AddWindow(11, first_, "Report.txt");
  tools_.write_jpeg = [](PictureFolder&, const std::string&, const RgbImage&) { return false; };
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  const std::string bmp = Name(first_, 1, 11, "Report_txt", ".bmp");
  EXPECT_EQ(Pictures(), std::vector<std::string>{bmp});
  EXPECT_EQ(vx::testing::ReadWholeFile(RunFile(bmp)).substr(0, 2), "BM");
  // The bitmap is taken afresh.
  EXPECT_EQ(std::count(display_->calls.begin(), display_->calls.end(), "grab 4x3"), 2);
}

TEST_F(WindowCaptureTest, APassReplacesOnlyThePicturesOfItsOwnType) {
  AddWindow(11, first_, "A");
  for (const char* old : {"#1_1#2_old.bmp", "#x.BMP", "#keep.jpg", "keep.bmp", "#keep.bmp.txt"}) {
    Touch(old);
  }
  state_.picture_type = "BMP";
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  // Deleted are names that start with "#" and end in ".bmp" in upper or lower case, here
  // "#1_1#2_old.bmp" and "#x.BMP". The others each miss one condition: "#keep.jpg" has another
  // type, "keep.bmp" has no "#", and "#keep.bmp.txt" ends differently.
  EXPECT_EQ(Pictures(), (std::vector<std::string>{Name(first_, 1, 11, "A", ".bmp"), "#keep.bmp.txt",
                                                  "#keep.jpg"}));
  EXPECT_TRUE(fs::exists(RunFile("keep.bmp")));
}

TEST_F(WindowCaptureTest, PicturesAreTheTaskUsersAndNeverFollowALink) {
  AddWindow(11, first_, "A");
  const std::string outside = folders_.user_folder() + "outside.txt";
  std::ofstream(outside) << "untouched";
  // The link has exactly the name the picture will get, so writing through it would overwrite the
  // file outside the run folder.
  fs::create_symlink(outside, RunFile(Name(first_, 1, 11, "A")));
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  EXPECT_EQ(vx::testing::ReadWholeFile(outside), "untouched");
  struct stat info {};
  // lstat describes the entry itself; stat would follow a link and report the regular file behind
  // it.
  ASSERT_EQ(::lstat(RunFile(Name(first_, 1, 11, "A")).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Without a logon the task's files belong to nobody.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, vx::testing::kNobodyId);
  }
}

TEST_F(WindowCaptureTest, WithoutADisplayNoPicturesButTheKillLines) {
  SavedVariable display("DISPLAY");
  ::unsetenv("DISPLAY");
  AddWindow(11, first_, "A");
  CaptureTools real_display;
  // The other tools keep their defaults, so this pass looks for a real display; the lock path
  // alone is set, to stay inside the test's folders.
  real_display.lock_path = lock_path_;
  WindowPictures pictures(job_, real_display);
  pictures.CaptureFinalPictures(state_, true);
  EXPECT_TRUE(Pictures().empty());
  const std::string console = Console();
  EXPECT_NE(console.find(JobLine(first_)), std::string::npos) << console;
  EXPECT_NE(console.find(JobLine(second_)), std::string::npos) << console;
}

TEST_F(WindowCaptureTest, OneProcessAloneHasAShorterLine) {
  AddWindow(11, second_, "A");
  WindowPictures pictures(job_, tools_);
  pictures.CaptureProcessWindows(state_, true, second_);
  EXPECT_EQ(Pictures(), std::vector<std::string>{Name(second_, 1, 11, "A")});
  // The line for a single process names no job and begins with a line break, unlike the one
  // JobLine builds.
  EXPECT_NE(Console().find("\r\nProcess #" + std::to_string(second_) +
                           " killed at end of job, final window(s) picture(s) may exist!\r\n"),
            std::string::npos);
}

TEST_F(WindowCaptureTest, NoJobNoPass) {
  AddWindow(11, first_, "A");
  // Nothing is attached to this job, so the pass has no process to picture or to log, even though
  // first_ has a window on the display.
  ProcessTreeJob no_step;
  WindowPictures pictures(no_step, tools_);
  pictures.CaptureFinalPictures(state_, true);
  EXPECT_TRUE(Pictures().empty());
  EXPECT_EQ(Console().find("killed"), std::string::npos);
}

TEST_F(WindowCaptureTest, TheDelayIsCappedAndAPassEndsInsideTheAnswerDeadline) {
  for (const WindowId id : {11, 12, 13}) AddWindow(id, first_, "W" + std::to_string(id));
  state_.capture_interval = 600000;  // as a /VxJ may ask
  const auto start = now_;
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);

  // The 600000 ms asked for are cut to kMaxPictureDelayMs. The first window waits that long, the
  // second gets only what is left of kCapturePassBudget, and for the third no time remains, so W13
  // has no picture. The expected list holds as long as the budget lies between one and two full
  // delays.
  EXPECT_EQ(sleeps_,
            (std::vector<milliseconds>{milliseconds(kMaxPictureDelayMs),
                                       kCapturePassBudget - milliseconds(kMaxPictureDelayMs)}));
  EXPECT_EQ(Pictures(),
            (std::vector<std::string>{Name(first_, 1, 11, "W11"), Name(first_, 2, 12, "W12")}));
  EXPECT_EQ(display_->deadline, start + kCapturePassBudget + kCaptureGrace);
  // The kill lines do not depend on the time left: second_ is logged although the budget was used
  // up on first_.
  EXPECT_NE(Console().find(JobLine(second_)), std::string::npos);
}

TEST_F(WindowCaptureTest, ASecondRunnerWaitsForTheLockThenGoesOn) {
  AddWindow(11, first_, "A");
  fs::create_directories(fs::path(lock_path_).parent_path());
  // flock belongs to the open file, not to the process, so this separate open shuts out the
  // capture's lock just as another runner would.
  const int other = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  on_sleep_ = [&] {
    if (sleeps_.size() == 3) ::flock(other, LOCK_UN);
  };
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  // The lock is tried again after each 200 ms pause. The hook frees it during the third, so 600 ms
  // of the test's clock pass before the window is taken.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, milliseconds(200)));
  EXPECT_EQ(Pictures().size(), 1u);
  // Given back after the window.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  // Held throughout: the wait ends with the pass's time and the picture is
  // still taken.
  sleeps_.clear();
  on_sleep_ = nullptr;
  pictures.CaptureFinalPictures(state_, true);
  milliseconds waited{0};
  for (const milliseconds pause : sleeps_) waited += pause;
  EXPECT_EQ(waited, kCapturePassBudget);
  // Still one picture, since the second pass cleared the first one's before saving its own under
  // the same name.
  EXPECT_EQ(Pictures().size(), 1u);
  ::close(other);
}

TEST_F(WindowCaptureTest, AFailedGrabStillGivesEverythingBack) {
  AddWindow(11, first_, "A");
  display_->fail_grab = true;
  WindowPictures pictures(job_, tools_);
  pictures.CaptureFinalPictures(state_, true);
  EXPECT_TRUE(Pictures().empty());
  const std::vector<std::string>& calls = display_->calls;
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"topmost 11 off", "input off", "hide 11"}));
  // Opened without O_CREAT: the file must already be there from the pass, and the lock on it must
  // be free although the grab failed.
  const int lock = ::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

}  // namespace
}  // namespace vx::runner
