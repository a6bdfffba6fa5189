/*
 * Exercises the settings store at three levels: the text format of one key's file, the encoding of
 * key names as folder names, and the store working on a real folder tree. The format tests need no
 * disk; the fixture's tests each get a fresh root under /tmp and often look behind the store with
 * stat or direct file access to check modes, inodes and bytes. Keys are folders and their values
 * live together in one file per key, so changing a value means reading, altering and replacing
 * that whole file. The concurrency tests fork processes that share nothing but this tree, and the
 * last test checks how environment variables choose its location.
 */
#include "platform/settings_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_as_nobody.h"
#include "platform/ascii.h"

namespace vx {
namespace {

constexpr Hive kLM = Hive::kLocalMachine;
// Mixed case, a space and four levels are all deliberate: tests compare this spelling with the
// lower-case folders it maps to and with the spelling kept inside the file.
constexpr char kKey[] = "Software\\Pellucor\\Velmora Server\\ServerSettings";

// A file that cannot be opened reads as an empty string, so a caller comparing against known text
// fails rather than crashes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes in place, past the store, to plant damaged or left-over files. The temporary stream
// closes at the end of the statement, so the bytes are in the file before the caller goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs body in count forked children at once and expects each to exit 0.
void RunConcurrently(int count, const std::function<bool(int child)>& body) {
  // All children are forked before the first wait, so their bodies overlap; waiting inside the
  // first loop would run them one after another and test no contention.
  std::vector<pid_t> pids;
  for (int child = 0; child < count; ++child) {
    pid_t pid = ::fork();
    // The child leaves through _exit so that it neither goes on with the parent's loop and tests
    // nor runs exit handlers inherited from the parent. A gtest failure recorded in a child would
    // not reach the parent, which is why body reports by its return value.
    if (pid == 0) ::_exit(body(child) ? 0 : 1);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
}

// Gives each test an empty tree of its own and a store on it. The store is built in SetUp, behind
// a pointer, because its folders are known only once mkdtemp has filled in the name.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place. The folder it makes has
    // mode 0700, which the access test has to widen itself.
    char pattern[] = "/tmp/vx-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    store_ = std::make_unique<SettingsStore>(HiveDirsUnder(root_));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The file that holds a key's values, for tests that inspect or damage it directly. It builds
  // the path without checking that the key exists.
  std::string ValuesPath(std::string_view key) const {
    return store_->KeyDir(kLM, key) + "/values";
  }

  std::string root_;
  std::unique_ptr<SettingsStore> store_;
};

// Values of every type, with names and texts that need escapes and bytes of
// 0x80 and above.
std::vector<NamedValue> AllKindsOfValues() {
  // The empty name is the key's default value. Blob passes its length because a plain C string
  // would end at the zero byte and lose the fourth byte. List has an empty string in the middle,
  // which must stay apart from NoList, a list with no strings at all.
  return {
      {"ServPath", RegValue::Sz("/srv/queue/")},
      {"", RegValue::Sz("the default value")},
      {"quote\"back\\slash", RegValue::Sz("a\\b\"c\r\n\t\x01\x1f\x7f end")},
      {"caf\xC3\xA9", RegValue::Sz("\xC3\xA9\xFF\x80")},
      {"Path", RegValue::ExpandSz("%HOME%/x")},
      {"Blob", RegValue::Binary(std::string("\x01\x02\xFF\x00", 4))},
      {"Empty", RegValue::Binary("")},
      {"LOCK", RegValue::Dword(0xFFFFFFFFu)},
      {"Big", RegValue::Qword(0x0123456789ABCDEFull)},
      {"List", RegValue::MultiSz({"one", "", "two words", "x\"y"})},
      {"NoList", RegValue::MultiSz({})},
  };
}

// Serializing the parsed result again must give the same text, so the format has one spelling for
// these values and a read followed by a write does not alter the file.
TEST(SettingsFormatTest, RoundTripsEveryTypeAndEscape) {
  KeyFile file{"Software\\Pellucor", AllKindsOfValues()};
  std::string text = SerializeKeyFile(file);
  KeyFile parsed;
  ASSERT_TRUE(ParseKeyFile(text, &parsed));
  EXPECT_EQ(parsed.path, file.path);
  EXPECT_EQ(parsed.values, file.values);
  EXPECT_EQ(SerializeKeyFile(parsed), text);
}

// Pins the exact bytes, which a round trip cannot: a matching change to writer and parser would
// still pass there. For example, 42 becomes 0x0000002A, padded to eight digits, and the byte 0x7F
// becomes the escape \x7F, while 0xC3 and 0xA9 are written raw.
TEST(SettingsFormatTest, WritesTheDocumentedLines) {
  KeyFile file{"Software\\Pellucor",
               {{"ServPath", RegValue::Sz("/q/")},
                {"q\"\\", RegValue::Sz(std::string("\r\n\t\x01\x7f\xC3\xA9", 7))},
                {"LOCK", RegValue::Dword(42)},
                {"Blob", RegValue::Binary("\x01\x02\xFF")},
                {"List", RegValue::MultiSz({"a", "b"})}}};
  EXPECT_EQ(SerializeKeyFile(file),
            "VXREG1 Software\\Pellucor\n"
            "sz \"ServPath\" \"/q/\"\n"
            "sz \"q\\\"\\\\\" \"\\r\\n\\t\\x01\\x7F\xC3\xA9\"\n"
            "dword \"LOCK\" 0x0000002A\n"
            "binary \"Blob\" 0102FF\n"
            "multi_sz \"List\" \"a\" \"b\"\n");
}

TEST(SettingsFormatTest, RejectsLinesThatDoNotParse) {
  // Each entry breaks one rule: a missing or unknown header, a missing value, an open quote,
  // trailing text, an unknown escape, an unknown type, nine hex digits for a dword, a dword
  // without 0x, a non-hex digit, an odd number of binary digits, and a single trailing space.
  const char* bad[] = {
      "",
      "VXREG2 k\n",
      "VXREG1 k\nsz \"a\"\n",
      "VXREG1 k\nsz \"a\" \"unterminated\n",
      "VXREG1 k\nsz \"a\" \"b\" extra\n",
      "VXREG1 k\nsz \"a\" \"\\q\"\n",
      "VXREG1 k\ntext \"a\" \"b\"\n",
      "VXREG1 k\ndword \"a\" 0x123456789\n",
      "VXREG1 k\ndword \"a\" 42\n",
      "VXREG1 k\nbinary \"a\" 0G\n",
      "VXREG1 k\nbinary \"a\" 012\n",
      "VXREG1 k\nmulti_sz \"a\" \"b\" \n",
  };
  for (const char* text : bad) {
    KeyFile file;
    EXPECT_FALSE(ParseKeyFile(text, &file)) << text;
  }
}

// Key names share a folder with the values file and its temporary files, so names that would
// collide get their first letter escaped: "Values" becomes "%76alues", but "valuesX" merely turns
// lower case. A leading dot is escaped too, which keeps ".." from meaning the parent folder. The
// percent sign is itself escaped so that decoding is unambiguous.
TEST(SettingsFormatTest, EncodesKeyNamesAsSafeFolderNames) {
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {
      {"Velmora Server", "velmora server"},
      {"a/b", "a%2Fb"},
      {"50%", "50%25"},
      {".hidden", "%2Ehidden"},
      {"..", "%2E."},
      {"Values", "%76alues"},
      {"values.tmp.12", "%76alues.tmp.12"},
      {"valuesX", "valuesx"},
      {"a\x01\x7F", "a%01%7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeKeyName(c.name), c.folder) << c.name;
    // Decoding cannot bring back the capitals, because the folder name has already lost them.
    EXPECT_EQ(DecodeKeyName(c.folder), AsciiLower(c.name)) << c.name;
  }
}

TEST_F(SettingsStoreTest, StoresEveryValueInTheDocumentedPlace) {
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  for (const NamedValue& v : AllKindsOfValues()) {
    ASSERT_EQ(store_->SetValue(kLM, kKey, v.name, v.value), kStatusOk) << v.name;
  }
  // Reading starts after all the writes, so this also shows that adding a later value leaves the
  // earlier ones intact.
  for (const NamedValue& v : AllKindsOfValues()) {
    RegValue read;
    ASSERT_EQ(store_->QueryValue(kLM, kKey, v.name, &read), kStatusOk) << v.name;
    EXPECT_EQ(read, v.value) << v.name;
  }
  // The hive's folder keeps its capitals; the key's components below it are lower case.
  std::string dir = root_ + "/HKEY_LOCAL_MACHINE/software/pellucor/velmora server/serversettings";
  EXPECT_EQ(store_->KeyDir(kLM, kKey), dir);
  std::string text = ReadFile(dir + "/values");
  // The first line carries the key's original spelling, which the lower-case folder names cannot.
  // If the file had no newline, npos + 1 would wrap to 0 and the comparison would fail against an
  // empty string.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "VXREG1 Software\\Pellucor\\Velmora Server\\ServerSettings\n");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, ReportsMissingKeysAndValues) {
  RegValue value;
  EXPECT_EQ(store_->OpenKey(kLM, kKey), kStatusNotFound);
  EXPECT_EQ(store_->QueryValue(kLM, kKey, "CLF", &value), kStatusNotFound);
  // Setting a value does not create its key; CreateKey has to come first.
  EXPECT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("1")), kStatusNotFound);
  EXPECT_EQ(store_->DeleteValue(kLM, kKey, "CLF"), kStatusNotFound);
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  EXPECT_EQ(store_->OpenKey(kLM, kKey), kStatusOk);
  EXPECT_EQ(store_->OpenKey(kLM, "Software\\Pellucor"), kStatusOk);  // parents made too
  EXPECT_EQ(store_->QueryValue(kLM, kKey, "CLF", &value), kStatusNotFound);
  EXPECT_EQ(store_->DeleteValue(kLM, kKey, "CLF"), kStatusNotFound);
}

TEST_F(SettingsStoreTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  ASSERT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("10")), kStatusOk);
  // Differs from kKey in case alone, so both must reach the same folder and the same values.
  const char* other = "SOFTWARE\\pellucor\\VELMORA SERVER\\serversettings";
  EXPECT_EQ(store_->KeyDir(kLM, other), store_->KeyDir(kLM, kKey));
  ASSERT_EQ(store_->SetValue(kLM, other, "clf", RegValue::Sz("12")), kStatusOk);
  ASSERT_EQ(store_->CreateKey(kLM, other), kStatusOk);

  std::vector<NamedValue> values;
  ASSERT_EQ(store_->ListValues(kLM, kKey, &values), kStatusOk);
  ASSERT_EQ(values.size(), 1u);
  // The second write replaced the value but kept the name as first written, so there is one entry,
  // "CLF" holding "12", and not a second one called "clf".
  EXPECT_EQ(values[0].name, "CLF");
  EXPECT_EQ(values[0].value, RegValue::Sz("12"));

  std::vector<std::string> subkeys;
  ASSERT_EQ(store_->ListSubkeys(kLM, "software\\PELLUCOR\\Velmora Server", &subkeys), kStatusOk);
  // The folder is named "serversettings", so this spelling must come from what was stored at
  // creation, and the second CreateKey did not overwrite it.
  EXPECT_EQ(subkeys, std::vector<std::string>{"ServerSettings"});
  ASSERT_EQ(store_->DeleteValue(kLM, kKey, "Clf"), kStatusOk);
  ASSERT_EQ(store_->ListValues(kLM, kKey, &values), kStatusOk);
  EXPECT_TRUE(values.empty());
}

