// Client request files through the real server: a user holds, resumes and
// cancels their own task, queued or running, and is refused on another
// account's; credentials checks are answered into files only the requester
// reads; folders are made only inside the sender's own account folder; a
// request file that ends inside a record is logged and removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

// Request files are dropped as task files are (DropFile: owned by their
// sender, renamed into place); the server takes one once its change time
// is two seconds old.
class RequestFileTest : public ServerTest {
 protected:
  // Waits until the request file has been handled (it is gone).
  void WaitHandled(const std::string& name) {
    const std::string path = queue_ + "$InQ/" + name;
    ASSERT_TRUE(WaitFor("the request file " + name + " to be handled",
                        [&] { return ::access(path.c_str(), F_OK) != 0; }));
  }

  // Waits until the saved status of the one task named name is exactly status.
  void WaitForExactStatus(const std::string& name, const std::string& status) {
    std::string seen;
    const bool reached = WaitFor("task " + name + " to be \"" + status + "\"", [&] {
      const std::optional<QueueSnapshot> queue = QueueSnapshot::Read(queue_);
      if (!queue) return false;
      seen = queue->StatusOf(name);
      return seen == status;
    });
    if (!reached) ADD_FAILURE() << "last saved status of " << name << ": \"" << seen << "\"";
  }

  // Waits until the server log holds text.
  void WaitForLog(const std::string& text) {
    ASSERT_TRUE(WaitFor("the server log to say: " + text,
                        [&] { return ServerLog().find(text) != std::string::npos; }));
  }
};

// The state letter of a process in /proc (R, S, T, Z...); '\0' when gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// The nice value of a process from /proc; 99 when it is gone.
int NiceOf(pid_t pid) {
  const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 99;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // State is field 3 and nice field 19 of the whole line.
  for (int n = 3; n <= 19; ++n) {
    if (!(fields >> field)) return 99;
  }
  return std::atoi(field.c_str());
}

std::string Record(const std::string& verb, const std::string& key) {
  return verb + "," + key + ",,,\r\n";
}

TEST_F(RequestFileTest, OwnerSteersQueuedTaskAndOtherAccountIsRefused) {
  StartServer();
  Drop({.name = "Queued", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(3600)});
  const std::string key = WaitForStatus({"Queued"}, "Waiting").KeyOf("Queued");
  ASSERT_FALSE(key.empty());

  // Another account may not cancel it: the task stays as it was.
  DropFile("foreign.urf", Record("CANCEL", key), second_uid_);
  WaitHandled("foreign.urf");
  WaitForLog("Request refused: CANCEL " + key + " from uid " + std::to_string(second_uid_) + ".");
  EXPECT_EQ(Queue().StatusOf("Queued"), "Waiting");

  DropFile("hold.urf", Record("hold", key), test_uid_);
  WaitForExactStatus("Queued", "Waiting - Hold");
  DropFile("resume.urf", Record("RESUME", key), test_uid_);
  WaitForExactStatus("Queued", "Waiting");
  DropFile("cancel.urf", Record("CANCEL", key), test_uid_);
  WaitForExactStatus("Queued", "Complete - Cancelled");
  WaitHandled("cancel.urf");

  // Only the foreign request was refused.
  const std::string log = ServerLog();
  EXPECT_EQ(log.find("Request refused: HOLD"), std::string::npos) << log;
  EXPECT_EQ(log.find("Request refused: RESUME"), std::string::npos) << log;
  EXPECT_EQ(log.find("from uid " + std::to_string(test_uid_) + "."), std::string::npos) << log;
}

