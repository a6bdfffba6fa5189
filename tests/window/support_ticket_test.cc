/*
 * Checks, without a form, how a trouble ticket is built and written. The table test takes the
 * passing answers of Complete, changes them as one case says and compares the ticket, the message,
 * the focus target and the icon together. Further tests cover the helpers that list the systems,
 * turn line feeds into CR LF, give the welcome letter and look up the address. The file tests
 * write into a temporary folder and judge the result by what is left on disk: content,
 * permissions, owner and the names in the folder.
 */
#include "window/support_ticket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "store/settings.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_settings_store.h"

#include "tests/window/recording_boxes.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

constexpr char kEmailRefusal[] = "Please enter your e-mail where do you want to recive our reply.";
constexpr char kCountsRefusal[] = "You have to enter at least one server or workstation.";
constexpr char kSystemsRefusal[] = "You have to enter at least one operating system.";
constexpr char kDescriptionRefusal[] = "Please describe your problem.";
// Exactly 20 characters, the shortest description that passes; the case with pop_back has 19 and
// is refused.
constexpr char kTwenty[] = "12345678901234567890";

// Answers that pass every check: one existing workstation on XP.
SupportAnswers Complete() {
  SupportAnswers answers;
  answers.email = "a@b";
  // The order is existing servers, planned servers, existing workstations, planned workstations.
  answers.counts = {"0", "0", "1", "0"};
  answers.workstation_systems[1] = true;
  answers.description = kTwenty;
  return answers;
}

// The ticket of Complete() with the changes applied, line by line.
std::string TicketOf(const std::string& email, const std::string& servers,
                     const std::string& workstations, const std::string& description) {
  // The callers write both hardware rows out in full. With no system ticked a row still ends in a
  // comma and a space, as two zero counts show.
  return "help@desk\r\n>> Velmora Trouble Ticket <<\r\n" + email +
         "\r\nVelmora Server\r\nHardware:\r\nServers: " + servers +
         "\r\nWorkstations: " + workstations + "\r\n" + description +
         "\r\n<< Velmora Trouble Ticket >>";
}

struct TicketCase {
  const char* name;
  void (*change)(SupportAnswers&);
  std::string message;  // "" when a ticket is built
  TicketFocus focus;
  std::string ticket;  // when built
};

TEST(BuildTroubleTicketTest, ChecksInOrderAndBuildsTheTicketByteForByte) {
  // An e-mail needs an @ and at least 3 characters: a@b passes, while a@ and abcdef are both
  // refused, the one for its length and the other for the missing @.
  const std::vector<TicketCase> cases = {
      {"complete", [](SupportAnswers&) {}, "", TicketFocus::kNone,
       TicketOf("a@b", "0, 0, ", "1, 0, XP", kTwenty)},
      {"e-mail of 2 characters with @", [](SupportAnswers& a) { a.email = "a@"; }, kEmailRefusal,
       TicketFocus::kEmail, ""},
      {"e-mail without @", [](SupportAnswers& a) { a.email = "abcdef"; }, kEmailRefusal,
       TicketFocus::kEmail, ""},
      // Two characters in three bytes: characters are counted, not bytes.
      {"e-mail of 2 UTF-8 characters", [](SupportAnswers& a) { a.email = "\xC3\xA9@"; },
       kEmailRefusal, TicketFocus::kEmail, ""},
      {"e-mail checked before the counts",
       [](SupportAnswers& a) {
         a.email = "";
         a.counts = {"0", "0", "0", "0"};
       },
       kEmailRefusal, TicketFocus::kEmail, ""},
      {"all counts 0",
       [](SupportAnswers& a) {
         a.counts = {"0", "0", "0", "0"};
       },
       kCountsRefusal, TicketFocus::kExistingWorkstations, ""},
      {"counts 0,0,3,0 without a workstation system",
       [](SupportAnswers& a) {
         a.counts = {"0", "0", "3", "0"};
         a.workstation_systems = {};
       },
       kSystemsRefusal, TicketFocus::kWorkstationSystem0, ""},
      {"planned servers without a server system",
       [](SupportAnswers& a) {
         // XP is still ticked from Complete, so the workstation row passes and the planned server
         // alone asks for a server system.
         a.counts = {"0", "1", "1", "0"};
       },
       kSystemsRefusal, TicketFocus::kServerSystem0, ""},
      // Several checks fail at once: the first in order speaks.
      {"counts 1,0,1,0 with nothing ticked: the server row first",
       [](SupportAnswers& a) {
         a.counts = {"1", "0", "1", "0"};
         a.workstation_systems = {};
         a.description = "short";
       },
       kSystemsRefusal, TicketFocus::kServerSystem0, ""},
      {"no system ticked and a short description: the systems",
       [](SupportAnswers& a) {
         a.workstation_systems = {};
         a.description = "short";
       },
       kSystemsRefusal, TicketFocus::kWorkstationSystem0, ""},
      {"all counts 0 and a short description: the counts",
       [](SupportAnswers& a) {
         a.counts = {"0", "0", "0", "0"};
         a.description = "short";
       },
       kCountsRefusal, TicketFocus::kExistingWorkstations, ""},
      {"description of 19 characters", [](SupportAnswers& a) { a.description.pop_back(); },
       kDescriptionRefusal, TicketFocus::kDescription, ""},
      // 19 characters as typed; the line break becomes CR LF and counts two.
      {"description whose line break makes 20",
       [](SupportAnswers& a) { a.description = "123456789\n123456789"; }, "", TicketFocus::kNone,
       TicketOf("a@b", "0, 0, ", "1, 0, XP", "123456789\r\n123456789")},
      {"servers 2,0 with 2000 and Other, no workstations",
       [](SupportAnswers& a) {
         // With both workstation counts 0 that row needs no system, and its list stays empty.
         // Indexes 0 and 4 are 2000 and Other, joined by a hyphen.
         a.counts = {"2", "0", "0", "0"};
         a.server_systems[0] = a.server_systems[4] = true;
         a.workstation_systems = {};
       },
       "", TicketFocus::kNone, TicketOf("a@b", "2, 0, 2000-Other", "0, 0, ", kTwenty)},
      {"counts appear as typed",
       [](SupportAnswers& a) {
         // The counts are checked as numbers but written as text, so 007 keeps its zeros.
         a.counts = {"0", "0", "007", "12"};
         a.workstation_systems = {true, true, true, true, true, true};
       },
       "", TicketFocus::kNone,
       TicketOf("a@b", "0, 0, ", "007, 12, 2000-XP-NT 4.0-Me-98-Other", kTwenty)},
  };
  for (const TicketCase& c : cases) {
    SCOPED_TRACE(c.name);
    SupportAnswers answers = Complete();
    c.change(answers);
    const TicketResult result = BuildTroubleTicket(answers, "help@desk");
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.focus, c.focus);
    EXPECT_EQ(result.ticket, c.ticket);
    EXPECT_EQ(result.icon, c.message.empty() ? MessageIcon::kNone : MessageIcon::kExclamation);
  }
}

