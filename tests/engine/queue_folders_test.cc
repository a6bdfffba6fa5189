/*
 * Runs the queue folder code against a real file system and compares the access lists, marker
 * files and log text it leaves behind. The main fixture supplies a scratch root, settings, tables
 * and a fake clock; a test stores ServPath first, because the folder check reads it, and then
 * makes single task folders below the checked root. The pruning fixture adds one queued task and
 * dated run folders on top of that. The plain tests at the end of each group cover path building,
 * the derived root paths and the calendar, which follows the open root. Tests that grant rights to
 * accounts or groups skip themselves when not run as root.
 */
#include "engine/queue_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "store/non_working_days.h"
#include "store/settings.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "tests/support/acl_scratch.h"
#include "tests/support/sample_queue.h"
#include "tests/support/test_account.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
using vx::testing::AccessText;
using vx::testing::DefaultText;

// The time is that of the fixture's clock_, so the two have to change together. The text ends in
// CR LF.
constexpr char kCreated[] = "Velmora Folder Created On: 2024-03-05 08:09:10\r\n";

// A file that cannot be opened gives "", the same as an empty one, so tests that care about
// absence ask fs::exists instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A queue root in an ACL-capable scratch folder, a private settings store
// and server log, and a fixed clock.
class QueueFoldersTest : public vx::testing::AclScratch {
 protected:
  // A skip or fatal failure in the base SetUp ends only that function, so it is tested here before
  // root_ is used. queue_ is merely named, not created: some tests need the folder check to make
  // it, others make it beforehand with rights or contents of their own.
  void SetUp() override {
    AclScratch::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directory(root_ + "/log");
    state_.log.Repoint(root_ + "/log/");
    queue_ = root_ + "/queue";
    tables_.DefineColumns();
  }

  // An ASSERT in a helper ends the helper alone; the calling test goes on after a failed save.
  void Set(std::string_view name, std::string_view value) {
    ASSERT_EQ(store_.settings().SaveServerSetting(kSectionServerSettings, name, value), 0);
  }
  // The log grows through the whole test, so a search also finds entries of earlier calls. A test
  // that needs the text of one call has to cut off what was there before.
  std::string Log() const { return ReadAll(root_ + "/log/SrvLog.txt"); }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so Lists
  // reports "<no folder>" for a link instead of the rights of its target.
  static int Open(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // The access and default lists of a folder, "access|default".
  static std::string Lists(const std::string& path) {
    const int fd = Open(path);
    if (fd < 0) return "<no folder>";
    std::string text = AccessText(fd) + "|" + DefaultText(fd);
    ::close(fd);
    return text;
  }
  // A queue made by CheckQueueFolders, for the tests of later levels.
  void MakeQueue() {
    // ServPath is stored before the check, which fails when the setting is empty.
    Set("ServPath", queue_ + "/");
    ASSERT_TRUE(folders_.CheckQueueFolders(queue_ + "/")) << Log();
  }
  // Root is needed besides the two accounts, since the tests that ask this grant rights to them or
  // hand folders over to them.
  static bool HaveTestAccounts() {
    return ::getpwnam(vx::testing::kTestUser) != nullptr &&
           ::getpwnam(vx::testing::kSecondTestUser) != nullptr && ::geteuid() == 0;
  }

  // Members are built in the order of declaration: tables_ and state_ take the settings of store_,
  // state_ also takes clock_ and random_, and folders_ takes both tables_ and state_. Moving one
  // above something it uses would hand out a reference to an object not yet built.
  vx::testing::TempSettingsStore store_;
  std::string queue_;
  QueueTables tables_{store_.settings()};
  // Given as local time, so the expected creation text is the same in whatever time zone the test
  // runs.
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 5} +
                   std::chrono::hours{8} + std::chrono::minutes{9} + std::chrono::seconds{10}};
  SystemRandom random_;
  ServerState state_{clock_, random_, store_.settings()};
  QueueFolders folders_{tables_, state_};
};

