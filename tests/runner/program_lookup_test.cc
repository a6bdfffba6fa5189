#include "runner/program_lookup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/test_account.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using vx::testing::WriteBytes;

// A line that starts with the switch and a letter is that command, whole;
// further on in a line only a known letter followed by what it takes counts.
TEST(FindInternalCommandTest, OnlyAKnownLetterWithWhatItTakesAtAWordStart) {
  constexpr auto kNone = std::string_view::npos;
  struct Case {
    std::string line;
    std::size_t at;
  };
  const std::vector<Case> cases = {
      {"/VxS;A=1;B=2", 0},
      {"prog.exe x /VxJB2000", 11},
      {"prog.exe a /vxs;X=1", 11},
      {"/VxS", 0},
      {"/VxS NAME=a b", 0},
      {"/VxSA=1", 0},
      {"/vxs/tool", 0},
      {"/VxR a b f", 0},
      {"/VxL a b", 0},
      {"/VxR", 0},
      {"/VxRx a b", 0},
      {"/Vx?", 0},
      {"x /vx? y", 2},
      {"/Vx?x", 0},
      {"/VxP", 0},
      {"/VxP now", 0},
      {"/VxPrinters", 0},
      {"/VxJ", 0},
      {"/VxJ500", 0},
      {"/VxJ-1", 0},
      {"/VxJ 5", 0},
      {"/VxJb500", 0},
      {"/VxJx", 0},
      {"/VxQ", 0},
      {"/vxz x /VxJ5", 0},
      {"  /VxJabc", 2},
      {"\"/VxTools/run\" a", kNone},
      {"x /VxJabc", kNone},
      {"x /VxQ", kNone},
      {"/opt/vxtools/run.sh a", kNone},
      {"/vxs;x/run.sh", 0},
      {"/home/vxs;/run.sh", kNone},
      {"prog/VxJ5", kNone},
      {"prog\t/VxJ5", kNone},
      {"a /VxJ5 /Vx?", 8},
      // At the start, the switch without a letter is a command too.
      {"/Vx", 0},
      {"/Vx1", 0},
      {"  /vx", 2},
      {"/Vx 1 /VxS;X=1", 0},
      {"/Vx/bin/tool a", 0},
      {"x /Vx1", kNone},
      {"x /Vx", kNone},
      {"/V", kNone},
      {"", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(FindInternalCommand(c.line), c.at) << c.line;
}

// A scratch tree: bin/ (the PATH), work/ (the step's folder) and home/
// (the task user's home with its .mailcap), plus system database stand-ins.
class ProgramLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx_lookup_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* folder : {"bin", "bin2", "work", "home"})
      fs::create_directory(root_ + "/" + folder);
    lookup_.search_path = bin() + ":" + root_ + "/bin2";
    lookup_.work_dir = root_ + "/work";
    lookup_.home = root_ + "/home";
    lookup_.system_mailcap = root_ + "/system.mailcap";
    lookup_.system_mime_types = root_ + "/system.mime.types";
    lookup_.identity = CurrentFileIdentity();
    WriteBytes(lookup_.system_mime_types, "application/x-vxdoc vxd\ntext/x-vxsys vxs\n");
    WriteBytes(lookup_.system_mailcap,
               "application/x-vxdoc; sysview %s\ntext/x-vxsys; sysview -s %s\n");
    MakeFile(bin() + "/tool", 0755);
    MakeFile(bin() + "/viewer", 0755);
    MakeFile(bin() + "/sysview", 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string bin() const { return root_ + "/bin"; }
  std::string work(const std::string& name) const { return root_ + "/work/" + name; }
  static void MakeFile(const std::string& path, mode_t mode) {
    WriteBytes(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void UserDatabases(const std::string& mime_types, const std::string& mailcap) {
    WriteBytes(lookup_.home + "/.mime.types", mime_types);
    WriteBytes(lookup_.home + "/.mailcap", mailcap);
  }

  std::string root_;
  ProgramLookup lookup_;
};

TEST_F(ProgramLookupTest, AProgramOnThePathResolvesToItsFile) {
  const CommandParts parts = ResolveCommandLine("  tool a \"b c\"", lookup_);
  EXPECT_EQ(parts.kind, CommandKind::kExecutable);
  EXPECT_EQ(parts.executable, bin() + "/tool");
  EXPECT_EQ(parts.program_as_written, "tool");
  EXPECT_EQ(parts.program_name, "tool");
  EXPECT_EQ(parts.arguments, " a \"b c\"");
  EXPECT_EQ(parts.command_part, "");
  EXPECT_EQ(RunnableText(parts), bin() + "/tool a \"b c\"");
  EXPECT_EQ(WrittenText(parts), "tool a \"b c\"");
}

TEST_F(ProgramLookupTest, SearchesThePathInOrderForAnExecutableRegularFile) {
  MakeFile(bin() + "/second", 0644);  // not executable: passed over
  MakeFile(root_ + "/bin2/second", 0755);
  fs::create_directory(bin() + "/third");  // a folder: passed over
  MakeFile(root_ + "/bin2/third", 0755);
  EXPECT_EQ(FindExecutable("second", lookup_), root_ + "/bin2/second");
  EXPECT_EQ(FindExecutable("third", lookup_), root_ + "/bin2/third");
  EXPECT_EQ(FindExecutable("missing", lookup_), "");
  EXPECT_EQ(FindExecutable("", lookup_), "");
}

TEST_F(ProgramLookupTest, NeverSearchesTheCurrentFolder) {
  MakeFile(work("local"), 0755);
  const fs::path before = fs::current_path();
  fs::current_path(root_ + "/work");
  lookup_.search_path = ":.:work:" + bin();
  const CommandParts parts = ResolveCommandLine("local x", lookup_);
  fs::current_path(before);
  EXPECT_EQ(parts.kind, CommandKind::kNotResolved);
  EXPECT_EQ(parts.executable, "");
  EXPECT_EQ(RunnableText(parts), "local x");
}

TEST_F(ProgramLookupTest, APathResolvesAgainstTheStepFolder) {
  fs::create_directory(root_ + "/work/vxtools");
  MakeFile(work("vxtools/run.sh"), 0755);
  const CommandParts relative = ResolveCommandLine("vxtools/run.sh -q", lookup_);
  EXPECT_EQ(relative.kind, CommandKind::kExecutable);
  EXPECT_EQ(relative.executable, work("vxtools/run.sh"));

  // An ordinary path with "/vx" in it is a program, not an internal command.
  const CommandParts absolute = ResolveCommandLine(work("vxtools/run.sh") + " /vxs/x", lookup_);
  EXPECT_EQ(absolute.kind, CommandKind::kExecutable);
  EXPECT_EQ(absolute.command_part, "");
  EXPECT_EQ(absolute.arguments, " /vxs/x");

  lookup_.work_dir.clear();
  EXPECT_EQ(ResolveCommandLine("vxtools/run.sh", lookup_).kind, CommandKind::kNotResolved);
}

TEST_F(ProgramLookupTest, AProgramPathWithABlankIsQuotedInTheCommandLine) {
  MakeFile(bin() + "/my tool", 0755);
  const CommandParts parts = ResolveCommandLine("\"my tool\" -y", lookup_);
  EXPECT_EQ(parts.kind, CommandKind::kExecutable);
  EXPECT_EQ(parts.program_as_written, "\"my tool\"");
  EXPECT_EQ(parts.program_name, "my tool");
  EXPECT_EQ(parts.arguments, " -y");
  EXPECT_EQ(RunnableText(parts), "\"" + bin() + "/my tool\" -y");
}

TEST_F(ProgramLookupTest, TheInternalCommandIsSplitOffBeforeExpansion) {
  std::vector<std::string> expanded;
  const ExpandText expand = [&](std::string_view text) {
    expanded.emplace_back(text);
    std::string out(text);
    if (auto at = out.find("%P%"); at != std::string::npos) out.replace(at, 3, "tool");
    if (auto at = out.find("%Z%"); at != std::string::npos) out.replace(at, 3, "/VxS;A=1");
    return out;
  };
  const CommandParts parts = ResolveCommandLine("%P% x /VxJB%D%", lookup_, expand);
  EXPECT_EQ(expanded, std::vector<std::string>{"%P% x "});
  EXPECT_EQ(parts.kind, CommandKind::kExecutable);
  EXPECT_EQ(parts.arguments, " x");
  EXPECT_EQ(parts.command_part, " /VxJB%D%");

  // A value that looks like an internal command stays an argument.
  const CommandParts injected = ResolveCommandLine("tool %Z%", lookup_, expand);
  EXPECT_EQ(injected.command_part, "");
  EXPECT_EQ(injected.arguments, " /VxS;A=1");
}

TEST_F(ProgramLookupTest, ALineWithoutAProgramPart) {
  struct Case {
    std::string line;
    std::string command_part;
  };
  for (const Case& c :
       std::vector<Case>{{"", ""}, {"    ", ""}, {"  /VxS;A=1", " /VxS;A=1"}, {"/Vx?", " /Vx?"}}) {
    const CommandParts parts = ResolveCommandLine(c.line, lookup_);
    EXPECT_EQ(parts.kind, CommandKind::kNotResolved) << c.line;
    EXPECT_EQ(parts.program_as_written, "") << c.line;
    EXPECT_EQ(parts.arguments, "") << c.line;
    EXPECT_EQ(parts.command_part, c.command_part) << c.line;
    EXPECT_EQ(RunnableText(parts), "") << c.line;
  }
  // A program part that expands to nothing has no program either.
  const CommandParts empty =
      ResolveCommandLine("%E% /Vx?", lookup_, [](std::string_view) { return std::string("  "); });
  EXPECT_EQ(empty.program_as_written, "");
  EXPECT_EQ(empty.command_part, " /Vx?");
}

TEST_F(ProgramLookupTest, ADocumentOpensWithItsMailcapViewer) {
  UserDatabases("application/x-vxtest vxt\n",
                "application/x-vxtest; viewer -q %s; needsterminal\n");
  WriteBytes(work("report.vxt"), "data");
  const CommandParts parts = ResolveCommandLine("report.vxt a", lookup_);
  EXPECT_EQ(parts.kind, CommandKind::kDocument);
  EXPECT_EQ(parts.executable, bin() + "/viewer");
  EXPECT_EQ(parts.view_options, " -q");
  EXPECT_EQ(RunnableText(parts), bin() + "/viewer -q report.vxt a");
  EXPECT_EQ(WrittenText(parts), "report.vxt a");
}

TEST_F(ProgramLookupTest, TheUserDatabasesComeBeforeTheSystemOnes) {
  WriteBytes(work("a.vxd"), "data");
  WriteBytes(work("b.vxs"), "data");
  // The system types and viewers serve when the user has none.
  EXPECT_EQ(RunnableText(ResolveCommandLine("a.vxd", lookup_)), bin() + "/sysview a.vxd");
  EXPECT_EQ(RunnableText(ResolveCommandLine("b.VXS", lookup_)), "b.VXS");  // no such file
  EXPECT_EQ(RunnableText(ResolveCommandLine("b.vxs", lookup_)), bin() + "/sysview -s b.vxs");

  UserDatabases("text/x-vxuser vxs\n", "application/x-vxdoc; viewer %s\ntext/*; viewer -t %s\n");
  EXPECT_EQ(RunnableText(ResolveCommandLine("a.vxd", lookup_)), bin() + "/viewer a.vxd");
  EXPECT_EQ(RunnableText(ResolveCommandLine("b.vxs", lookup_)), bin() + "/viewer -t b.vxs");
}

TEST_F(ProgramLookupTest, ADocumentWithoutAUsableViewerStaysUnresolved) {
  WriteBytes(work("doc.vxt"), "data");
  WriteBytes(work("doc.none"), "data");
  MakeFile(work("script.vxt"), 0755);  // executable, outside PATH: not a document
  const std::vector<std::string> mailcaps = {
      "application/x-vxtest; viewer %s | more\n",
      "application/x-vxtest; viewer\n",
      "application/x-vxtest; missingviewer %s\n",
      "application/x-vxtest; viewer %s; test=true\n",
      "image/*; viewer %s\n",
  };
  for (const std::string& mailcap : mailcaps) {
    UserDatabases("application/x-vxtest vxt\n", mailcap);
    const CommandParts parts = ResolveCommandLine("doc.vxt x", lookup_);
    EXPECT_EQ(parts.kind, CommandKind::kNotResolved) << mailcap;
    EXPECT_EQ(parts.executable, "") << mailcap;
    EXPECT_EQ(RunnableText(parts), "doc.vxt x") << mailcap;
  }
  UserDatabases("application/x-vxtest vxt\n", "application/x-vxtest; viewer %s\n");
  EXPECT_EQ(ResolveCommandLine("doc.vxt", lookup_).kind, CommandKind::kDocument);
  EXPECT_EQ(ResolveCommandLine("doc.none", lookup_).kind, CommandKind::kNotResolved);
  EXPECT_EQ(ResolveCommandLine("missing.vxt", lookup_).kind, CommandKind::kNotResolved);
  EXPECT_EQ(ResolveCommandLine("script.vxt", lookup_).kind, CommandKind::kNotResolved);
}

TEST(MimeTypeOfTest, TakesTheExtensionOfTheBaseName) {
  char pattern[] = "/tmp/vx_mime_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ProgramLookup lookup;
  lookup.home = pattern;
  lookup.system_mime_types = std::string(pattern) + "/none";
  lookup.identity = CurrentFileIdentity();
  WriteBytes(lookup.home + "/.mime.types", "text/x-a a\ntext/x-gz gz\n");
  EXPECT_EQ(MimeTypeOf("dir.a/file.gz", lookup), "text/x-gz");
  EXPECT_EQ(MimeTypeOf("FILE.A", lookup), "text/x-a");
  EXPECT_EQ(MimeTypeOf("dir.a/file", lookup), "");
  EXPECT_EQ(MimeTypeOf(".a", lookup), "");
  EXPECT_EQ(MimeTypeOf("file.", lookup), "");
  fs::remove_all(pattern);
}

TEST(ProgramLookupForRunTest, TakesTheStepsPathFolderAndHome) {
  const SystemClock clock;
  RunState state{.clock = &clock};
  state.logon_state = LogonState::kNoLogon;
  state.environment = {"PATH=/first", "VxW=x", "PATH=/last"};
  state.record.work_dir = "/srv/work  ";
  ProgramLookup lookup = ProgramLookupForRun(state);
  EXPECT_EQ(lookup.search_path, "/last");
  EXPECT_EQ(lookup.work_dir, "/srv/work");
  const struct passwd* own = ::getpwuid(::geteuid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(lookup.home, own->pw_dir);

  // Without a working directory the step starts in the runner's folder.
  state.record.work_dir.clear();
  EXPECT_EQ(ProgramLookupForRun(state).work_dir, fs::current_path().string());

  // A failed logon reads no home's databases.
  state.logon_state = LogonState::kFailed;
  EXPECT_EQ(ProgramLookupForRun(state).home, "");
}

// The lookups run with the task user's rights, not the runner's.
TEST_F(ProgramLookupTest, LooksWithTheTaskUsersRights) {
  if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty())
    GTEST_SKIP() << why;
  const struct passwd* user = ::getpwnam(vx::testing::kTestUser);
  ASSERT_NE(user, nullptr);
  lookup_.identity = FileIdentity{user->pw_uid, user->pw_gid, {user->pw_gid}};
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  MakeFile(bin() + "/rootonly", 0700);
  EXPECT_EQ(FindExecutable("rootonly", lookup_), "");
  EXPECT_EQ(FindExecutable("tool", lookup_), bin() + "/tool");

  UserDatabases("application/x-vxtest vxt\n", "application/x-vxtest; viewer %s\n");
  WriteBytes(work("doc.vxt"), "data");
  ASSERT_EQ(::chmod(lookup_.home.c_str(), 0700), 0);  // root's folder: the user sees no .mailcap
  EXPECT_EQ(ResolveCommandLine("doc.vxt", lookup_).kind, CommandKind::kNotResolved);
  ASSERT_EQ(::chown(lookup_.home.c_str(), user->pw_uid, user->pw_gid), 0);
  EXPECT_EQ(ResolveCommandLine("doc.vxt", lookup_).kind, CommandKind::kDocument);
}

}  // namespace
}  // namespace vx::runner