TEST_F(SettingsStoreTest, ListsSubkeysInOrderAndNothingElse) {
  for (const char* key : {"Software\\b", "Software\\A", "Software\\Values", "Software\\.x\\deep"}) {
    ASSERT_EQ(store_->CreateKey(kLM, key), kStatusOk) << key;
  }
  ASSERT_EQ(store_->SetValue(kLM, "Software\\Values", "v", RegValue::Sz("x")), kStatusOk);
  // Looks like the remains of an interrupted write; it must not show up as a subkey.
  WriteFile(store_->KeyDir(kLM, "Software") + "/values.tmp.99", "left over");
  std::vector<std::string> subkeys;
  ASSERT_EQ(store_->ListSubkeys(kLM, "Software", &subkeys), kStatusOk);
  // The order ignores case and follows the decoded names. Plain byte order would put "Values"
  // before "b", and sorting by folder name would put "%76alues" before "a".
  EXPECT_EQ(subkeys, (std::vector<std::string>{".x", "A", "b", "Values"}));
  RegValue value;
  EXPECT_EQ(store_->QueryValue(kLM, "software\\values", "V", &value), kStatusOk);
  EXPECT_EQ(store_->ListSubkeys(kLM, "Software\\none", &subkeys), kStatusNotFound);
}

// Uses the inode and modification time as witnesses: an unchanged pair means the file was neither
// replaced nor rewritten. The repeated write also spells the name "clf", so a difference in case
// alone counts as no change.
TEST_F(SettingsStoreTest, SkipsAWriteThatChangesNothing) {
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  ASSERT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("12")), kStatusOk);
  std::string path = ValuesPath(kKey);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  EXPECT_EQ(store_->SetValue(kLM, kKey, "clf", RegValue::Sz("12")), kStatusOk);
  EXPECT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("13")), kStatusOk);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by rename, not rewritten in place
}

