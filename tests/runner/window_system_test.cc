// The X side of the pictures: reading DISPLAY and authority files, a display
// that never answers, and a real capture on an Xvfb of the test's own.
#include "platform/window_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/owned_fd.h"
#include "platform/x_connection.h"
#include "runner/runner_harness.h"
#include "runner/window_capture.h"
#include "support/test_xvfb.h"
#include "support/x_map_state.h"
#include "tests/support/jpeg_decode.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Runs ParseLocalDisplay over two tables: the texts it must accept, with the numbers expected from
// each, and the texts it must refuse. The failing text is streamed into each message, since both
// loops share their assertions.
TEST(ParseLocalDisplayTest, TakesLocalDisplaysOnly) {
  // Each row holds the text, the display number and the screen. A text without a dot gives screen
  // 0: "unix:3" is display 3, screen 0, while "unix:4.2" is display 4, screen 2.
  const std::tuple<const char*, int, int> good[] = {
      {":0", 0, 0}, {":12.1", 12, 1}, {"unix:3", 3, 0}, {"unix:4.2", 4, 2}};
  for (const auto& [text, number, screen] : good) {
    LocalDisplay display;
    ASSERT_TRUE(ParseLocalDisplay(text, &display)) << text;
    EXPECT_EQ(display.number, number) << text;
    EXPECT_EQ(display.screen, screen) << text;
  }
  // The refused forms include a missing colon, missing or non-numeric parts, a negative number, a
  // host name or path before the colon, a second dot and a number that is too large.
  for (const char* bad : {"", "0", ":", ":x", ":1.", ":-1", "host:0", "localhost:10.0",
                          "/tmp/socket:0", ":1.2.3", ":999999", "unix:"}) {
    LocalDisplay display;
    EXPECT_FALSE(ParseLocalDisplay(bad, &display)) << bad;
  }
}

// One entry of an authority file.
std::string AuthEntry(std::uint16_t family, const std::string& address, const std::string& number,
                      const std::string& name, const std::string& data) {
  // Numbers in an authority file are 16 bits with the high byte first, so family 256 becomes the
  // bytes 01 00.
  std::string entry{static_cast<char>(family >> 8), static_cast<char>(family & 0xFF)};
  for (const std::string* field : {&address, &number, &name, &data}) {
    // Each field is its length and then its bytes: the 18 characters of the cookie name are
    // preceded by 00 12, and an empty field is just 00 00.
    entry += static_cast<char>(field->size() >> 8);
    entry += static_cast<char>(field->size() & 0xFF);
    entry += *field;
  }
  return entry;
}

TEST(FindLocalCookieTest, PicksTheEntryOfThisHostAndDisplay) {
  const std::string cookie = "MIT-MAGIC-COOKIE-1";
  // The first three entries each differ from a request for box, display 5, in one field only, so
  // skipping any one of the checks would return the wrong data. The last has the wildcard family
  // 65535 and an empty address and number.
  const std::string file = AuthEntry(256, "otherhost", "5", cookie, "wrong host") +
                           AuthEntry(256, "box", "4", cookie, "wrong number") +
                           AuthEntry(256, "box", "5", "XDM-AUTHORIZATION-1", "wrong kind") +
                           AuthEntry(256, "box", "5", cookie, "right") +
                           AuthEntry(65535, "", "", cookie, "wild");
  XAuthCookie found;
  ASSERT_TRUE(FindLocalCookie(file, "box", 5, &found));
  EXPECT_EQ(found.data, "right");
  // No entry names display 7, so the wildcard at the end answers.
  ASSERT_TRUE(FindLocalCookie(file, "box", 7, &found));
  EXPECT_EQ(found.data, "wild");
  // Cutting three bytes leaves the last entry announcing four bytes of data with one present. Host
  // "else" matches none of the whole entries, so a result could come only from the truncated one.
  EXPECT_FALSE(FindLocalCookie(file.substr(0, file.size() - 3), "else", 7, &found));
  EXPECT_FALSE(FindLocalCookie("", "box", 5, &found));
}

