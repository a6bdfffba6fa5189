#include "runner/printers_list.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner_harness.h"
#include "runner/task_files.h"
#include "support/fake_printer_source.h"
#include "support/private_cupsd.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using vx::testing::FakePrinterSource;
using vx::testing::ReadWholeFile;

constexpr char kHeader[] = "Printing Off: ";

PrinterInfo Printer(const char* name, const char* driver, const char* port, const char* description,
                    const char* comment, bool can_open = true) {
  return PrinterInfo{name, driver, port, description, comment, can_open};
}

TEST(ListPrintersTest, EntryHasPlaceNoteAndName) {
  struct Case {
    const char* why;
    PrinterInfo printer;
    const char* entry;
  };
  const Case cases[] = {
      {"location after the last comma, no comment: the port and a blank",
       Printer("HP1", "HP Driver", "LPT1", "HP1,HP Driver,Room 12", ""), "Room 12/LPT1 HP1"},
      {"empty location: the driver field; a comment and \": \"",
       Printer("HP1", "HP Driver", "LPT1", "HP1,HP Driver,", "2nd floor"),
       "HP Driver/2nd floor: HP1"},
      {"a one-character location: the driver field",
       Printer("P", "Drv", "lpd://h/q", "P,Drv Field,x", ""), "Drv Field/lpd://h/q P"},
      {"two characters are a place", Printer("P", "D", "x:", "P,D,B2", "c"), "B2/c: P"},
      {"one comma and a short tail: the text before it", Printer("P", "D", "x:", "Desk,x", "c"),
       "Desk/c: P"},
      {"one comma and a long tail: the tail", Printer("P", "D", "x:", "Desk,Lab", "c"), "Lab/c: P"},
      {"no comma: the whole description", Printer("P", "D", "x:", "Plain text", "c"),
       "Plain text/c: P"},
      {"more commas: after the last", Printer("P", "D", "x:", "a,b,c,Room 9", "c"), "Room 9/c: P"},
      {"more commas and a short tail: between the first two",
       Printer("P", "D", "x:", "a,b,c,", "c"), "b/c: P"},
      {"an empty place: the driver name", Printer("P", "Driver Z", "x:", "P,,", "c"),
       "Driver Z/c: P"},
      {"an empty description: the driver name", Printer("P", "Driver Z", "x:", "", "c"),
       "Driver Z/c: P"},
      {"neither comment nor port: a lone blank", Printer("P", "D", "", "P,D,Hall", ""), "Hall/ P"},
  };
  for (const Case& c : cases) {
    FakePrinterSource source({c.printer});
    EXPECT_EQ(ListPrinters(source), kHeader + std::string("\r\n") + c.entry) << c.why;
  }
}

TEST(ListPrintersTest, KeepsTheSourceOrderAndSkipsPrintersThatCannotBeOpened) {
  FakePrinterSource source({
      Printer("Zeta", "Z", "z:", "Zeta,Z,Top floor", ""),
      Printer("Broken", "B", "b:", "Broken,B,Cellar", "", false),
      Printer("Alpha", "A", "a:", "Alpha,A,Hall", "front desk"),
  });
  EXPECT_EQ(ListPrinters(source), "Printing Off: \r\nTop floor/z: Zeta\r\nHall/front desk: Alpha");

  source.set_printers({Printer("Broken", "B", "b:", "Broken,B,Cellar", "", false)});
  EXPECT_EQ(ListPrinters(source), kHeader);
  source.set_printers({});
  EXPECT_EQ(ListPrinters(source), kHeader);
}

TEST(WithoutUserInfoTest, DropsUserAndPasswordOfTheAuthorityOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"smb://user:pass@host/queue", "smb://host/queue"},
      {"ipp://alice@printer:631/ipp/print", "ipp://printer:631/ipp/print"},
      {"lpd://a:b@c@host/q", "lpd://host/q"},
      {"smb://user:pass@host", "smb://host"},
      {"ipp://host/path@x", "ipp://host/path@x"},
      {"usb://Maker/Model?serial=a@b", "usb://Maker/Model?serial=a@b"},
      {"socket://10.0.0.1:9100", "socket://10.0.0.1:9100"},
      {"file:///dev/null", "file:///dev/null"},
      {"mailto:a@b", "mailto:a@b"},
      {"LPT1", "LPT1"},
      {"", ""},
  };
  for (const auto& [uri, port] : cases) EXPECT_EQ(WithoutUserInfo(uri), port) << uri;
}

TEST(CStringToTextTest, CopiesUpToTheNulWhole) {
  EXPECT_EQ(CStringToText(nullptr), "");
  EXPECT_EQ(CStringToText(""), "");
  const char cut[] = {'a', 'b', '\0', 'c', '\0'};
  EXPECT_EQ(CStringToText(cut), "ab");
  const std::string long_text(600, 'x');  // strings are never cut at 511 bytes
  EXPECT_EQ(CStringToText(long_text.c_str()), long_text);
}

// A run folder under the harness's scratch tree and a state that names it.
class PrintersFileTest : public ::testing::Test {
 protected:
  PrintersFileTest() {
    state_.record.user_folder = folders_.user_folder();
    state_.record.task_name = "Nightly";
    state_.record.task_id = "000042";
  }
  std::string ListFile() const { return folders_.run_folder() + "Printers.txt"; }
  std::vector<std::string> RunFolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.run_folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  vx::testing::RunFolders folders_;
  RunState state_;
  FakePrinterSource source_{{Printer("HP1", "HP Driver", "LPT1", "HP1,HP Driver,Room 12", "")}};
};

