/*
 * Checks the options dialog's model against a fake backend: settings are loaded into page values,
 * changed as a user would change them, and applied again. Loading writes nothing, while
 * ApplyOptions turns the pages into an ordered run of saves, server calls and page hooks. The fake
 * records that run in a single log, so the tests can check the order of steps and where a failure
 * cuts it off. The page walk, the diagnostic interval, group names and text box rules are tested
 * as free functions, and the last test runs the program's own backend over a settings store in a
 * temporary folder.
 */
#include "window/options_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "store/settings.h"
#include "store/vx_error.h"
#include "tests/window/fake_options_backend.h"

namespace vx {
namespace {

// GoogleTest builds a new fixture for each test, so log, stored values and messages start fresh;
// tests that loop over cases must reset them by hand.
class OptionsModelTest : public ::testing::Test {
 protected:
  // Apply over the pages as an untouched dialog loads them from `backend`;
  // the hooks log their steps.
  bool Apply(const SettingsPageValues& pages) {
    // The hooks write to the same log as the backend's saves, which lets a test see where the page
    // hooks fall among the writes.
    OptionsPageHooks hooks{[&] { backend.log.push_back("non_working_days"); },
                           [&] { backend.log.push_back("classes"); },
                           [&] { backend.log.push_back("columns"); }};
    return ApplyOptions(pages, hooks, backend, messages);
  }
  // Tests preset `stored` before loading and set `fail_at` to the name of the setting whose write
  // shall fail.
  FakeBackend backend;
  ScriptedMessageService messages;
};

TEST(OptionsPagesTest, CtrlTabWalksAllSevenPagesBackToGeneral) {
  // Collects the key of every page reached, so the starting page 0 appears only if the walk comes
  // back to it; the seventh step must wrap around to General.
  std::vector<std::string_view> keys;
  int page = 0;
  for (int i = 0; i < 7; ++i) {
    page = NextOptionsPage(page);
    keys.push_back(OptionsPages()[page].key);
  }
  EXPECT_EQ(keys, (std::vector<std::string_view>{"Columns", "Holidays", "Logon", "Timers",
                                                 "Classes", "Security", "General"}));
  EXPECT_EQ(OptionsPages()[4].help_keyword, "Velmora Server Miscellaneous Options");
  EXPECT_EQ(OptionsPages()[2].help_keyword, "Velmora Server Non-Working Days");
  EXPECT_EQ(OptionsPages()[6].help_context_id, 1008);
}

TEST_F(OptionsModelTest, AnEmptyStoreLoadsTheDefaults) {
  SettingsPageValues pages = LoadSettingsPages(backend);
  EXPECT_EQ(pages.max_run_jobs, "4");
  // The list keys are a letter followed by the value. For window mode and block size the letter is
  // dropped on saving (C7 is stored as 7, S2048 as 2048), while the priority is stored with it, as
  // P22.
  EXPECT_EQ(pages.window_mode_key, "C7");
  EXPECT_EQ(pages.max_priority_key, "P22");
  EXPECT_EQ(pages.buffer_height, "800");
  EXPECT_EQ(pages.buffer_width, "600");
  EXPECT_EQ(pages.block_size_key, "S2048");
  EXPECT_EQ(pages.segment_kilobytes, "1000");
  EXPECT_EQ(pages.line_size, "256");
  EXPECT_TRUE(pages.capture_screen);
  EXPECT_EQ(pages.capture_delay, "200");
  // The priorities are a plain array of four, copied into a vector so that one comparison covers
  // them all and prints them on failure.
  EXPECT_EQ((std::vector<std::string>(pages.queue_priorities, pages.queue_priorities + 4)),
            (std::vector<std::string>{"100", "200", "300", "500"}));
  EXPECT_EQ(pages.folders_per_task, "10");
  EXPECT_EQ(pages.keep_hours, "1");
  EXPECT_EQ(pages.keep_minutes, "0");
  EXPECT_EQ(pages.diag_seconds, "5");
  EXPECT_EQ(pages.admin_group, "Administrators");
  EXPECT_EQ(pages.users_group, "Everyone");
  EXPECT_EQ(pages.logon_user, "alice");
  EXPECT_EQ(pages.logon_domain, "buildhost");
  EXPECT_EQ(pages.logon_password, "");
  EXPECT_EQ(pages.logon_confirm, "");
  EXPECT_FALSE(pages.auto_logon);
  EXPECT_FALSE(pages.start_at_logon);
  EXPECT_TRUE(pages.start_queue);
  EXPECT_TRUE(backend.log.empty());  // opening (and so a Cancel after it) writes nothing
}

TEST_F(OptionsModelTest, StoredValuesNoControlCanShowLeaveTheInitialState) {
  // Every value here is one its control cannot take over directly. What the page then shows
  // differs by control: a list may end up without selection, a text box or list may keep its
  // default, and a check box still has to become true or false.
  backend.stored = {{"SBS", "3000"},    {"ConsMode", "3"}, {"KqP", "P55"},  {"StartQ", "x"},
                    {"CSEnabled", "2"}, {"DiagC", "soon"}, {"ALOP", "0011"}};
  SettingsPageValues pages = LoadSettingsPages(backend);
  // No entry matches 3000, so nothing is selected; this state later makes Apply fail, unlike a bad
  // priority, which falls back to P22.
  EXPECT_EQ(pages.block_size_key, std::nullopt);
  EXPECT_EQ(pages.window_mode_key, std::nullopt);
  EXPECT_EQ(pages.max_priority_key, "P22");
  // The unreadable "x" gives false although the default for a missing value is true, so missing
  // and unreadable are different cases here.
  EXPECT_FALSE(pages.start_queue);
  // The stored "2" counts as ticked; the value does not have to be exactly 1.
  EXPECT_TRUE(pages.capture_screen);
  EXPECT_EQ(pages.diag_seconds, "5");
  EXPECT_EQ(pages.logon_password, "");  // an old stored password is never shown
}

TEST(DiagIntervalTest, StoredMillisecondsShowAsSecondsAndStoreWholeSeconds) {
  struct Case {
    const char* stored;
    const char* shown;
    // The milliseconds stored for the shown text, which need not equal the value it was loaded
    // from.
    std::int32_t saved;
  };
  // Halves round to the even second: 7.5 becomes 8 and is saved as 8000, but 6.5 becomes 6 and is
  // saved as 6000. Loading keeps the fraction, so merely opening and applying the page can change
  // a stored 7500 to 8000.
  for (const Case& c : {Case{"5000", "5", 5000}, Case{"7500", "7.5", 8000},
                        Case{"6500", "6.5", 6000}, Case{"3000", "3", 3000}}) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(DiagSecondsText(c.stored), c.shown);
    EXPECT_EQ(DiagMilliseconds(c.shown), c.saved);
  }
  // Text that is no number gives no value instead of raising, which leaves the caller free to keep
  // its default, as the page does with "soon".
  EXPECT_EQ(DiagSecondsText("abc"), std::nullopt);
}

TEST(DiagIntervalTest, NoNumberAndOverflowRaise) {
  try {
    DiagMilliseconds("x");
    FAIL();
  } catch (const VxError& error) {
    EXPECT_EQ(error.number(), kErrTypeMismatch);
  }
  try {
    // 2147484 seconds are 2147484000 milliseconds, just above the 32-bit maximum of 2147483647;
    // one second less would still fit.
    DiagMilliseconds("2147484");
    FAIL();
  } catch (const VxError& error) {
    EXPECT_EQ(error.number(), kErrOverflow);
  }
}

TEST_F(OptionsModelTest, ApplyWritesEveryPageInItsOrder) {
  SettingsPageValues pages = LoadSettingsPages(backend);
  // The limit must differ from the loaded 4, otherwise the SetMaxRunJobs entry expected below
  // would not appear.
  pages.max_run_jobs = "6";
  pages.window_mode_key = "C0";
  pages.block_size_key = "S65536";
  // 7.5 seconds round to 8, hence DiagC=8000 below.
  pages.diag_seconds = "7.5";
  pages.start_at_logon = true;
  EXPECT_TRUE(Apply(pages));
  // The whole log is compared, so an added, dropped or moved step fails the test. Server calls
  // stand among the saves: SetMaxRunJobs follows its own setting, while SetGroupNames comes before
  // the two group settings. With auto-logon off, SetAutoLogon still runs, with blanks in place of
  // user, domain and password.
  EXPECT_EQ(backend.log, (std::vector<std::string>{"KqP=P22",
                                                   "SBS=65536",
                                                   "Max Run Jobs=6",
                                                   "SetMaxRunJobs(6)",
                                                   "BufH=800",
                                                   "BufW=600",
                                                   "JQPL=100",
                                                   "JQPN=200",
                                                   "JQPH=300",
                                                   "JQPIE=500",
                                                   "MSFS=1000",
                                                   "MLS=256",
                                                   "ConsMode=0",
                                                   "SetGroupNames(Administrators,Everyone)",
                                                   "ServAdm=E<Administrators>",
                                                   "ServUsers=E<Everyone>",
                                                   "ALOUser=alice",
                                                   "ALODomain=buildhost",
                                                   "LogonEn=0",
                                                   "SetAutoLogon(0, , , )",
                                                   "SetAutoStart(1)",
                                                   "StartServ=1",
                                                   "StartQ=1",
                                                   "CLF=10",
                                                   "TIQH=1",
                                                   "TIQM=0",
                                                   "DiagC=8000",
                                                   "CSEnabled=1",
                                                   "CSTimeDelay=200",
                                                   "non_working_days",
                                                   "classes",
                                                   "columns"}));
  EXPECT_TRUE(messages.shown().empty());
}

TEST_F(OptionsModelTest, AnUnchangedRunningTaskLimitIsNotReassigned) {
  EXPECT_TRUE(Apply(LoadSettingsPages(backend)));
  // rfind with position 0 is a prefix test: it gives 0 only if the entry starts with the text.
  for (const std::string& entry : backend.log) EXPECT_NE(entry.rfind("SetMaxRunJobs", 0), 0u);
}

TEST_F(OptionsModelTest, ABlockSizeListWithoutSelectionEndsApplyAfterKqP) {
  // 3000 matches no block size, so the page loads without a selection. The priority is saved
  // before the block size is looked at, and that write is not taken back.
  backend.stored["SBS"] = "3000";
  EXPECT_FALSE(Apply(LoadSettingsPages(backend)));
  EXPECT_EQ(backend.log, (std::vector<std::string>{"KqP=P22"}));
  ASSERT_EQ(messages.shown().size(), 1u);
  // Only the heading is compared; the error text after it is left open.
  EXPECT_EQ(messages.shown()[0].rfind("Error: Cannot Save Settings!\n\n", 0), 0u);
}

// A write that fails stops Apply right there: every earlier step is kept and
// nothing after it runs, the other pages' steps included.
TEST_F(OptionsModelTest, AFailedWriteStopsApplyAtThatSetting) {
  // The names are spread over the sequence, from the very first write to the last one before the
  // hooks.
  for (const char* name : {"KqP", "ConsMode", "ServAdm", "StartServ", "DiagC", "CSTimeDelay"}) {
    SCOPED_TRACE(name);
    FakeBackend full;
    SettingsPageValues pages = LoadSettingsPages(full);
    // A complete run on a second backend supplies the expected log, so this test needs no list of
    // its own when steps are added. Empty hooks are enough, since every name tested comes before
    // them.
    ApplyOptions(pages, {}, full, messages);
    std::vector<std::string> before;
    for (const std::string& entry : full.log) {
      // The "=" makes the whole name match and skips server calls. For ServAdm the kept part
      // therefore still includes SetGroupNames, which has already run when the write fails.
      if (entry.rfind(std::string(name) + "=", 0) == 0) break;
      before.push_back(entry);
    }
    // The fixture's backend and messages serve all names in the loop and must not carry over the
    // previous round.
    backend = FakeBackend();
    backend.fail_at = name;
    messages = ScriptedMessageService();
    EXPECT_FALSE(Apply(pages));
    // The failed write itself is not in the log; only writes that went through are recorded.
    EXPECT_EQ(backend.log, before);
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0], "Error: Cannot Save Settings!\n\nThe setting " +
                                       std::string(name) +
                                       " cannot be written: " + StatusText(kStatusAccessDenied));
  }
}