TEST_F(QueueFoldersTest, CheckQueueFoldersMakesTheTreeWithEachModesRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "granting to group sudo needs root";
  MakeQueue();
  struct Case {
    std::string folder;
    std::string lists;
    mode_t special;
  };
  // In each text the part before the bar governs the folder itself and the part after it is the
  // default list that new entries inherit. For $InQ, others have "-wx": they can add files but not
  // list them, and the sticky bit keeps them from removing files that belong to someone else. The
  // owning group gets nothing; the administrators come in through the named entry g:sudo.
  const std::vector<Case> cases = {
      {"",
       "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,"
       "o::--x",
       0},
      {"/$InQ",
       "u::rwx,g::---,g:sudo:rwx,m::rwx,o::-wx|u::rwx,g::---,g:sudo:rwx,m::rwx,"
       "o::---",
       S_ISVTX},
      {"/$JobQ",
       "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,"
       "o::r-x",
       0},
      {"/$JobR",
       "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,"
       "o::r--",
       0},
      {"/$Data",
       "u::rwx,g::---,g:sudo:rwx,m::rwx,o::---|u::rwx,g::---,g:sudo:rwx,m::rwx,"
       "o::---",
       0},
  };
  for (const Case& c : cases) {
    const std::string path = queue_ + c.folder;
    EXPECT_EQ(Lists(path), c.lists) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A case with 0 requires the sticky bit to be absent, so it is checked on all five folders and
    // not just on $InQ.
    EXPECT_EQ(st.st_mode & S_ISVTX, c.special) << path;
    EXPECT_EQ(ReadAll(path + "/Velmora.ctf"), kCreated) << path;
  }
  EXPECT_EQ(ReadAll(queue_ + "/$JobQ/QPath"), queue_ + "/\r\n");
  // The creation-time file is the administrators' alone.
  const int file = ::open((queue_ + "/$Data/Velmora.ctf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(AccessText(file), "u::rw-,g::---,g:sudo:rwx,m::rwx,o::---");
  ::close(file);
}

// An empty ServPath makes the check return false only after the folders exist, so a false result
// does not mean that nothing was made. What is missing then is $JobQ/QPath.
TEST_F(QueueFoldersTest, CheckQueueFoldersWritesServPathNotItsParameterAndNeedsIt) {
  Set("ServPath", "");
  EXPECT_FALSE(folders_.CheckQueueFolders(queue_ + "/"));
  EXPECT_NE(Log().find("Error occurred while doing directory check!\nPath: \"\"\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(queue_ + "/$Data/Velmora.ctf"));  // the folders were made all the same
  EXPECT_FALSE(fs::exists(queue_ + "/$JobQ/QPath"));

  // The setting now differs from the argument on purpose: QPath must hold root_ and not queue_.
  // The folders are there from the first call, so this also shows that a repeated check succeeds.
  Set("ServPath", root_ + "/");
  ASSERT_TRUE(folders_.CheckQueueFolders(queue_ + "/")) << Log();
  EXPECT_EQ(ReadAll(queue_ + "/$JobQ/QPath"), root_ + "/\r\n");
}

TEST_F(QueueFoldersTest, CheckQueueFoldersRefusesSystemFolders) {
  for (const std::string root : {"/", "/etc/", "/usr", "/home/"}) {
    // ServPath names the same folder, so the refusal cannot come from an empty setting, which
    // makes the check fail as well.
    Set("ServPath", root);
    EXPECT_FALSE(folders_.CheckQueueFolders(root)) << root;
    EXPECT_NE(Log().find("system folder"), std::string::npos) << root;
    EXPECT_FALSE(fs::exists(fs::path(root) / "Velmora.ctf")) << root;
    EXPECT_FALSE(fs::exists(fs::path(root) / "$InQ")) << root;
  }
}

// The lock a server takes first makes $Data (0700, without rights of its
// own yet) before the folder check: the check takes the root as empty and
// gives $Data its rights.
TEST_F(QueueFoldersTest, CheckQueueFoldersGivesTheDataFolderTheLockMadeItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "granting to group sudo needs root";
  // The root has to exist before it can be opened for the lock, so here it is made by hand, empty
  // and with ordinary rights.
  ASSERT_EQ(::mkdir(queue_.c_str(), 0755), 0);
  std::string why;
  ASSERT_TRUE(folders_.OpenQueueRoot(queue_, &why)) << why;
  QueueLock lock;
  ASSERT_EQ(LockQueueData(folders_.fs(), &lock).outcome, QueueLockOutcome::kAcquired);
  // The check runs while the lock is held. Afterwards the lock must still guard the folder called
  // $Data, so the check has to give rights to the folder it finds there.
  MakeQueue();
  EXPECT_TRUE(lock.Guards(folders_.fs(), kDataFolderName));
  EXPECT_EQ(Lists(queue_ + "/$Data"),
            "u::rwx,g::---,g:sudo:rwx,m::rwx,o::---|u::rwx,g::---,g:sudo:rwx,m::rwx,o::---");
  EXPECT_EQ(ReadAll(queue_ + "/$Data/Velmora.ctf"), kCreated);
}

// Neither the lock nor the check makes anything in a folder of others.
TEST_F(QueueFoldersTest, CheckQueueFoldersLeavesAForeignFolderAlone) {
  ASSERT_EQ(::mkdir(queue_.c_str(), 0750), 0);
  // This one file makes the folder a foreign one: it is no longer empty and has no Velmora.ctf.
  // The empty root of the test above is accepted.
  std::ofstream(queue_ + "/notes.txt") << "mine";
  const std::string before = Lists(queue_);
  std::string why;
  ASSERT_TRUE(folders_.OpenQueueRoot(queue_, &why)) << why;
  QueueLock lock;
  const QueueLockResult locked = LockQueueData(folders_.fs(), &lock);
  EXPECT_EQ(locked.outcome, QueueLockOutcome::kNoFolder);
  EXPECT_EQ(QueueLockRefusal(queue_ + "/", locked),
            "The queue folder \"" + queue_ +
                "\" holds files but was not made by the server (no Velmora.ctf); its rights are "
                "left as they are.");
  EXPECT_FALSE(fs::exists(queue_ + "/$Data"));
  // $Data is made under this name first, so its absence shows that no half-made folder was left
  // either.
  EXPECT_FALSE(fs::exists(queue_ + "/.$Data.new"));
  Set("ServPath", queue_ + "/");
  // The check is asked separately because it has to refuse by its own means, whatever the lock
  // attempt returned before.
  EXPECT_FALSE(folders_.CheckQueueFolders(queue_ + "/"));
  EXPECT_NE(Log().find("holds files but was not made by the server (no Velmora.ctf)"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Lists(queue_), before);
  EXPECT_FALSE(fs::exists(queue_ + "/Velmora.ctf"));
  EXPECT_FALSE(fs::exists(queue_ + "/$InQ"));
}

TEST_F(QueueFoldersTest, ExistingRunFolderWithoutCreationFileIsRefused) {
  MakeQueue();
  ASSERT_EQ(::mkdir((queue_ + "/000001").c_str(), 0777), 0);
  // mkdir takes the umask off the mode it is given; chmod does not, so the folder really has 0777
  // when its lists are noted.
  ASSERT_EQ(::chmod((queue_ + "/000001").c_str(), 0777), 0);
  const std::string before = Lists(queue_ + "/000001");
  // Mode "4" is the one used for run folders. It refuses a folder that exists without a creation
  // file, where mode "9" in a later test adopts such a folder and gives it rights.
  EXPECT_FALSE(folders_.CreateTaskFolder("Everyone", "", queue_ + "/000001", "4"));
  EXPECT_NE(Log().find("The run folder exists already and was not made by the server."),
            std::string::npos)
      << Log();
  EXPECT_EQ(Lists(queue_ + "/000001"), before);
  EXPECT_FALSE(fs::exists(queue_ + "/000001/Velmora.ctf"));
}

TEST_F(QueueFoldersTest, MadeFolderIsNeverPermissionedAgain) {
  MakeQueue();
  const std::string before = Lists(queue_ + "/$JobQ");
  const std::string ctf = ReadAll(queue_ + "/$JobQ/Velmora.ctf");
  // An hour later a rewritten creation file would read 09:09:10 instead of 08:09:10, so equal text
  // shows that the file was left alone. The path passed next ends in a slash, which has to lead to
  // the same folder.
  clock_.Advance(std::chrono::hours{1});
  EXPECT_TRUE(folders_.CreateTaskFolder("Everyone", "", queue_ + "/$JobQ/", "0"));
  EXPECT_EQ(Lists(queue_ + "/$JobQ"), before);
  EXPECT_EQ(ReadAll(queue_ + "/$JobQ/Velmora.ctf"), ctf);
}

TEST_F(QueueFoldersTest, ExistingFolderWithoutCreationFileGetsRightsAndFile) {
  MakeQueue();
  // The folder starts open to everyone, so the expected "o::---" shows that rights are taken away
  // as well as granted.
  ASSERT_EQ(::mkdir((queue_ + "/dom").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((queue_ + "/dom").c_str(), 0777), 0);
  EXPECT_TRUE(folders_.CreateTaskFolder("Everyone", "", queue_ + "/dom", "9"));
  // Mode "9", like any unknown mode, grants to the administrators alone.
  EXPECT_EQ(Lists(queue_ + "/dom").substr(0, Lists(queue_ + "/dom").find('|')),
            "u::rwx,g::---,g:sudo:rwx,m::rwx,o::---");
  EXPECT_EQ(ReadAll(queue_ + "/dom/Velmora.ctf"), kCreated);
}

TEST_F(QueueFoldersTest, LocalUserFolderIsMadeWithoutRightsChange) {
  MakeQueue();
  ASSERT_EQ(::mkdir((queue_ + "/local").c_str(), 0700), 0);
  const std::string before = Lists(queue_ + "/local");
  // With this account name the lists stay as they were, but the creation file is still written, so
  // the folder counts as made by the server.
  EXPECT_TRUE(folders_.CreateTaskFolder("$localuser$", "", queue_ + "/local", "1"));
  EXPECT_EQ(Lists(queue_ + "/local"), before);
  EXPECT_EQ(ReadAll(queue_ + "/local/Velmora.ctf"), kCreated);
}

TEST_F(QueueFoldersTest, UsersGroupEqualToAdminGroupGetsNoSecondEntry) {
  MakeQueue();
  // Both groups are now the same one. An access list may hold just one entry for a group, so the
  // second grant has to be dropped, leaving a single g:sudo entry in each list.
  state_.paths.users_group = "Administrators";
  EXPECT_TRUE(folders_.CreateTaskFolder("Everyone", "", queue_ + "/same", "7"));
  EXPECT_EQ(Lists(queue_ + "/same"),
            "u::rwx,g::---,g:sudo:rwx,m::rwx,o::---|u:"
            ":rwx,g::---,g:sudo:rwx,m::rwx,o::---");
}

TEST_F(QueueFoldersTest, AccountFolderGrantsToTheDomainRulesAccount) {
  if (!HaveTestAccounts())
    GTEST_SKIP() << "needs root and vxtest/vxtest2 (scripts/setup-test-env.sh)";
  MakeQueue();
  // These three domains all lead to the plain account name, so each folder must end up with the
  // same lists.
  for (const std::string domain : {"", "$ads$", "$LOCALS$"}) {
    // Gives each domain a folder of its own: "" makes acct, "$ads$" makes acct-ads and "$LOCALS$"
    // makes acct-LOC.
    const std::string path = queue_ + "/acct" + (domain.empty() ? "" : "-" + domain.substr(1, 3));
    ASSERT_TRUE(folders_.CreateTaskFolder("vxtest", domain, path, "2")) << domain << Log();
    EXPECT_EQ(Lists(path),
              "u::rwx,u:vxtest:r-x,g::---,g:sudo:rwx,m::rwx,o::---|"
              "u::rwx,u:vxtest:--x,g::---,g:sudo:rwx,m::rwx,o::---")
        << domain;
  }
  // Any other domain names "DOMAIN\vxtest", which is no account here.
  EXPECT_FALSE(folders_.CreateTaskFolder("vxtest", "FARAWAY", queue_ + "/far", "2"));
  // The failure comes at the rights step. The creation file is written only once the rights are
  // set, so its absence marks the folder as unfinished.
  EXPECT_NE(Log().find("Error occurred while applying directory permissions.\n\nPath: " + queue_ +
                       "/far\n\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(queue_ + "/far/Velmora.ctf"));  // retried by the next call
}

TEST_F(QueueFoldersTest, RunFolderModesKeepInheritedEntries) {
  if (!HaveTestAccounts())
    GTEST_SKIP() << "needs root and vxtest/vxtest2 (scripts/setup-test-env.sh)";
  MakeQueue();
  TaskFolderPaths paths;
  std::string why;
  // An empty domain adds no level to the path, and run 42 is padded to six digits:
  // vxtest/Nightly/000042.
  ASSERT_TRUE(BuildTaskFolderPaths(queue_ + "/", "", "vxtest", "Nightly", 42, &paths, &why));
  EXPECT_EQ(paths.run_folder, queue_ + "/vxtest/Nightly/000042");
  // The levels are made from the top down, because a folder whose parent is missing is refused.
  ASSERT_TRUE(folders_.CreateTaskFolder("vxtest", "", paths.domain_folder, "1"));
  ASSERT_TRUE(folders_.CreateTaskFolder("vxtest", "", paths.account_folder, "2"));
  ASSERT_TRUE(folders_.CreateTaskFolder("vxtest", "", paths.task_name_folder, "3")) << Log();
  // An entry another account inherited stays in the run folder.
  {
    const int fd = Open(paths.task_name_folder);
    ASSERT_GE(fd, 0);
    // Adds an entry for the second account to the list that new subfolders inherit. The mask is
    // worked out again before the list is stored, because it limits what named users and groups
    // really get.
    OwnedAcl dflt(acl_from_text((DefaultText(fd) + ",u:vxtest2:r-x").c_str()));
    ::close(fd);
    ASSERT_TRUE(dflt);
    ASSERT_EQ(acl_calc_mask(dflt.address()), 0);
    ASSERT_EQ(acl_set_file(paths.task_name_folder.c_str(), ACL_TYPE_DEFAULT, dflt.get()), 0);
  }
  // The new folder inherits the entry of vxtest2 on creation. Mode "4" must add its own grants to
  // that list; writing a fresh list would lose the entry.
  ASSERT_TRUE(folders_.CreateTaskFolder("vxtest", "", paths.run_folder, "4")) << Log();
  const std::string lists = Lists(paths.run_folder);
  const std::string access = lists.substr(0, lists.find('|'));
  const std::string dflt = lists.substr(lists.find('|') + 1);
  for (const std::string& list : {access, dflt}) {
    EXPECT_NE(list.find("u:vxtest:rwx"), std::string::npos) << list;
    EXPECT_NE(list.find("u:vxtest2:r-x"), std::string::npos) << list;
    EXPECT_NE(list.find("g:sudo:rwx"), std::string::npos) << list;
  }
  const int file = ::open((paths.run_folder + "/Velmora.ctf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_NE(AccessText(file).find("u:vxtest:rwx"), std::string::npos) << AccessText(file);
  ::close(file);
}

TEST_F(QueueFoldersTest, HostilePathsAreRefusedAndLeaveNothing) {
  MakeQueue();
  ASSERT_EQ(::mkdir((root_ + "/outside").c_str(), 0700), 0);
  const std::string outside = Lists(root_ + "/outside");
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (queue_ + "/link").c_str()), 0);
  // In order: a path that climbs out of the queue, one with a missing parent, a symbolic link as
  // the last part, a link in the middle, an existing folder outside the queue, and a system
  // folder.
  const std::vector<std::string> hostile = {queue_ + "/../x",   queue_ + "/a/b",
                                            queue_ + "/link",   queue_ + "/link/acct",
                                            root_ + "/outside", "/etc"};
  for (const std::string& path : hostile) {
    EXPECT_FALSE(folders_.CreateTaskFolder("Everyone", "", path, "1")) << path;
  }
  // This is where "/../x" would have landed, next to the queue folder.
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_FALSE(fs::exists(queue_ + "/a"));
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));
  EXPECT_EQ(Lists(root_ + "/outside"), outside);
  EXPECT_FALSE(fs::exists("/etc/Velmora.ctf"));
}

// A former queue root is opened at start-up only when it is still the folder
// the server made: one re-created by someone else at that path must not
// have its files shown as the tasks' reports, nor be written to.
TEST_F(QueueFoldersTest, KeepFormerRootOpensOnlyAFolderTheServerMade) {
  if (!HaveTestAccounts()) GTEST_SKIP() << "needs root and the test accounts";
  const uid_t other = ::getpwnam(vx::testing::kSecondTestUser)->pw_uid;
  // lchown acts on a link itself and not on its target, and a group of -1 leaves the group
  // unchanged.
  const auto chown_to_other = [other](const std::string& path) {
    return ::lchown(path.c_str(), other, static_cast<gid_t>(-1)) == 0;
  };
  struct Case {
    std::string name;
    // Alters a former root that the server made. The result tells whether the change itself
    // worked, so a failed preparation is not mistaken for a refusal.
    std::function<bool(const std::string& former)> change;
    std::string why;  // empty: kept
  };
  const std::vector<Case> cases = {
      {"as made", [](const std::string&) { return true; }, ""},
      {"owner", [&](const std::string& f) { return chown_to_other(f); },
       "it belongs to another account"},
      {"mode", [](const std::string& f) { return ::chmod(f.c_str(), 0777) == 0; },
       "every account may write in it"},
      {"data owner", [&](const std::string& f) { return chown_to_other(f + "/$Data"); },
       "it holds no data folder of the server's"},
      {"no data", [](const std::string& f) { return fs::remove_all(f + "/$Data") > 0; },
       "it holds no data folder of the server's"},
      {"data link",
       [this](const std::string& f) {
         // A count above 0 proves that there was a data folder to replace. The link leads to the
         // real $Data of queue_, so it is being a link that must get it refused, not a fault in
         // its target.
         return fs::remove_all(f + "/$Data") > 0 &&
                ::symlink((queue_ + "/$Data").c_str(), (f + "/$Data").c_str()) == 0;
       },
       "it holds no data folder of the server's"},
  };
  MakeQueue();
  // All former roots are made before one is changed, each by the same check as a real queue, so
  // that the change is the only difference from the case "as made".
  for (const Case& c : cases) {
    const std::string former = root_ + "/former " + c.name;
    ASSERT_TRUE(folders_.CheckQueueFolders(former + "/")) << Log();
  }
  // A check turns folders_ to the root it is given. Checking queue_ last makes the others former
  // roots.
  ASSERT_TRUE(folders_.CheckQueueFolders(queue_ + "/")) << Log();
  for (const Case& c : cases) {
    const std::string former = root_ + "/former " + c.name;
    ASSERT_TRUE(c.change(former)) << c.name;
    // Only text added after this point belongs to the case; the refusals of earlier cases stay in
    // the same log.
    const std::size_t log_from = Log().size();
    EXPECT_EQ(folders_.KeepFormerRoot(former + "/"), c.why.empty()) << c.name;
    std::string rel;
    // RootOf finds the open root that holds a path and puts the remainder into rel: for former +
    // "/$JobR/x" that is "$JobR/x". A refused root was not opened, so the result is null.
    QueueFs* opened = folders_.RootOf(former + "/$JobR/x", &rel);
    const std::string logged = Log().substr(log_from);
    if (c.why.empty()) {
      ASSERT_NE(opened, nullptr) << c.name;
      EXPECT_EQ(opened->root_path(), former);
      EXPECT_EQ(rel, "$JobR/x");
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_EQ(opened, nullptr) << c.name;
      EXPECT_NE(
          logged.find("The former queue folder \"" + former + "\" is not used: " + c.why + "."),
          std::string::npos)
          << c.name << ": " << logged;
    }
  }
}

TEST(TaskFolderPathsTest, NamesMustBePlainFolderNames) {
  struct Case {
    std::string domain, user, task;
  };
  // The last two: the name $Data is made under, whose folder becomes $Data.
  const std::vector<Case> refused = {
      {"", "../x", "t"},        {"", "a/b", "t"},
      {"", "u", ".."},          {"", "", "t"},
      {"..", "u", "t"},         {"d", "u", ""},
      {"", "u", "a\\b"},        {"", "u", "line\nforged"},
      {"", "$data", "t"},       {"$JobR", "x.urr", "t"},
      {"d", "u", "a:b"},        {"d", "u", "*"},
      {".$Data.new", "u", "t"}, {"", ".$DATA.new", "t"},
  };
  // "$data" and ".$DATA.new" are among the refused names, so reserved names count in any mix of
  // upper and lower case.
  for (const Case& c : refused) {
    TaskFolderPaths paths;
    std::string why;
    EXPECT_FALSE(BuildTaskFolderPaths("/q/", c.domain, c.user, c.task, 7, &paths, &why))
        << c.domain << "|" << c.user << "|" << c.task;
    EXPECT_FALSE(why.empty());
  }
  TaskFolderPaths paths;
  std::string why;
  // "$Data" is refused only directly below the root, where it would meet the server's own folder.
  // As a task name under a domain and a user it is an ordinary name.
  ASSERT_TRUE(BuildTaskFolderPaths("/q/", "CORP", "ann", "$Data", 7, &paths, &why)) << why;
  EXPECT_EQ(paths.domain_folder, "/q/CORP");
  EXPECT_EQ(paths.run_folder, "/q/CORP/ann/$Data/000007");
  // Run folders have six digits, so 999999 is the last number that fits and 1000000 is refused.
  EXPECT_FALSE(BuildTaskFolderPaths("/q/", "", "ann", "t", 1000000, &paths, &why));
}

// Adds a queued task, run 13 of "Nightly", and the folder that its runs share.
class PruneRunFoldersTest : public QueueFoldersTest {
 protected:
  void SetUp() override {
    QueueFoldersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeQueue();
    key_ = vx::testing::SampleTaskKey(13, "Nightly");
    vx::testing::AddSampleTask(tables_, 13, "Nightly", 1);
    // PruneRunFolders gets only the key, so these values have to lead to task_folder_: an empty
    // domain and the user "ann" give queue_/ann/Nightly.
    tables_.SetListValue(ListSelector::kTaskTable, key_, "Domain", "");
    tables_.SetListValue(ListSelector::kTaskTable, key_, "UserName", "ann");
    task_folder_ = queue_ + "/ann/Nightly";
    // Made directly, without CreateTaskFolder, so there is no creation file here; pruning has to
    // work without one.
    fs::create_directories(task_folder_);
  }
  // Run folder n with one file, last written n minutes after a fixed time.
  void AddRun(int n, const std::string& name = "") {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", n);
    // A given name replaces the number, and n then sets only the time.
    const std::string path = task_folder_ + "/" + (name.empty() ? number : name);
    fs::create_directory(path);
    std::ofstream(path + "/report.txt") << "x";
    // The time is set after the file is written, since a new entry updates the folder's own
    // modification time. Run 2 gets 1700000120, a minute after run 1.
    const struct timespec times[2] = {{1700000000 + n * 60, 0}, {1700000000 + n * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(task_folder_)) {
      names.push_back(entry.path().filename());
    }
    // A directory iterator gives entries in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string key_;
  std::string task_folder_;
};

TEST_F(PruneRunFoldersTest, KeepsTheNewestAndSparesQueuedAndActiveRuns) {
  for (int n = 12; n >= 1; --n) AddRun(n);  // made newest first: the order is by time
  // Five digits, seven digits and letters are not run folders. With n = 0 these three are the
  // oldest entries, so they would be the first to go if they were counted.
  AddRun(0, "12345");
  AddRun(0, "1234567");
  AddRun(0, "abcdef");
  vx::testing::AddSampleTask(tables_, 1, "Nightly", 1);  // run 1 is still queued
  // A limit of 0 turns pruning off: the twelve runs and the three other folders make 15.
  Set("CLF", "0");
  EXPECT_TRUE(folders_.PruneRunFolders(key_));
  EXPECT_EQ(Remaining().size(), 15u);

  // The newest ten runs are 3 to 12, which leaves 1 and 2. Run 1 is spared because it is queued,
  // and no other run goes in its place, so only run 2 is removed and 14 entries remain.
  Set("CLF", "10");
  EXPECT_TRUE(folders_.PruneRunFolders(key_)) << Log();
  std::vector<std::string> remaining = Remaining();
  EXPECT_EQ(remaining.size(), 14u);
  EXPECT_TRUE(std::find(remaining.begin(), remaining.end(), "000002") == remaining.end());
  EXPECT_TRUE(std::find(remaining.begin(), remaining.end(), "000001") != remaining.end());

  // Run 3, now among the oldest, is spared by its active marker.
  std::ofstream(task_folder_ + "/000003/ACTIVE.ACT") << "Active Task";
  // The newest ten are now 5 to 14. Of the older runs, 1 is queued and 3 is active, so 4 is the
  // one removed.
  AddRun(13);
  AddRun(14);
  EXPECT_TRUE(folders_.PruneRunFolders(key_));
  remaining = Remaining();
  EXPECT_TRUE(std::find(remaining.begin(), remaining.end(), "000003") != remaining.end());
  EXPECT_TRUE(std::find(remaining.begin(), remaining.end(), "000004") == remaining.end());
}

TEST_F(PruneRunFoldersTest, NeverFollowsALink) {
  ASSERT_EQ(::mkdir((root_ + "/victim").c_str(), 0700), 0);
  std::ofstream(root_ + "/victim/precious") << "keep";
  // The link has a six-digit name like a run folder, so the name alone does not keep it from being
  // pruned.
  ASSERT_EQ(::symlink((root_ + "/victim").c_str(), (task_folder_ + "/000001").c_str()), 0);
  for (int n = 2; n <= 3; ++n) AddRun(n);
  // With a limit of 1, run 2 is past the limit because run 3 is newer.
  Set("CLF", "1");
  EXPECT_TRUE(folders_.PruneRunFolders(key_));
  EXPECT_EQ(ReadAll(root_ + "/victim/precious"), "keep");
  EXPECT_TRUE(fs::is_symlink(task_folder_ + "/000001"));
  EXPECT_FALSE(fs::exists(task_folder_ + "/000002"));

  // A task-name folder that is itself a link is refused with a log entry.
  fs::remove_all(task_folder_);
  // remove_all took away the link 000001 without following it, so the victim folder is still there
  // to be linked again.
  ASSERT_EQ(::symlink((root_ + "/victim").c_str(), task_folder_.c_str()), 0);
  EXPECT_FALSE(folders_.PruneRunFolders(key_));
  EXPECT_NE(Log().find("Error occurred clearing project folder! (" + key_ + ")\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll(root_ + "/victim/precious"), "keep");
}

TEST_F(PruneRunFoldersTest, DeleteActiveMarkerNeedsTheFile) {
  AddRun(13);
  // "RF" holds the run folder of the task; the marker is looked for there.
  tables_.SetListValue(ListSelector::kTaskTable, key_, "RF", task_folder_ + "/000013");
  std::ofstream(task_folder_ + "/000013/ACTIVE.ACT") << "Active Task";
  EXPECT_TRUE(folders_.DeleteActiveMarker(key_));
  EXPECT_FALSE(fs::exists(task_folder_ + "/000013/ACTIVE.ACT"));
  // The marker is already gone, and a second deletion counts as a failure that is logged with the
  // full path.
  EXPECT_FALSE(folders_.DeleteActiveMarker(key_));
  EXPECT_NE(
      Log().find("Error occurred while deleting \"" + task_folder_ + "/000013/ACTIVE.ACT\"!\r\n"),
      std::string::npos)
      << Log();
}

TEST(QueueRootTest, SettersDeriveTheQueueFolders) {
  SystemClock clock;
  SystemRandom random;
  vx::testing::TempSettingsStore store;
  ServerState state(clock, random, store.settings());
  // The missing slash at the end is added, and the other paths are built on the result.
  SetQueueRoot(state, "/srv/q");
  EXPECT_EQ(state.paths.root, "/srv/q/");
  EXPECT_EQ(state.paths.input_folder, "/srv/q/$InQ/");
  EXPECT_EQ(state.paths.data_folder, "/srv/q/$Data/");
  EXPECT_EQ(state.log.path(), "/srv/q/$Data/SrvLog.txt");
  // An empty root must not turn into "/$Data/": the data folder stays empty and the log falls back
  // to a bare file name in the working directory.
  SetQueueRoot(state, "");
  EXPECT_EQ(state.paths.data_folder, "");
  EXPECT_EQ(state.log.path(), "SrvLog.txt");
}

// The scheduler's calendar follows the queue root from the start: a
// non-working day of $JobQ/NonWork.dat counts without any dialog opened,
// and another root counts its own days from the next question on.
TEST(QueueRootCalendarTest, OpeningTheQueueRootPointsTheCalendarAtItsNonWorkingDays) {
  // A writable array, because mkdtemp puts the real name in place of the six X characters.
  char pattern[] = "/tmp/vx-calendar-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string queue = std::string(pattern) + "/queue/";
  const std::string other = std::string(pattern) + "/other";
  // Only the first root gets a calendar file; the other has none and therefore no days of its own.
  std::filesystem::create_directories(queue + "$JobQ");
  std::filesystem::create_directory(other);
  std::ofstream(queue + "$JobQ/NonWork.dat", std::ios::binary) << "\"2026-12-24\"\r\n";
  // This date is a Thursday, so it does not count as non-working merely for being a weekend.
  const DateTime christmas_eve = ParseDate("2026-12-24 10:00:00");
  FakeClock clock(christmas_eve);  // one second throughout: no later look at the file
  SystemRandom random;
  vx::testing::TempSettingsStore store;
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, "ServPath", queue), 0);
  ServerState state(clock, random, store.settings());
  {
    // tables and folders live in this inner block, so they are gone before the last question,
    // while state and its calendar live on.
    QueueTables tables(store.settings());
    QueueFolders folders(tables, state);
    // Loading the stored path must be enough to point the calendar at the root; OpenQueueRoot has
    // not been called yet.
    ASSERT_TRUE(folders.LoadServPath());
    EXPECT_TRUE(state.calendar.IsNonWorkingDay(christmas_eve));
    std::string why;
    ASSERT_TRUE(folders.OpenQueueRoot(other, &why)) << why;
    EXPECT_FALSE(state.calendar.IsNonWorkingDay(christmas_eve));
    // The clock has not moved, so the day can count again only because the change of root makes
    // the calendar look anew.
    ASSERT_TRUE(folders.OpenQueueRoot(queue, &why)) << why;
    EXPECT_TRUE(state.calendar.IsNonWorkingDay(christmas_eve));
  }
  // The root closed with the folders is not read any more.
  EXPECT_FALSE(state.calendar.IsNonWorkingDay(christmas_eve));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace vx::engine
