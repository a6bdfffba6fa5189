// The automation interface ServerTask of the real server on a private bus:
// its facts and members answer, and a user is refused on another user's task.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

constexpr char kObject[] =
    " com.pellucor.VelmoraServer /com/pellucor/VelmoraServer/ServerTask"
    " com.pellucor.VelmoraServer.ServerTask ";

// A private bus daemon that lets everyone do everything, and a server that
// finds it as its system bus.
class ServerTaskBusTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v dbus-daemon >/dev/null && command -v busctl >/dev/null") != 0) {
      GTEST_SKIP() << "dbus-daemon or busctl is missing";
    }
    const std::string config = top_ + "/bus.conf";
    socket_ = top_ + "/bus";
    WriteBytes(config,
               "<!DOCTYPE busconfig PUBLIC\n"
               " \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" + socket_ +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    FILE* daemon = ::popen(("dbus-daemon --config-file=" + config +
                            " --fork --print-pid 2>&1").c_str(), "r");
    ASSERT_NE(daemon, nullptr);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, daemon) != nullptr;
    ::pclose(daemon);
    ASSERT_TRUE(read) << "dbus-daemon printed no pid";
    bus_pid_ = std::atoi(line);
    ASSERT_GT(bus_pid_, 0) << line;
    address_ = "unix:path=" + socket_;
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (server_ > 0) StopServer();
    if (bus_pid_ > 0 && ::kill(bus_pid_, SIGTERM) == 0) {
      // It removes its socket as it ends; the folder goes only after that.
      (void)WaitFor("the bus daemon to remove its socket", [this] { return !fs::exists(socket_); });
    }
    ServerTest::TearDown();
  }

  // busctl's answer to a call or property read, made as uid (root when
  // none); its error text when it failed.
  std::string Bus(const std::string& what, std::optional<uid_t> uid = std::nullopt) {
    std::string command = "busctl --address=" + address_ + " " + what + " 2>&1";
    if (uid) {
      command = "setpriv --reuid=" + std::to_string(*uid) + " --regid=" + std::to_string(*uid) +
                " --clear-groups " + command;
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
  }

  std::string socket_;
  std::string address_;
  pid_t bus_pid_ = -1;
};

TEST_F(ServerTaskBusTest, MembersAnswerAndAnotherUsersTaskIsRefused) {
  TaskSpec other{.name = "Other", .commands = {Shell("true")}};
  other.user = vx::testing::kSecondTestUser;
  other.password = vx::testing::kSecondTestPassword;
  other.sub_user = vx::testing::kSecondTestUser;
  other.scheduled = LocalTimeIn(3600);
  StartServer();
  Drop(other, second_uid_);
  const std::string key = WaitForStatus({"Other"}, "Waiting").KeyOf("Other");

  const std::string members = Bus(std::string("introspect") + kObject);
  for (const char* member : {".CancelTask", ".HoldTask", ".MkVxDir", ".QueueLocation",
                             ".RaiseChkIfReq", ".ResumeTask", ".ServerType", ".ServerVersion",
                             ".SubmitTask", ".TaskExist", ".ValidateCredentials",
                             ".WriteTaskInfo"}) {
    EXPECT_NE(members.find(member), std::string::npos) << member << " missing:\n" << members;
  }
  EXPECT_EQ(members.find("writable"), std::string::npos) << members;
  EXPECT_EQ(Bus(std::string("get-property") + kObject + "ServerType"), "n 1\n");
  EXPECT_EQ(Bus(std::string("get-property") + kObject + "QueueLocation"),
            "s \"" + queue_ + "\"\n");
  EXPECT_EQ(Bus(std::string("call") + kObject + "TaskExist s " + key, test_uid_), "b true\n");
  EXPECT_EQ(Bus(std::string("call") + kObject + "TaskExist s 999999-None"), "b false\n");

  // vxtest may not cancel vxtest2's task: refused, logged, unchanged.
  EXPECT_EQ(Bus(std::string("call") + kObject + "CancelTask s " + key, test_uid_), "b false\n");
  EXPECT_NE(ServerLog().find("Request refused: CancelTask " + key + " from uid " +
                             std::to_string(test_uid_) + "."),
            std::string::npos)
      << ServerLog();
  EXPECT_EQ(Bus(std::string("call") + kObject + "HoldTask s " + key, second_uid_), "b true\n");
  EXPECT_EQ(WaitForStatus({"Other"}, "Waiting - Hold").StatusOf("Other"), "Waiting - Hold");
}

// SubmitTask takes a fresh file at once, without the scan's quiet period;
// the next scan saves the task and deletes the taken file.
TEST_F(ServerTaskBusTest, SubmitTaskTakesTheFileAtOnce) {
  TaskSpec mine{.name = "Mine", .commands = {Shell("true")}};
  mine.scheduled = LocalTimeIn(3600);
  StartServer();
  const std::string file = queue_ + "$InQ/Mine.vxf";
  WriteBytes(file, TaskFileText(mine));
  ASSERT_EQ(::chown(file.c_str(), test_uid_, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(Bus(std::string("call") + kObject + "SubmitTask s Mine.vxf", test_uid_), "b true\n");
  EXPECT_FALSE(fs::exists(file)) << "the file was not taken at once";
  EXPECT_EQ(Bus(std::string("call") + kObject + "SubmitTask s Mine.vxf", test_uid_), "b true\n");
  EXPECT_EQ(WaitForStatus({"Mine"}, "Waiting").KeysNamed("Mine").size(), 1u);
  EXPECT_TRUE(WaitFor("the taken file to be deleted", [this] { return InputFiles().empty(); }));
}

}  // namespace
}  // namespace vx::e2e