TEST_F(SettingsStoreTest, RefusesToOverwriteAFileThatDoesNotParse) {
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  // The header and the CLF line are well formed and only the last line is bad. The whole file is
  // still refused, so even the readable value is not returned.
  const std::string damaged = "VXREG1 x\nsz \"CLF\" \"12\"\nthis is no value line\n";
  WriteFile(ValuesPath(kKey), damaged);
  RegValue value;
  std::vector<NamedValue> values;
  EXPECT_EQ(store_->QueryValue(kLM, kKey, "CLF", &value), kStatusCorrupt);
  EXPECT_EQ(store_->ListValues(kLM, kKey, &values), kStatusCorrupt);
  EXPECT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("1")), kStatusCorrupt);
  EXPECT_EQ(store_->DeleteValue(kLM, kKey, "CLF"), kStatusCorrupt);
  // CreateKey on an existing key reads its file as well, and must not repair the damage by
  // starting an empty one.
  EXPECT_EQ(store_->CreateKey(kLM, kKey), kStatusCorrupt);
  EXPECT_EQ(ReadFile(ValuesPath(kKey)), damaged);
}

TEST_F(SettingsStoreTest, AcceptsAKeyFolderWithoutItsFile) {
  // What a crash between creating a key folder and its file leaves behind.
  ASSERT_EQ(::mkdir((root_ + "/HKEY_LOCAL_MACHINE").c_str(), 0700), 0);
  // Made in lower case, as the store would name it, so that the key "Software" finds it.
  ASSERT_EQ(::mkdir((root_ + "/HKEY_LOCAL_MACHINE/software").c_str(), 0700), 0);
  RegValue value;
  EXPECT_EQ(store_->OpenKey(kLM, "Software"), kStatusOk);
  EXPECT_EQ(store_->QueryValue(kLM, "Software", "x", &value), kStatusNotFound);
  // The first write creates the absent file, so a key left in this state is usable without another
  // CreateKey.
  EXPECT_EQ(store_->SetValue(kLM, "Software", "x", RegValue::Dword(1)), kStatusOk);
  EXPECT_EQ(store_->QueryValue(kLM, "Software", "x", &value), kStatusOk);
}

