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
               "<busconfig><type>system</type><listen>unix:path=" +
                   socket_ +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    FILE* daemon =
        ::popen(("dbus-daemon --config-file=" + config + " --fork --print-pid 2>&1").c_str(), "r");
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

TEST_F(ServerTaskBusTest, FactsAndTheOwnersControlOfAQueuedTask) {
  TaskSpec other{.name = "Other", .commands = {Shell("true")}};
  other.user = vx::testing::kSecondTestUser;
  other.password = vx::testing::SecondTestPassword();
  other.sub_user = vx::testing::kSecondTestUser;
  other.scheduled = LocalTimeIn(3600);
  StartServer();
  Drop(other, second_uid_);
  const std::string key = WaitForStatus({"Other"}, "Waiting").KeyOf("Other");

  const std::string members = Bus(std::string("introspect") + kObject);
  for (const char* member :
       {".CancelTask", ".HoldTask", ".MkVxDir", ".QueueLocation", ".RaiseChkIfReq", ".ResumeTask",
        ".ServerType", ".ServerVersion", ".SubmitTask", ".TaskExist", ".ValidateCredentials",
        ".WriteTaskInfo"}) {
    EXPECT_NE(members.find(member), std::string::npos) << member << " missing:\n" << members;
  }
  EXPECT_EQ(members.find("writable"), std::string::npos) << members;
  EXPECT_EQ(Bus(std::string("get-property") + kObject + "ServerType", test_uid_), "n 1\n");
  EXPECT_EQ(Bus(std::string("get-property") + kObject + "ServerVersion", test_uid_),
            "s \"1.0.0\"\n");
  EXPECT_EQ(Bus(std::string("get-property") + kObject + "QueueLocation", test_uid_),
            "s \"" + queue_ + "\"\n");
  EXPECT_EQ(Bus(std::string("call") + kObject + "TaskExist s " + key, test_uid_), "b true\n");
  EXPECT_EQ(Bus(std::string("call") + kObject + "TaskExist s 999999-None"), "b false\n");

  // vxtest may not act on vxtest2's task: refused, logged, unchanged.
  for (const std::string member : {"CancelTask", "HoldTask", "ResumeTask"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(Bus(std::string("call") + kObject + member + " s " + key, test_uid_), "b false\n");
    EXPECT_NE(ServerLog().find("Request refused: " + member + " " + key + " from uid " +
                               std::to_string(test_uid_) + "."),
              std::string::npos)
        << ServerLog();
  }
  EXPECT_EQ(Queue().StatusOf("Other"), "Waiting");

  // Its owner holds it (twice is still true), resumes it and cancels it.
  const auto call = [&](const std::string& member) {
    return Bus(std::string("call") + kObject + member + " s " + key, second_uid_);
  };
  EXPECT_EQ(call("HoldTask"), "b true\n");
  EXPECT_EQ(call("HoldTask"), "b true\n");
  EXPECT_EQ(Queue().StatusOf("Other"), "Waiting - Hold");
  EXPECT_EQ(call("ResumeTask"), "b true\n");
  EXPECT_EQ(Queue().StatusOf("Other"), "Waiting");

  // The info file is written again on demand; an unknown key is false and
  // leaves no log entry, which any caller could otherwise flood.
  const std::string info = Queue().Cell(key, "RF") + "/Info.vxi";
  ASSERT_TRUE(fs::remove(info)) << info;
  EXPECT_EQ(Bus(std::string("call") + kObject + "WriteTaskInfo s " + key, test_uid_), "b true\n");
  EXPECT_TRUE(ReadBytes(info).starts_with("Task Name")) << ReadBytes(info);
  EXPECT_NE(ReadBytes(info).find(": Other\r\n"), std::string::npos) << ReadBytes(info);
  EXPECT_EQ(Bus(std::string("call") + kObject + "WriteTaskInfo s 999999-None", test_uid_),
            "b false\n");
  EXPECT_EQ(ServerLog().find("Error occurred while writing task info file"), std::string::npos)
      << ServerLog();

  EXPECT_EQ(call("CancelTask"), "b true\n");
  const QueueSnapshot queue = Queue();
  EXPECT_EQ(queue.StatusOf("Other"), "Complete - Cancelled");
  EXPECT_EQ(queue.Cell(key, "RepCancel"), "0");
  EXPECT_EQ(call("CancelTask"), "b false\n") << "a complete task is cancelled no more";
  EXPECT_EQ(call("TaskExist"), "b true\n") << "a complete task stays until its time is up";
}

TEST_F(ServerTaskBusTest, CredentialsFoldersAndRequestFilesForTheCaller) {
  StartServer();
  const std::string user = vx::testing::kTestUser;
  const std::string root = queue_.substr(0, queue_.size() - 1);
  const auto call = [&](const std::string& member_and_arguments, uid_t uid) {
    return Bus(std::string("call") + kObject + member_and_arguments, uid);
  };

  // The credentials check answers with the server's texts; CUserID is unused.
  EXPECT_EQ(
      call("ValidateCredentials ssss " + user + " '" + vx::testing::TestPassword() + "' '' ignored",
           test_uid_),
      "s \"Granted\"\n");
  EXPECT_TRUE(call("ValidateCredentials ssss " + user + " wrong '' ''", test_uid_)
                  .starts_with("s \"Access Denied."));
  EXPECT_EQ(call("ValidateCredentials ssss '$LOCALUSER$' x '' ''", test_uid_),
            "s \"Velmora Server Requires Logon. Please Change Your Logon To Run As Specific "
            "User.\"\n");
  EXPECT_EQ(ServerLog().find(vx::testing::TestPassword()), std::string::npos);

  // A user makes folders inside their own account folder (which the first
  // task made) with a task mode, nowhere else.
  TaskSpec mine{.name = "Mine", .commands = {Shell("true")}, .scheduled = LocalTimeIn(3600)};
  Drop(mine);
  const std::string key = WaitForStatus({"Mine"}, "Waiting").KeyOf("Mine");
  const std::string own = root + "/$LOCALS$/" + user + "/Made";
  EXPECT_EQ(call("MkVxDir ssss " + user + " '$LOCALS$' '" + own + "' 3", test_uid_), "b true\n");
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::exists(own + "/Velmora.ctf"));
  const struct {
    std::string user, path, mode;
  } refused[] = {
      {vx::testing::kSecondTestUser, root + "/$LOCALS$/" + vx::testing::kSecondTestUser + "/Theirs",
       "3"},
      {user, root + "/$LOCALS$/" + user + "/Open", "0"},
      {user, root + "/$LOCALS$/" + user, "3"},
      {user, root + "/$InQ/Inside", "3"},
      {user, top_ + "/Outside", "3"},
      {user, root + "/$LOCALS$/" + user + "/../Escape", "3"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("MkVxDir ssss " + c.user + " '$LOCALS$' '" + c.path + "' " + c.mode, test_uid_),
              "b false\n");
    if (c.path != root + "/$LOCALS$/" + user) {
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  EXPECT_EQ(call("MkVxDir ssss " + std::string(vx::testing::kSecondTestUser) + " '' " + root +
                     "/Shared 1",
                 0),
            "b true\n")
      << "root makes folders anywhere inside the queue";

  // RaiseChkIfReq takes the caller's own request file at once; another
  // user's file, a task file and a path outside the input folder are left.
  const std::string input = queue_ + "$InQ/";
  const auto place = [&](const std::string& name, const std::string& bytes, uid_t owner) {
    WriteBytes(input + name, bytes);
    EXPECT_EQ(::chown((input + name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  place("theirs.urf", "HOLD," + key + ",,,\r\n", second_uid_);
  place("task.vxf", "HOLD," + key + ",,,\r\n", test_uid_);
  for (const std::string& path : {input + "theirs.urf", input + "task.vxf", top_ + "/x.urf"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("RaiseChkIfReq s '" + path + "'", test_uid_), "b false\n");
  }
  EXPECT_TRUE(fs::exists(input + "theirs.urf"));
  EXPECT_TRUE(fs::exists(input + "task.vxf"));
  fs::remove(input + "theirs.urf");
  fs::remove(input + "task.vxf");
  EXPECT_EQ(Queue().StatusOf("Mine"), "Waiting");

  place("mine.urf", "HOLD," + key + ",,,\r\n", test_uid_);
  EXPECT_EQ(call("RaiseChkIfReq s '" + input + "mine.urf'", test_uid_), "b true\n");
  EXPECT_FALSE(fs::exists(input + "mine.urf"));
  EXPECT_EQ(Queue().StatusOf("Mine"), "Waiting - Hold");
  // "" handles every request file there is.
  place("again.urf", "RESUME," + key + ",,,\r\n", test_uid_);
  EXPECT_EQ(call("RaiseChkIfReq s ''", test_uid_), "b true\n");
  EXPECT_FALSE(fs::exists(input + "again.urf"));
  EXPECT_EQ(Queue().StatusOf("Mine"), "Waiting");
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

// SubmitTask given a path answers false and logs the refusal, whether the
// path points outside the queue or into the input folder; nothing is
// queued. A plain name that is not there answers true.
TEST_F(ServerTaskBusTest, SubmitTaskRefusesAPath) {
  TaskSpec mine{.name = "Pathed", .commands = {Shell("true")}};
  mine.scheduled = LocalTimeIn(3600);
  StartServer();
  const std::string file = queue_ + "$InQ/.Pathed.vxf";
  WriteBytes(file, TaskFileText(mine));
  ASSERT_EQ(::chown(file.c_str(), test_uid_, static_cast<gid_t>(-1)), 0);
  const std::string uid = std::to_string(test_uid_);
  for (const std::string& path : {std::string("/etc/passwd"), file}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Bus(std::string("call") + kObject + "SubmitTask s '" + path + "'", test_uid_),
              "b false\n");
    const std::string refusal = "Request refused: SubmitTask " + path + " from uid " + uid + ".";
    EXPECT_TRUE(WaitFor("the refusal in the server log",
                        [&] { return ServerLog().find(refusal) != std::string::npos; }));
  }
  EXPECT_EQ(Bus(std::string("call") + kObject + "SubmitTask s Absent.vxf", test_uid_), "b true\n");
  EXPECT_EQ(StopServer(), 0);
  EXPECT_TRUE(Queue().Keys().empty()) << "a path queued a task";
  EXPECT_TRUE(fs::exists(file)) << "the file a path named was touched";
}

}  // namespace
}  // namespace vx::e2e