TEST_F(OptionsModelTest, AFailingPageHookEndsApply) {
  // The last argument is the text the user gets to see; the source "SaveClasses" does not appear
  // in the message.
  auto fail = [] { throw VxError(kErrPathFileAccess, "SaveClasses", "Path/File access error"); };
  OptionsPageHooks hooks{[&] { backend.log.push_back("non_working_days"); }, fail,
                         [&] { backend.log.push_back("columns"); }};
  // Calls ApplyOptions directly, because the fixture's Apply would install a classes hook that
  // succeeds.
  EXPECT_FALSE(ApplyOptions(LoadSettingsPages(backend), hooks, backend, messages));
  // The columns hook comes after the failing one and must not have run.
  EXPECT_EQ(backend.log.back(), "non_working_days");
  EXPECT_EQ(messages.shown(),
            (std::vector<std::string>{"Error: Cannot Save Settings!\n\nPath/File access error"}));
}

// A refused password shows its message, keeps the auto-logon values and
// lets Apply go on; no password is ever written.
TEST_F(OptionsModelTest, ARefusedPasswordIsReportedAndApplyGoesOn) {
  struct Case {
    std::string password, confirmation, message;
  };
  // The first case fails on the differing confirmation; the second matches but has 40 characters,
  // one more than the 39 accepted in the next test.
  for (const Case& c :
       {Case{"one", "two", "Invalid Logon Passsword. Please retry."},
        Case{std::string(40, 'p'), std::string(40, 'p'), std::string(kLogonPasswordTooLongText)}}) {
    backend = FakeBackend();
    messages = ScriptedMessageService();
    SettingsPageValues pages = LoadSettingsPages(backend);
    pages.auto_logon = true;
    pages.logon_password = c.password;
    pages.logon_confirm = c.confirmation;
    // False here does not mean that Apply stopped: the last hook has run, yet the caller still
    // learns that something was refused.
    EXPECT_FALSE(Apply(pages));
    EXPECT_EQ(messages.shown(), std::vector<std::string>{c.message});
    // The check box is saved as ticked even though the password was refused; only the SetAutoLogon
    // call is left out.
    EXPECT_EQ(backend.stored["LogonEn"], "1");
    EXPECT_EQ(backend.log.back(), "columns");
    EXPECT_EQ(backend.stored.count("ALOP"), 0u);
    for (const std::string& entry : backend.log) EXPECT_NE(entry.rfind("SetAutoLogon", 0), 0u);
  }
}