TEST(BuildTroubleTicketTest, CountThatIsNoNumberGivesTheErrorBoxWithoutIcon) {
  for (const char* count : {"", "1x"}) {
    SCOPED_TRACE(count);
    SupportAnswers answers = Complete();
    // The other answers are complete, so the outcome is due to this count alone. An empty count is
    // an error here, not a 0; it is the form that turns an emptied box into 0.
    answers.counts[kPlannedServers] = count;
    const TicketResult result = BuildTroubleTicket(answers, "help@desk");
    EXPECT_EQ(result.ticket, "");
    EXPECT_EQ(result.message, "There was an error creating Trouble Ticket.\n\nType mismatch");
    EXPECT_EQ(result.icon, MessageIcon::kNone);
    EXPECT_EQ(result.focus, TicketFocus::kNone);
  }
}

TEST(ListCheckedSystemsTest, JoinsTheTickedCaptionsOfTheRowInIndexOrder) {
  SupportAnswers answers;
  EXPECT_EQ(ListCheckedSystems(kServerRow, answers), "");
  EXPECT_EQ(ListCheckedSystems(kWorkstationRow, answers), "");
  answers.server_systems[3] = answers.server_systems[1] = true;
  // The two rows are ticked differently, so the result tells which one was read: XP-2003 for the
  // server row, 98 for the other.
  answers.workstation_systems[4] = true;
  EXPECT_EQ(ListCheckedSystems(kServerRow, answers), "XP-2003");
  // Any value other than the server row's selects the workstation row.
  for (const std::uint8_t which : {0, 2, 255}) {
    EXPECT_EQ(ListCheckedSystems(static_cast<std::uint8_t>(which), answers), "98");
  }
}

TEST(WithCrLfTest, MakesLoneLineFeedsCrLfAndLeavesPairsAlone) {
  EXPECT_EQ(WithCrLf("a\nb\r\nc\n\n"), "a\r\nb\r\nc\r\n\r\n");
  // A feed at the very start has no character before it and still gets its CR; a CR without a feed
  // is left as it is.
  EXPECT_EQ(WithCrLf("\nx\r"), "\r\nx\r");
}

TEST(SupportTextsTest, WelcomeLetterOpensWithTheSalutationAndUsesCrLf) {
  const std::string text = WelcomeText();
  // rfind with position 0 tests for a prefix: it can match at the start or not at all.
  EXPECT_EQ(text.rfind("Dear Velmora customer,\r\n\r\nWe are aware of the fact that our product "
                       "should serve your needs. Building system that enables you",
                       0),
            0u);
  EXPECT_NE(text.find("designed to help you.\r\n\r\n"), std::string::npos);
  // WithCrLf changes nothing in a text whose feeds all follow a CR, so equality proves that there
  // is no lone one.
  EXPECT_EQ(WithCrLf(text), text) << "a lone line feed in the letter";
}