TEST_F(SettingsStoreTest, DeniesAProcessThatMayNotWriteTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  ASSERT_EQ(store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("12")), kStatusOk);
  // Collects the four statuses in a fixed order: open, query, set, create. The expected vectors
  // below follow that order.
  auto probe = [this] {
    RegValue value;
    return std::vector<int>{store_->OpenKey(kLM, kKey),
                            store_->QueryValue(kLM, kKey, "CLF", &value),
                            store_->SetValue(kLM, kKey, "CLF", RegValue::Sz("1")),
                            store_->CreateKey(kLM, "Software\\Other")};
  };
  // The tree as the store makes it: owner-only folders.
  EXPECT_EQ(testing::RunAsNobody(probe),
            (std::vector<int>{kStatusAccessDenied, kStatusAccessDenied, kStatusAccessDenied,
                              kStatusAccessDenied}));

  // Folders others may read but not write, with read-only and with
  // world-writable files: reading works, opening with all rights and writing
  // do not.
  for (mode_t file_mode : {0644, 0666}) {
    // The iterator visits what lies below the root but not the root itself, so the root needs its
    // own chmod after the loop. Left at 0700 it would shut nobody out of the whole tree and the
    // query would be denied.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : file_mode);
    }
    ::chmod(root_.c_str(), 0755);
    // Mode 0666 on the file does not help the writer, since replacing a file by rename needs write
    // permission on its folder, and that is 0755. The query needs just read and search rights, so
    // it succeeds in both rounds.
    EXPECT_EQ(testing::RunAsNobody(probe),
              (std::vector<int>{kStatusAccessDenied, kStatusOk, kStatusAccessDenied,
                                kStatusAccessDenied}))
        << std::oct << file_mode;
  }
  RegValue value;
  // Read back as root: none of the refused writes may have changed the value.
  ASSERT_EQ(store_->QueryValue(kLM, kKey, "CLF", &value), kStatusOk);
  EXPECT_EQ(value, RegValue::Sz("12"));
}

