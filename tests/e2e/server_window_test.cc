// The real server with its window on an X server of the test's own: an
// operator's key presses hold and resume a running task, and a picture of
// the window is kept as the test's artefact.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/settings.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/window_server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

class ServerWindowTest : public WindowServerTest {
 protected:
  // The task's status as its info file shows it.
  std::string InfoStatus(const std::string& info_path) const {
    const std::string info = ReadBytes(info_path);
    const std::size_t label = info.find("Task Status");
    if (label == std::string::npos) return "";
    const std::size_t value = info.find(": ", label);
    const std::size_t end = info.find("\r\n", value);
    return value == std::string::npos ? "" : info.substr(value + 2, end - value - 2);
  }
};

TEST_F(ServerWindowTest, KeysHoldAndResumeARunningTask) {
  StartServer();
  Drop({.name = "Shown", .commands = {PidThenSleep("shown.pid")}});
  const pid_t step = WaitForStepPid("shown.pid");
  ASSERT_GT(step, 0);
  const std::string key = WaitForStatus({"Shown"}, "Running").KeyOf("Shown");
  const std::string info = Queue().Cell(key, "RF") + "/Info.vxi";

  std::string window = OnDisplay("xdotool search --sync --onlyvisible --name '^Velmora Server'");
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  // A click into the task list's empty space gives it the focus; Home then
  // selects its first row, the running task.
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + window), "");
  const std::string geometry = OnDisplay("xdotool getwindowgeometry --shell " + window);
  const int width = std::atoi(geometry.substr(geometry.find("WIDTH=") + 6).c_str());
  const int height = std::atoi(geometry.substr(geometry.find("HEIGHT=") + 7).c_str());
  ASSERT_GT(width, 0) << geometry;
  OnDisplay("xdotool mousemove --window " + window + " " + std::to_string(width * 6 / 10) + " " +
            std::to_string(height / 2) + " click 1");
  OnDisplay("xdotool key --window " + window + " Home");

  OnDisplay("xdotool key --window " + window + " ctrl+h");
  EXPECT_TRUE(WaitFor("the info file to say the task is held", [&] {
    return InfoStatus(info) == "Running - Hold";
  })) << InfoStatus(info);
  OnDisplay("xdotool key --window " + window + " ctrl+r");
  EXPECT_TRUE(WaitFor("the info file to say the task runs again", [&] {
    return InfoStatus(info) == "Running";
  })) << InfoStatus(info);

  // The picture of the window stays beside the test program for a look.
  OnDisplay("import -window root vxserv-window.png");
  EXPECT_EQ(Queue().StatusOf("Shown"), "Running");
}

// The View menu's keys open the server log and the options; the log closes
// with its Close button, and a stop of the system while the options are open
// ends the server cleanly without writing them.
TEST_F(ServerWindowTest, KeysOpenTheLogViewerAndTheOptions) {
  StartServer();
  const std::string window = WindowNamed("^Velmora Server");
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + window), "");
  OnDisplay("xdotool key --window " + window + " ctrl+l");
  const std::string log = WindowNamed("^Velmora Server Log$");
  ASSERT_FALSE(log.empty());
  // Close is the bottom right button (a dialog without a window manager
  // takes no keys here, so the mouse presses it).
  const std::string geometry = OnDisplay("xdotool getwindowgeometry --shell " + log);
  const int width = std::atoi(geometry.substr(geometry.find("WIDTH=") + 6).c_str());
  const int height = std::atoi(geometry.substr(geometry.find("HEIGHT=") + 7).c_str());
  ASSERT_GT(width, 0) << geometry;
  OnDisplay("xdotool mousemove --window " + log + " " + std::to_string(width - 40) + " " +
            std::to_string(height - 22) + " click 1");
  ASSERT_TRUE(WaitFor("the log viewer to close", [&] {
    return OnDisplay("xdotool search --onlyvisible --name '^Velmora Server Log$'").empty();
  }));

  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + window), "");
  OnDisplay("xdotool key --window " + window + " ctrl+o");
  ASSERT_FALSE(WindowNamed("^Options$").empty());
  EXPECT_EQ(StopServer(), 0);
  EXPECT_EQ(settings_.settings().ReadServerSetting(kSectionServerSettings, "KqP", "<none>"),
            "<none>");
}