TEST_F(OptionsModelTest, AnAcceptedPasswordTurnsAutoLogonOnWithoutThePassword) {
  SettingsPageValues pages = LoadSettingsPages(backend);
  pages.auto_logon = true;
  // 39 characters is the longest password these tests see accepted.
  pages.logon_password = pages.logon_confirm = std::string(39, 'p');
  EXPECT_TRUE(Apply(pages));
  // The place after the domain is empty: the accepted password is not handed on to the backend.
  EXPECT_NE(std::find(backend.log.begin(), backend.log.end(), "SetAutoLogon(1,alice,buildhost,)"),
            backend.log.end());
  EXPECT_EQ(backend.stored.count("ALOP"), 0u);
}

TEST(GroupNameTest, NamesMustResolveToALocalGroup) {
  FakeGroups groups;
  EXPECT_EQ(GroupNameRefusal("Everyone", groups), std::nullopt);
  EXPECT_EQ(GroupNameRefusal("Administrators", groups), std::nullopt);  // as "sudo"
  EXPECT_EQ(GroupNameRefusal("staff", groups), std::nullopt);
  EXPECT_EQ(GroupNameRefusal("staf", groups), "The group \"staf\" does not exist on this system.");
  // For these names only the fact of a refusal is checked, not its wording.
  EXPECT_NE(GroupNameRefusal("broken", groups), std::nullopt);
  EXPECT_NE(GroupNameRefusal("", groups), std::nullopt);
  // 40 characters are refused, whereas the unknown "staf" above gets the message about a missing
  // group.
  EXPECT_NE(GroupNameRefusal(std::string(40, 's'), groups), std::nullopt);
}