// Both children update the same file under different names. If one read the file before the
// other's write and replaced it afterwards, that other name would vanish, so all 2 * 200 = 400
// names must be present at the end.
TEST_F(SettingsStoreTest, ConcurrentWritersLoseNoWrite) {
  constexpr int kWrites = 200;
  ASSERT_EQ(store_->CreateKey(kLM, kKey), kStatusOk);
  RunConcurrently(2, [this](int child) {
    SettingsStore store(HiveDirsUnder(root_));  // each process its own instance
    for (int i = 0; i < kWrites; ++i) {
      std::string n = std::to_string(i);
      if (store.SetValue(kLM, kKey, "P" + std::to_string(child) + "-" + n, RegValue::Sz(n)) != 0) {
        return false;
      }
    }
    return true;
  });
  std::vector<NamedValue> values;
  ASSERT_EQ(store_->ListValues(kLM, kKey, &values), kStatusOk);
  EXPECT_EQ(values.size(), 2u * kWrites);
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kWrites; ++i) {
      RegValue value;
      std::string name = "P" + std::to_string(child) + "-" + std::to_string(i);
      ASSERT_EQ(store_->QueryValue(kLM, kKey, name, &value), kStatusOk) << name;
      EXPECT_EQ(value, RegValue::Sz(std::to_string(i)));
    }
  }
}

// Walks one value through the cases in order, each step relying on what the last one stored: no
// key, missing value, mismatch, match, wrong type. A mismatch is not an error: the status is still
// kStatusOk and swapped alone tells the outcome.
TEST_F(SettingsStoreTest, CompareAndSetDwordSwapsOnlyOnAMatch) {
  const char* key = "Software\\Pellucor\\Capture";
  // Starting values that the calls should not produce by themselves, so the checks can tell an
  // output that was written from one left alone.
  bool swapped = true;
  std::uint32_t found = 99;
  EXPECT_EQ(store_->CompareAndSetDword(kLM, key, "LOCK", 0, 7, &swapped, &found), kStatusNotFound);
  EXPECT_FALSE(swapped);
  ASSERT_EQ(store_->CreateKey(kLM, key), kStatusOk);

  EXPECT_EQ(store_->CompareAndSetDword(kLM, key, "LOCK", 0, 7, &swapped, &found), kStatusOk);
  EXPECT_TRUE(swapped);  // a missing value counts as 0
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(store_->CompareAndSetDword(kLM, key, "lock", 0, 9, &swapped, &found), kStatusOk);
  EXPECT_FALSE(swapped);
  EXPECT_EQ(found, 7u);
  // The last argument may be left out by callers that do not need the value found.
  EXPECT_EQ(store_->CompareAndSetDword(kLM, key, "LOCK", 7, 0, &swapped), kStatusOk);
  EXPECT_TRUE(swapped);
  RegValue value;
  ASSERT_EQ(store_->QueryValue(kLM, key, "LOCK", &value), kStatusOk);
  EXPECT_EQ(value, RegValue::Dword(0));

  ASSERT_EQ(store_->SetValue(kLM, key, "LOCK", RegValue::Sz("0")), kStatusOk);
  found = 99;
  EXPECT_EQ(store_->CompareAndSetDword(kLM, key, "LOCK", 0, 7, &swapped, &found), kStatusOk);
  EXPECT_FALSE(swapped);  // a text is no number, whatever it says
  // With no dword to report, found keeps the 99 it was given.
  EXPECT_EQ(found, 99u);
}