// A first start without a queue folder asks for one; OK with a new folder
// makes it and the server goes on to serve it.
TEST_F(ServerWindowTest, FirstStartAsksForTheQueueFolderAndGoesOn) {
  SetSetting("ServPath", "");
  SpawnServer();
  std::string dialog =
      OnDisplay("xdotool search --sync --onlyvisible --name '^Velmora Server Queue Folder$'");
  dialog = dialog.substr(0, dialog.find('\n'));
  ASSERT_FALSE(dialog.empty());
  ASSERT_EQ(OnDisplay("xdotool windowfocus --sync " + dialog), "");
  const std::string chosen = top_ + "/chosen";
  OnDisplay("xdotool key --window " + dialog + " ctrl+a");
  OnDisplay("xdotool type --window " + dialog + " '" + chosen + "'");
  OnDisplay("xdotool key --window " + dialog + " Return");

  // Where the share cannot be made (no Samba) a box says so, and the folder
  // is used all the same.
  ASSERT_TRUE(WaitFor("the server to serve the chosen folder", [&] {
    if (ServerOutput().find("serving the queue in " + chosen + "/") != std::string::npos) {
      return true;
    }
    std::string box = OnDisplay("xdotool search --onlyvisible --name '^Velmora Server$'");
    box = box.substr(0, box.find('\n'));
    if (!box.empty() && box.find_first_not_of("0123456789") == std::string::npos) {
      OnDisplay("xdotool key --window " + box + " Return");
    }
    return false;
  })) << ServerOutput();
  for (const char* folder : {"$InQ", "$JobQ", "$JobR", "$Data"}) {
    EXPECT_TRUE(fs::is_directory(chosen + "/" + folder)) << folder;
  }
  EXPECT_EQ(StopServer(), 0);
}

// At twice the scale a placement saved at the normal one is twice as many
// pixels: larger than the screen, it is fitted to the screen the window
// opens on, so that no part of the window (the step list, the status bar)
// is off it.
class ScaledWindowTest : public WindowServerTest {
 protected:
  ScaledWindowTest() {
    screen_size_ = "1600x1000";
    server_env_ = {"QT_SCALE_FACTOR=2"};
  }
};

TEST_F(ScaledWindowTest, SavedPlacementLargerThanTheScreenIsFittedToIt) {
  // 1200 x 720 pixels at 96 dots per inch, from 200, 100.
  const std::pair<const char*, const char*> saved[] = {{"MainLeft", "3000"},
                                                       {"MainTop", "1500"},
                                                       {"MainWidth", "18000"},
                                                       {"MainHeight", "10800"},
                                                       {"WinState", "0"}};
  for (const auto& [name, value] : saved) {
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionStartSet, name, value), 0) << name;
  }
  StartServer();
  const std::string window = WindowNamed("^Velmora Server");
  ASSERT_FALSE(window.empty());
  std::string geometry;
  const auto field = [&geometry](const std::string& name) {
    const std::size_t at = geometry.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + name.size() + 1);
  };
  // Without a window manager the screen is the whole of the display.
  EXPECT_TRUE(WaitFor("the window to lie inside the screen", [&] {
    geometry = OnDisplay("xdotool getwindowgeometry --shell " + window);
    return field("X") >= 0 && field("Y") >= 0 && field("WIDTH") > 0 &&
           field("X") + field("WIDTH") <= 1600 && field("Y") + field("HEIGHT") <= 1000;
  })) << geometry;
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
}  // namespace vx::e2e