TEST_F(OptionsModelTest, AnUnknownGroupEndsApplyBeforeTheCachedNamesChange) {
  SettingsPageValues pages = LoadSettingsPages(backend);
  pages.users_group = "staf";
  EXPECT_FALSE(Apply(pages));
  // The names are checked after the window mode is written and before SetGroupNames, so the
  // earlier saves stay while both group names keep their old values, the valid administrators
  // group included.
  EXPECT_EQ(backend.log.back(), "ConsMode=7");
  EXPECT_EQ(messages.shown(),
            (std::vector<std::string>{"Error: Cannot Save Settings!\n\n"
                                      "The group \"staf\" does not exist on this system."}));
}

TEST(OptionsBoxesTest, OnlyDigitsAndBackspacePassTheKeyFilter) {
  EXPECT_TRUE(NumericBoxAccepts('0'));
  EXPECT_TRUE(NumericBoxAccepts('9'));
  EXPECT_TRUE(NumericBoxAccepts('\b'));
  // A minus sign and decimal separators are refused as well, so a fraction such as 7.5 cannot be
  // typed into a box that uses this filter.
  for (char key : {'a', '-', '.', ',', ' ', '\t'}) EXPECT_FALSE(NumericBoxAccepts(key)) << key;
  EXPECT_EQ(BoxLengthLimit(RefilledBox::kCaptureDelay), 5);
  EXPECT_EQ(BoxLengthLimit(RefilledBox::kKeepMinutes), 2);
  EXPECT_EQ(BoxLengthLimit(RefilledBox::kBufferHeight), 0);
}