TEST(SupportAddressTest, IsTheSettingOrTheLocalAdministratorsMailbox) {
  testing::TempSettingsStore store;
  EXPECT_EQ(SupportAddress(store.settings()), "root@localhost");
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, kSupportAddressSetting,
                                               "help@desk"),
            0);
  EXPECT_EQ(SupportAddress(store.settings()), "help@desk");
  // The ticket's first line must never be empty.
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, kSupportAddressSetting, ""),
            0);
  EXPECT_EQ(SupportAddress(store.settings()), "root@localhost");
}

class WriteTicketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-ticket-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The names in the folder, so that a left-over temporary file shows.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory entries come in no fixed order, so they are sorted for the comparisons.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
  RecordingBoxes boxes_;
};

TEST_F(WriteTicketFileTest, ReplacesAnExistingFileAndEndsWithCrLf) {
  const fs::path path = folder_ / "ticket";
  // The old content is longer than the new, so a file that was written over but not cut short
  // would show left-over bytes.
  testing::WriteBytes(path, std::string(1000, 'x'));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteTicketFile(path.string(), "line 1\r\n<< end >>", boxes_));
  EXPECT_EQ(testing::ReadBytes(path), "line 1\r\n<< end >>\r\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The name is used unchanged: no extension is added.
  EXPECT_EQ(Names(), std::vector<std::string>{"ticket"});
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(WriteTicketFileTest, ReplacedFileDropsSetIdBitsAndNewFileFollowsTheUmask) {
  const fs::path old_file = folder_ / "old";
  testing::WriteBytes(old_file, "x");
  // 06750 is 0750 with the set-user-ID and set-group-ID bits; the plain permissions must survive
  // the replacement and the two bits must not.
  ASSERT_EQ(::chmod(old_file.c_str(), 06750), 0);
  ASSERT_TRUE(WriteTicketFile(old_file.string(), "T", boxes_));
  struct stat status;
  ASSERT_EQ(::stat(old_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);

  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  // The expected 0640 is 0666 without the bits of 027.
  const mode_t mask = ::umask(027);
  const fs::path new_file = folder_ / "new";
  const bool written = WriteTicketFile(new_file.string(), "T", boxes_);
  ::umask(mask);
  ASSERT_TRUE(written);
  ASSERT_EQ(::stat(new_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(WriteTicketFileTest, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path path = folder_ / "ticket.txt";
  testing::WriteBytes(path, "old");
  // A replacement made by root as a new file would belong to root, so the old owner has to be
  // carried over; user 1000, group 1000 and mode 0600 must all still be there afterwards.
  ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteTicketFile(path.string(), "T", boxes_));
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1000u);
  EXPECT_EQ(status.st_gid, 1000u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::ReadBytes(path), "T\r\n");
}

TEST_F(WriteTicketFileTest, NameOfTheLongestLengthCanBeReplaced) {
  // The name already has the greatest length allowed, so a temporary file named by adding to it
  // could not be created.
  const fs::path path = folder_ / std::string(NAME_MAX, 'n');
  testing::WriteBytes(path, "old");
  // back() is reached only when the write fails, and a failed write has shown a box.
  ASSERT_TRUE(WriteTicketFile(path.string(), "T", boxes_)) << boxes_.shown.back();
  EXPECT_EQ(testing::ReadBytes(path), "T\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{path.filename().string()});
}

TEST_F(WriteTicketFileTest, ReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path target = folder_ / "target";
  const fs::path link = folder_ / "ticket.txt";
  testing::WriteBytes(target, "keep me");
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteTicketFile(link.string(), "T", boxes_));
  EXPECT_EQ(testing::ReadBytes(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadBytes(link), "T\r\n");
}

TEST_F(WriteTicketFileTest, FailureIsToldWithoutIconAndLeavesNothingBehind) {
  const fs::path missing = folder_ / "no such folder" / "ticket.txt";
  EXPECT_FALSE(WriteTicketFile(missing.string(), "T", boxes_));
  const fs::path folder_path = folder_ / "a folder";
  fs::create_directory(folder_path);
  // The inner folder makes this one non-empty, so a file can neither be renamed over it nor take
  // its place after a plain rmdir.
  fs::create_directory(folder_path / "inside");
  EXPECT_FALSE(WriteTicketFile(folder_path.string(), "T", boxes_));
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[0].rfind(
                "Cannot write your Trouble Ticket to file: " + missing.string() + "!\n\n", 0),
            0u);
  // The fixed text around the path has 45 characters, 42 before it and 3 after, so a greater
  // length means that a reason follows.
  EXPECT_GT(boxes_.shown[0].size(), missing.string().size() + 45);
  EXPECT_EQ(boxes_.shown[1].rfind(
                "Cannot write your Trouble Ticket to file: " + folder_path.string() + "!\n\n", 0),
            0u);
  EXPECT_EQ(boxes_.icons, (std::vector<MessageIcon>{MessageIcon::kNone, MessageIcon::kNone}));
  // Only the folder made here is left, so neither failed write has left a temporary file.
  EXPECT_EQ(Names(), std::vector<std::string>{"a folder"});
}

}  // namespace
}  // namespace vx::window