TEST_F(PrintersFileTest, WritesTheListWithALineEndAndReturnsIt) {
  const std::string list = WritePrintersFile(state_, source_);
  EXPECT_EQ(list, "Printing Off: \r\nRoom 12/LPT1 HP1");
  EXPECT_EQ(ReadWholeFile(ListFile()), list + "\r\n");
  EXPECT_EQ(RunFolderNames(), std::vector<std::string>{"Printers.txt"}) << "temporary file left";
}

TEST_F(PrintersFileTest, ASecondWriteReplacesTheFile) {
  WritePrintersFile(state_, source_);
  source_.set_printers({});
  EXPECT_EQ(WritePrintersFile(state_, source_), kHeader);
  EXPECT_EQ(ReadWholeFile(ListFile()), "Printing Off: \r\n");
}

TEST_F(PrintersFileTest, ReplacesALinkPlantedUnderTheNameInsteadOfFollowingIt) {
  const std::string outside = folders_.user_folder() + "outside.txt";
  std::ofstream(outside, std::ios::binary) << "keep";
  fs::create_symlink(outside, ListFile());

  WritePrintersFile(state_, source_);
  EXPECT_EQ(ReadWholeFile(outside), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ListFile())));
  EXPECT_EQ(ReadWholeFile(ListFile()), "Printing Off: \r\nRoom 12/LPT1 HP1\r\n");
}

TEST_F(PrintersFileTest, WithoutARunFolderTheListIsStillReturned) {
  state_.record.task_id = "000099";  // no such folder
  EXPECT_EQ(WritePrintersFile(state_, source_), "Printing Off: \r\nRoom 12/LPT1 HP1");
  EXPECT_FALSE(fs::exists(folders_.user_folder() + "Nightly/000099"));
}

// A root runner writes as the task's identity: nobody while no logon
// succeeded, so a folder only root may write to stays untouched.
TEST_F(PrintersFileTest, WritesWithTheTaskIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  WritePrintersFile(state_, source_);
  struct stat st {};
  ASSERT_EQ(::stat(ListFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobodyUid);

  ASSERT_EQ(::unlink(ListFile().c_str()), 0);
  ASSERT_EQ(::chmod(folders_.run_folder().c_str(), 0755), 0);
  EXPECT_EQ(WritePrintersFile(state_, source_), "Printing Off: \r\nRoom 12/LPT1 HP1");
  EXPECT_FALSE(fs::exists(ListFile()));
}

// Points libcups at server for the life of the object, as the runner is
// pointed at one: through CUPS_SERVER.
class ScopedCupsServer {
 public:
  explicit ScopedCupsServer(const std::string& server) {
    if (const char* old = ::getenv("CUPS_SERVER")) saved_ = old;
    ::setenv("CUPS_SERVER", server.c_str(), 1);
    cupsSetServer(nullptr);  // forget the server libcups took earlier
  }
  ~ScopedCupsServer() {
    if (saved_) {
      ::setenv("CUPS_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
    cupsSetServer(nullptr);
  }
  ScopedCupsServer(const ScopedCupsServer&) = delete;
  ScopedCupsServer& operator=(const ScopedCupsServer&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(CupsPrinterSourceTest, NoServerGivesTheEmptyList) {
  CupsPrinterSource source;
  vx::testing::RunFolders folders;  // a folder where certainly no server listens
  ScopedCupsServer server(folders.run_folder() + "cups.sock");
  EXPECT_EQ(ListPrinters(source), kHeader);
}

// A private cupsd per test, reached through CUPS_SERVER.
class PrivateCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cupsd_.ok()) GTEST_SKIP() << "no private print server: " << cupsd_.unavailable();
    server_.emplace(cupsd_.socket_path());
  }

  vx::testing::PrivateCupsd cupsd_;
  std::optional<ScopedCupsServer> server_;
};

TEST_F(PrivateCupsdTest, AServerWithoutQueuesGivesTheEmptyList) {
  CupsPrinterSource source;
  EXPECT_EQ(ListPrinters(source), kHeader);
}

TEST_F(PrivateCupsdTest, ListsTheQueuesByNameWithPlaceAndNote) {
  CupsPrinterSource source;
  // Added out of order: the list follows the names.
  ASSERT_TRUE(cupsd_.AddDummyQueue("Dummy2", "", ""));
  ASSERT_TRUE(cupsd_.AddDummyQueue("Dummy1", "2nd floor", "Room 12"));
  ASSERT_TRUE(cupsd_.Lpadmin(
      {"-p", "Dummy3", "-E", "-v", "ipp://user:secret@127.0.0.1:9/ipp/print", "-L", "Lab"}));
  // Dummy2: no location, so the driver; its description is the server's
  // default (the queue's name), which counts as none, so the port.
  EXPECT_EQ(ListPrinters(source),
            "Printing Off: "
            "\r\nRoom 12/2nd floor: Dummy1"
            "\r\nLocal Raw Printer/ipp://127.0.0.1:9/ipp/print Dummy2"
            "\r\nLab/ipp://127.0.0.1:9/ipp/print Dummy3");
}

TEST_F(PrivateCupsdTest, WritesTheServersQueuesIntoTheRunFolder) {
  CupsPrinterSource source;
  ASSERT_TRUE(cupsd_.AddDummyQueue("Dummy1", "2nd floor", "Room 12"));
  vx::testing::RunFolders folders;
  RunState state;
  state.record.user_folder = folders.user_folder();
  state.record.task_name = "Nightly";
  state.record.task_id = "000042";

  EXPECT_EQ(WritePrintersFile(state, source), "Printing Off: \r\nRoom 12/2nd floor: Dummy1");
  EXPECT_EQ(ReadWholeFile(folders.run_folder() + "Printers.txt"),
            "Printing Off: \r\nRoom 12/2nd floor: Dummy1\r\n");
}

}  // namespace
}  // namespace vx::runner