TEST(OptionsBoxesTest, LeavingABoxRefillsTheEmptyBoxesOfItsGroup) {
  SettingsPageValues pages;  // every text box empty
  // Height and width form one group: leaving either fills both if they are empty.
  RefillOnLeave(RefilledBox::kBufferHeight, &pages);
  EXPECT_EQ(pages.buffer_height, "800");
  EXPECT_EQ(pages.buffer_width, "600");
  RefillOnLeave(RefilledBox::kLineSize, &pages);
  EXPECT_EQ(pages.segment_kilobytes, "1000");
  EXPECT_EQ(pages.line_size, "256");
  // The refill value is 0 for all four priorities, not the 100, 200, 300 and 500 that an empty
  // store loads.
  RefillOnLeave(RefilledBox::kQueuePriority2, &pages);
  EXPECT_EQ((std::vector<std::string>(pages.queue_priorities, pages.queue_priorities + 4)),
            (std::vector<std::string>{"0", "0", "0", "0"}));
  // Here too the refill differs from the load default: 1 instead of 10.
  RefillOnLeave(RefilledBox::kFoldersPerTask, &pages);
  EXPECT_EQ(pages.folders_per_task, "1");
  EXPECT_EQ(pages.keep_hours, "");  // Misc refills only the box left
  RefillOnLeave(RefilledBox::kKeepHours, &pages);
  EXPECT_EQ(pages.keep_hours, "0");
  RefillOnLeave(RefilledBox::kCaptureDelay, &pages);
  EXPECT_EQ(pages.capture_delay, "200");
  // The two group names are refilled separately, so the empty administrators box stays empty.
  RefillOnLeave(RefilledBox::kUsersGroup, &pages);
  EXPECT_EQ(pages.users_group, "Everyone");
  EXPECT_EQ(pages.admin_group, "");
  // A box that holds text is left alone; only empty ones are refilled.
  pages.buffer_width = "1200";
  RefillOnLeave(RefilledBox::kBufferWidth, &pages);
  EXPECT_EQ(pages.buffer_width, "1200");
}

// The program's backend writes ServerSettings values as text.
TEST(ServerOptionsBackendTest, SettingsAreWrittenAsTextValues) {
  // The process id keeps test programs running at the same time out of each other's folder.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vx_options_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  SettingsStore store(HiveDirsUnder(root.string()));
  SystemClock clock;
  SystemRandom random;
  engine::ServerState state(clock, random, ServerSettings(store));
  ServerOptionsBackend backend(
      state, [] { return 3; }, [](std::int32_t) {});
  EXPECT_EQ(backend.SaveSetting("DiagC", "8000"), kStatusOk);
  RegValue value;
  // The value is read back through the store itself rather than the backend, which shows both its
  // exact place and its type.
  std::string section = std::string(kServerKeyPath) + "\\" + std::string(kSectionServerSettings);
  EXPECT_EQ(store.QueryValue(Hive::kLocalMachine, section, "DiagC", &value), kStatusOk);
  EXPECT_EQ(value.type, kRegSz);
  EXPECT_EQ(value.bytes, "8000");
  // A stored value wins over the default passed in; TIQM below was never written and so gives its
  // default.
  EXPECT_EQ(backend.ReadSetting("DiagC", "5000"), "8000");
  EXPECT_EQ(backend.ReadSetting("TIQM", "0"), "0");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vx