TEST_F(RequestFileTest, FolderRequestsMakeOnlyTheSendersOwnFolders) {
  StartServer();
  // The first task makes the account folder; a user makes folders inside it.
  Drop({.name = "First", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(3600)});
  WaitForStatus({"First"}, "Waiting");
  const std::string root = queue_.substr(0, queue_.size() - 1);
  const std::string user = vx::testing::kTestUser;
  const std::string other = vx::testing::kSecondTestUser;
  const std::string own = root + "/$LOCALS$/" + user + "/Planned";
  const std::string foreign = root + "/$LOCALS$/" + other + "/Planted";
  const std::string inside_input = root + "/$InQ/Hidden";
  DropFile("folders.urf",
           "DIRECTORY," + user + ",$LOCALS$," + own + ",4\r\n" + "DIRECTORY," + other +
               ",$LOCALS$," + foreign + ",4\r\n" + "DIRECTORY," + user + ",$LOCALS$," +
               inside_input + ",3\r\n",
           test_uid_);
  WaitHandled("folders.urf");
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::exists(own + "/Velmora.ctf"));
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(inside_input));
  const std::string log = ServerLog();
  EXPECT_NE(log.find("Request refused: DIRECTORY " + foreign + " from uid " +
                     std::to_string(test_uid_) + "."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Request refused: DIRECTORY " + own), std::string::npos) << log;
}

TEST_F(RequestFileTest, CredentialsAreAnsweredToTheRequesterAlone) {
  StartServer();
  const std::string user = vx::testing::kTestUser;
  DropFile("check.urf",
           "CREDENTIALS," + user + "," + EncipheredPassword(vx::testing::TestPassword()) +
               ",,granted.urr\r\n" + "CREDENTIALS," + user + "," +
               EncipheredPassword("not the password") + ",,denied.urr\r\n",
           test_uid_);
  DropFile("cut.urf", "HOLD,000001-Nothing", test_uid_);

  const std::string answers = queue_ + "$JobR/";
  ASSERT_TRUE(WaitFor("both answer files", [&] {
    return ::access((answers + "granted.urr").c_str(), F_OK) == 0 &&
           ::access((answers + "denied.urr").c_str(), F_OK) == 0;
  }));
  EXPECT_EQ(ReadBytes(answers + "granted.urr"), "Granted\r\n");
  const std::string denied = ReadBytes(answers + "denied.urr");
  EXPECT_TRUE(denied.starts_with("Access Denied.\n\n")) << denied;
  EXPECT_TRUE(denied.ends_with("\r\n")) << denied;
  for (const char* name : {"granted.urr", "denied.urr"}) {
    struct stat answer {};
    ASSERT_EQ(::lstat((answers + name).c_str(), &answer), 0) << name;
    EXPECT_TRUE(S_ISREG(answer.st_mode)) << name;
    EXPECT_EQ(answer.st_uid, test_uid_) << name;
    EXPECT_EQ(answer.st_mode & 07777, 0600u) << name;
  }
  WaitHandled("check.urf");

  // The file that ends inside its record is logged and removed.
  WaitHandled("cut.urf");
  WaitForLog("Error occurred while reading user request!");
  EXPECT_NE(ServerLog().find("$InQ/cut.urf"), std::string::npos) << ServerLog();
  // The password is never written into the log.
  EXPECT_EQ(ServerLog().find(vx::testing::TestPassword()), std::string::npos);
}

TEST_F(RequestFileTest, RunningTaskIsHeldResumedAndCancelledWithItsCleanupStep) {
  StartServer();
  StopServer();
  // The cleanup steps of a cancelled task get no time and no units by
  // default: the first look at a running cleanup step would end it.
  WriteClasses([](ResourceClasses& classes) {
    classes.weights[3] = 1e9;
    classes.weights[4] = 600;
  });
  StartServer();
  const std::string marker = shared_ + "cleanup.mark";
  Drop({.name = "Steered",
        .commands = {PidThenSleep("steered.pid"), Shell("echo cleaned > " + marker)},
        .cpu_priority = "13",
        .return_windows = {{1, 1}, {99, 99}}});
  const pid_t step = WaitForStepPid("steered.pid");
  ASSERT_GT(step, 0);
  // Code 13 is a nice value of 7 under the normal policy.
  EXPECT_EQ(NiceOf(step), 7);
  const std::string key = WaitForStatus({"Steered"}, "Running").KeyOf("Steered");
  ASSERT_FALSE(key.empty());

  DropFile("hold.urf", Record("HOLD", key), test_uid_);
  WaitForExactStatus("Steered", "Running - Hold");
  EXPECT_TRUE(WaitFor("the step to be stopped", [&] { return ProcessState(step) == 'T'; }));

  DropFile("resume.urf", Record("RESUME", key), test_uid_);
  WaitForExactStatus("Steered", "Running");
  EXPECT_TRUE(WaitFor("the step to run on", [&] {
    const char state = ProcessState(step);
    return state != '\0' && state != 'T';
  }));

  DropFile("cancel.urf", Record("CANCEL", key), test_uid_);
  const QueueSnapshot queue = WaitForStatus({"Steered"}, "Complete");
  EXPECT_TRUE(WaitFor("the cancelled step to end", [&] { return ProcessGone(step); }));
  EXPECT_EQ(queue.Cell(key, "Status"), "Complete - Cancelled");
  EXPECT_EQ(queue.StepCell(key, 1, "StepStatus"), "Complete - Cancelled");
  EXPECT_EQ(queue.StepCell(key, 1, "StepRC"), "99");
  // The cleanup step ran in its window of 99.
  EXPECT_EQ(ReadBytes(marker), "cleaned\n");
  EXPECT_EQ(queue.StepCell(key, 2, "StepStatus"), "Complete");
  const std::string report = ReadBytes(queue.Cell(key, "RF") + "/Steered.txt");
  EXPECT_NE(report.find("Cancelling..."), std::string::npos) << report;
  EXPECT_LT(PositionOf(report, "Cancelling..."),
            PositionOf(report, Label("Step 2 Status:") + "Running"))
      << report;
}

}  // namespace
}  // namespace vx::e2e