// A socket at the place of display n that takes connections and never says
// a word: the X setup must give up at its deadline.
TEST(ConnectLocalDisplayTest, AServerThatNeverAnswersIsGivenUpAtTheDeadline) {
  ::mkdir("/tmp/.X11-unix", 01777);
  // Tries 990 to 999, to keep clear of displays in use; reaching 1000 means all ten are taken and
  // fails the test.
  int number = 990;
  while (number < 1000 && fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  ASSERT_LT(number, 1000);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // No accept is needed: the kernel completes connections into the backlog, so the client connects
  // and then waits for a setup reply.
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const auto start = steady_clock::now();
  auto windows = OpenX11WindowSystem({":" + std::to_string(number), std::string()},
                                     start + std::chrono::milliseconds(300));
  EXPECT_EQ(windows, nullptr);
  // The bound is far above the 300 ms deadline, so a slow machine does not fail the test but a
  // wait without end does.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  ::unlink(path.c_str());
}

// A client of the display in a process of its own: one window of 120 x 80
// at (10, 20), red, with the title given; its id goes to ready_fd, and it
// lives until hold_fd is closed.
[[noreturn]] void RunWindowClient(const std::string& display, const char* title, int ready_fd,
                                  int hold_fd) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // _exit, because this is a forked copy of the test program: exit would run its exit handlers and
  // flush its copied stdio buffers.
  if (xcb_connection_has_error(c)) ::_exit(1);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {0xFF0000};  // the background: red on a 24-bit TrueColor screen
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 20, 120, 80, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(title)), title);
  xcb_map_window(c, window);
  // The server handles a client's requests in order, so this reply proves the window is created,
  // titled and mapped before its id is sent.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all of it done
  if (::write(ready_fd, &window, sizeof(window)) != sizeof(window)) ::_exit(1);
  char byte;
  // read returns 0 only when every write end of the pipe is closed, which is why the child closes
  // its own copy of hold[1] first.
  while (::read(hold_fd, &byte, 1) > 0) {
  }
  xcb_disconnect(c);
  ::_exit(0);
}

TEST(XvfbCaptureTest, TheStepsWindowIsPicturedOnATriggerAndOnAKill) {
  vx::testing::TestXvfb xvfb;
  if (!xvfb.ok())
    GTEST_SKIP() << "Xvfb is not installed: the capture on a real display is not tested";
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(hold[1]);
    RunWindowClient(xvfb.display(), "Report.txt - Editor", ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  xcb_window_t window = 0;
  // If the client exits early, read returns 0 instead of blocking, because the parent has already
  // closed its own copy of the write end.
  const bool started = ::read(ready[0], &window, sizeof(window)) == sizeof(window);
  ::close(ready[0]);
  auto end_client = [&] {
    ::close(hold[1]);
    ::waitpid(client, nullptr, 0);
  };
  if (!started) {
    // Must come before FAIL, which returns from the test at once and would leave the client
    // running.
    end_client();
    FAIL() << "the window client did not start";
  }

  vx::testing::RunFolders folders;
  runner::RunState state;
  state.record = folders.SampleRecord("step");
  state.record.cs_time_delay = 50;
  state.capture_interval = 50;
  state.environment = {"DISPLAY=" + xvfb.display()};
  ASSERT_EQ(state.console.OpenConsole("test", 200, 100), 1);
  runner::ProcessTreeJob job;
  job.Attach(client);
  runner::CaptureTools tools;
  tools.lock_path = folders.registry_root() + "/Capture.lock";
  runner::WindowPictures pictures(job, tools);
  // The expected name is built from the client's pid, the window id and the title, with the dot of
  // "Report.txt" turned into an underscore.
  const std::string picture = folders.run_folder() +
                              runner::PictureBaseName(client, 1, window, "Report_txt - Editor") +
                              ".jpg";

  // A trigger: the picture, and the window back on the screen.
  std::ofstream(folders.run_folder() + runner::kTriggerFileName) << "x";
  pictures.TestTriggerFile(state);
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_EQ(vx::testing::MapState(xvfb.display(), window), XCB_MAP_STATE_VIEWABLE);

  // A kill: the picture again, the window left hidden, the line written.
  fs::remove(picture);
  pictures.CaptureFinalPictures(state, true);
  vx::testing::DecodedJpeg decoded;
  ASSERT_TRUE(vx::testing::DecodeJpeg(vx::testing::ReadWholeFile(picture), &decoded)) << picture;
  EXPECT_EQ(decoded.width, 120);
  EXPECT_EQ(decoded.height, 80);
  // The middle of the 120 x 80 picture. JPEG is lossy, so the colour is tested against bounds and
  // not for exactly FF0000.
  const std::uint8_t* rgb = decoded.At(60, 40);
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[1], 60);
  EXPECT_LT(rgb[2], 60);
  EXPECT_EQ(vx::testing::MapState(xvfb.display(), window), XCB_MAP_STATE_UNMAPPED);
  state.console.Drain();
  // The client was attached to the job by its pid, and the same number is expected as both process
  // and job.
  EXPECT_NE(state.console.ConsoleText().find("Process #" + std::to_string(client) + "  Job #" +
                                             std::to_string(client) + " killed at end of job"),
            std::string::npos);
  end_client();
}

}  // namespace
}  // namespace vx