// Builds a counter from read and compare-and-set. Were the comparison and the write not one step,
// both processes could swap from the same number, say 5 to 6, and count two increments for one;
// the total would then fall short of 2 * 150 = 300.
TEST_F(SettingsStoreTest, CompareAndSetDwordIsAtomicAcrossProcesses) {
  constexpr int kIncrements = 150;
  const char* key = "Software\\Pellucor\\Capture";
  ASSERT_EQ(store_->CreateKey(kLM, key), kStatusOk);
  RunConcurrently(2, [this, key](int) {
    SettingsStore store(HiveDirsUnder(root_));
    for (int done = 0; done < kIncrements;) {
      RegValue value;
      int status = store.QueryValue(kLM, key, "Count", &value);
      // Before the first increment the value does not exist; 0 is the right guess then, because a
      // missing value compares as 0.
      std::uint32_t seen = status == kStatusOk ? static_cast<std::uint32_t>(value.number) : 0;
      bool swapped = false;
      if (store.CompareAndSetDword(kLM, key, "Count", seen, seen + 1, &swapped) != 0) return false;
      // A lost race leaves done unchanged, and the next round reads the number afresh.
      if (swapped) ++done;
    }
    return true;
  });
  RegValue value;
  ASSERT_EQ(store_->QueryValue(kLM, key, "Count", &value), kStatusOk);
  EXPECT_EQ(value, RegValue::Dword(2 * kIncrements));
}

TEST(SettingsRootTest, ComesFromTheEnvironment) {
  // Puts a variable back when the test's scope ends, including removing one that was not set
  // before, so later tests in this process see the original environment.
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    ~SavedEnv() {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  auto save = [](const char* name) {
    // The text is copied at once, since a later setenv or unsetenv may invalidate the pointer
    // getenv returns.
    const char* v = std::getenv(name);
    return SavedEnv{name, v ? std::optional<std::string>(v) : std::nullopt};
  };
  // Has to run before the first change below, or the altered values would be the ones restored.
  SavedEnv root = save("VX_REGISTRY_ROOT"), xdg = save("XDG_CONFIG_HOME"), home = save("HOME");

  ::setenv("VX_REGISTRY_ROOT", "/r", 1);
  HiveDirs dirs = HiveDirsFromEnvironment();
  EXPECT_EQ(dirs.local_machine, "/r/HKEY_LOCAL_MACHINE");
  EXPECT_EQ(dirs.current_user, "/r/HKEY_CURRENT_USER");

  ::unsetenv("VX_REGISTRY_ROOT");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // HOME is not cleared here, so this shows XDG_CONFIG_HOME winning once VX_REGISTRY_ROOT is gone.
  EXPECT_EQ(HiveDirsFromEnvironment().current_user, "/cfg/vxserv/registry/HKEY_CURRENT_USER");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/op", 1);
  dirs = HiveDirsFromEnvironment();
  EXPECT_EQ(dirs.current_user, "/home/op/.config/vxserv/registry/HKEY_CURRENT_USER");
  EXPECT_NE(dirs.local_machine.find("/HKEY_LOCAL_MACHINE"), std::string::npos);
  // The machine-wide hive must not depend on the user's home. Its exact location is left open; the
  // test requires just the hive's folder name in the path.
  EXPECT_EQ(dirs.local_machine.find("/home/op"), std::string::npos);
}

}  // namespace
}  // namespace vx
