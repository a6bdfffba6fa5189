/*
 * Saves and loads a task queue through db_ and compares the resulting file bytes, table rows,
 * message boxes and log text with fixed expectations. A save turns the task and step tables into
 * tagged text records in Jobs.dat and Steps.dat, and a load empties the tables and refills them
 * from that pair. The first group of tests starts from filled tables and looks at the written
 * text. The second starts from a known saved pair, edits it by hand and looks at what the reader
 * accepts or refuses. Enciphered values differ from save to save, so they are taken out and
 * checked apart.
 */
#include "store/queue_database.h"

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/string_cipher.h"
#include "store/text_cipher.h"
#include "store/vx_error.h"
#include "support/queue_database_fixture.h"

namespace vx {
namespace {

using testing::AddSampleTask;
using testing::kLoadFailed;
using testing::Line;
using testing::QueueDatabaseTest;
using testing::ReadFileBytes;
using testing::Rows;
using testing::SamplePasswordCell;
using testing::TakeValue;
using testing::WriteFileBytes;

// Notes each event with what note says of that moment.
class RecordingEvents final : public DatabaseEvents {
 public:
  // The note function is kept and run again at each event, so a lambda that captures by reference
  // reports the state at that moment. What it captures has to outlive this object.
  explicit RecordingEvents(std::function<std::string()> note) : note_(std::move(note)) {}
  void TablesEmptied() override { told.push_back("emptied " + note_()); }
  void SaveBegins() override { told.push_back("save begins " + note_()); }

  // Entries stand in order of arrival, so one comparison checks both the number of events and
  // their sequence.
  std::vector<std::string> told;

 private:
  std::function<std::string()> note_;
};

// ---- File text ----

TEST_F(QueueDatabaseTest, EmptyQueueIsTwoEmptyFilesThatLoadAsEmptyTables) {
  ASSERT_TRUE(db_.SaveQueueDatabase());
  // One save is enough to create the .bk1 pair too, even when there was no earlier file to keep.
  for (const char* name : {"Jobs.dat", "Steps.dat", "Jobs.bk1", "Steps.bk1"}) {
    EXPECT_TRUE(Exists(name)) << name;
    EXPECT_EQ(Bytes(name), "") << name;
  }
  EXPECT_TRUE(db_.LoadQueueDatabase());
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  EXPECT_TRUE(messages_.boxes.empty());
}

// What is kept beside the tables is stored after the task number and before
// the files, as one save.
TEST_F(QueueDatabaseTest, ASaveIsToldAfterTheTaskNumberAndBeforeTheFiles) {
  // The note looks into the folder at the moment of the call. On the first save TaskNO.dat is
  // there and Jobs.dat is not, which gives "number"; on the second, Jobs.dat remains from the
  // first, which gives "number jobs".
  RecordingEvents events([&] {
    return std::string(Exists("TaskNO.dat") ? "number" : "") + (Exists("Jobs.dat") ? " jobs" : "");
  });
  db_.SetEvents(&events);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  ASSERT_TRUE(db_.SaveQueueDatabase());
  // The events object is local to this test while db_ belongs to the fixture and lives longer, so
  // the pointer is taken back before the object goes.
  db_.SetEvents(nullptr);
  EXPECT_EQ(events.told,
            (std::vector<std::string>{"save begins number", "save begins number jobs"}));
}

TEST_F(QueueDatabaseTest, NoDatabaseLoadsEmptyTablesWithoutMessage) {
  // A row is put in first so that the zero counts below show the load emptying the tables, rather
  // than tables that were never filled.
  AddSampleTask(tables_, 1, "Left", 1);
  EXPECT_TRUE(db_.LoadQueueDatabase());
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  EXPECT_EQ(tables_.StepTable().RowCount(), 0);
  EXPECT_TRUE(messages_.boxes.empty());
  EXPECT_EQ(Log(), "");
}

TEST_F(QueueDatabaseTest, SaveWritesEachRecordByteForByte) {
  AddSampleTask(tables_, 42, "Nightly", 1);
  ASSERT_TRUE(db_.SaveQueueDatabase());

  std::string jobs = Bytes("Jobs.dat");
  // TakeValue changes its argument: it returns the enciphered value and leaves "@" in its place.
  // The rest of the text can then be compared as a constant.
  const std::string epass = TakeValue(jobs, "EPASS");
  // The values follow the column order of the task table, after the row key. Blanks inside a value
  // are kept as they are: REPEAT is 4 digits, 38 blanks and 6 more characters, 48 in all.
  const std::string expected_jobs =
      "<TASK>\r\n" + Line("KEY", "000042-Nightly") + Line("TASKNAME", "Nightly") +
      Line("ID", "000042") + Line("STATUS", "Waiting") + Line("CLASS", "A") +
      Line("USERNAME", "alice") + Line("EPASS", "@") + Line("DOMAIN", "$LOCALS$") +
      Line("SERVER", "host1") + Line("JOBREPORT", "Nightly") + Line("DEPENDENCY", "") +
      Line("QUEUE PRIORITY", "000000") + Line("CPU", "22") +
      Line("SCHTIME", "2024-03-05 08:00:00") +
      Line("REPEAT", "0000" + std::string(38, ' ') + "0000ED") + Line("ALLR", "0001") +
      Line("CURREPEAT", "0") + Line("SUBTIME", "2024-03-05 07:59:12") + Line("JOBINDEX", "") +
      Line("CURSTEP", "0000") + Line("ALLSTEPS", "0001") + Line("JOBRC", "01") +
      Line("MAXRC", "08") + Line("NIZV", "") + Line("REPCNT", "") +
      Line("RF", "/srv/queue/$LOCALS$/alice/Nightly/000042") + Line("MAXRUNTIME", "000003600") +
      Line("PEAKMEM", "000000000") + Line("IO", "00000000000000") + Line("TCPU", "0:00:00:00:000") +
      Line("UNITS", "000000000") + Line("REPCANCEL", "0") + Line("START", "") + Line("END", "") +
      "</TASK>\r\n";
  EXPECT_EQ(jobs, expected_jobs);
  // EPASS: the block with two fillers after its 7th byte, enciphered.
  const std::string block = HexToText(SamplePasswordCell(42));
  // Bytes 0 to 6 are the block's own, bytes 7 and 8 are the fillers, and the rest of the block
  // goes on at byte 9. The fillers' values are left unchecked; just the two extra bytes of length
  // are counted.
  const std::string padded = DecryptString(epass);
  ASSERT_EQ(padded.size(), block.size() + 2);
  EXPECT_EQ(padded.substr(0, 7), block.substr(0, 7));
  EXPECT_EQ(padded.substr(9), block.substr(7));

  std::string steps = Bytes("Steps.dat");
  const std::string eenv = TakeValue(steps, "EENV");
  const std::string expected_steps =
      "<STEP>\r\n" + Line("KEY", "000042-Nightly-Step1") + Line("STEPNAME", "Step 0001") +
      Line("STEPSTATUS", "Pending") + Line("EXECUTE", "Yes") + Line("STEPRC", "00") +
      Line("SPEAKMEM", "000000000") + Line("SSMEM", "0") + Line("SIO", "00000000000000") +
      Line("STCPU", "0:00:00:00:000") + Line("SUNITS", "000000000") + Line("MINRC", "0") +
      Line("MAXRC", "1") + Line("COMMAND", "echo step 1") + Line("FILERC", "") +
      Line("WORKDIR", "%VxS%") + Line("EENV", "@") + Line("BUFFHEIGHT", "0300") +
      Line("BUFFWIDTH", "0080") + Line("PARENT", "000042-Nightly") + "</STEP>\r\n";
  EXPECT_EQ(steps, expected_steps);
  // The deciphered environment has $E$ in front of its first variable, and its CR LF is still a
  // real line break instead of the one-byte mark used in other values.
  EXPECT_EQ(DecryptString(eenv), "$E$PATH=/usr/bin\r\nSTEP=1");
}

TEST_F(QueueDatabaseTest, SavedQueueLoadsBackIntoIdenticalTables) {
  AddSampleTask(tables_, 7, "Alpha", 3);
  AddSampleTask(tables_, 3, "Beta", 1);
  AddSampleTask(tables_, 12, "Gamma", 2);
  // Every cell of one task and one step distinct, line breaks included.
  VxList& tasks = tables_.TaskTable();
  // Password keeps its sample cell so that this round trip goes through the enciphered form.
  // AllSteps keeps its number because the load checks it against the step rows, and text there
  // would make the load fail.
  for (int c = 2; c <= tasks.ColumnCount(); ++c) {
    const std::string& column = tasks.ColumnKeyAt(c);
    if (column == "Password" || column == "AllSteps") continue;
    // Angle brackets, a control byte and a byte above 127 need no escaping in the file. The byte
    // \x01 could not be used here: it stands for a line break in the file and would come back as
    // CR LF.
    tasks.SetCell("000007-Alpha", column, column + " <x> \x02 \xff value");
  }
  tables_.StepTable().SetCell("000007-Alpha-Step2", "Command", "line 1\r\nline 2");
  // The literal is split after \x1a because a B directly behind it would be read as one more hex
  // digit of the escape. The same holds for the split literals in the next test.
  tables_.StepTable().SetCell("000003-Beta-Step1", "Environ",
                              "A=\r1\n\x1a"
                              "B=\r\n");
  const auto saved = TableRows();
  ASSERT_TRUE(db_.SaveQueueDatabase());
  EXPECT_EQ(LoadedRows(), saved);
}

TEST_F(QueueDatabaseTest, LoneLineBreaksAndCode26ComeBackAsCrLfExceptInTheEnvironment) {
  AddSampleTask(tables_, 1, "Breaks", 1);
  tables_.TaskTable().SetCell("000001-Breaks", "Dependency",
                              "a\rb\nc\x1a"
                              "d\r\ne");
  tables_.StepTable().SetCell("000001-Breaks-Step1", "Command", "x\ny");
  tables_.StepTable().SetCell("000001-Breaks-Step1", "Environ", "p\rq\x1a");
  ASSERT_TRUE(db_.SaveQueueDatabase());
  // CR, LF, code 26 and the pair CR LF each become a single \x01, so "d\r\ne" gives one mark and
  // not two. The kind of break is lost at this point, which is why the load can give back nothing
  // but CR LF.
  EXPECT_NE(Bytes("Jobs.dat")
                .find(Line("DEPENDENCY",
                           "a\x01"
                           "b\x01"
                           "c\x01"
                           "d\x01"
                           "e")),
            std::string::npos);
  ASSERT_TRUE(db_.LoadQueueDatabase());
  EXPECT_EQ(tables_.TaskTable().Cell("000001-Breaks", "Dependency"), "a\r\nb\r\nc\r\nd\r\ne");
  EXPECT_EQ(tables_.StepTable().Cell("000001-Breaks-Step1", "Command"), "x\r\ny");
  // The enciphered environment carries its bytes as they are.
  EXPECT_EQ(tables_.StepTable().Cell("000001-Breaks-Step1", "Environ"), "p\rq\x1a");
}

TEST_F(QueueDatabaseTest, TwoSavesDifferOnlyInTheEncipheredValues) {
  AddSampleTask(tables_, 5, "Twice", 2);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  std::string jobs1 = Bytes("Jobs.dat");
  std::string steps1 = Bytes("Steps.dat");
  ASSERT_TRUE(db_.SaveQueueDatabase());
  std::string jobs2 = Bytes("Jobs.dat");
  std::string steps2 = Bytes("Steps.dat");
  // This comparison has to come before the values are taken, since the next line replaces them
  // with "@" in both texts. After that the texts must be equal.
  EXPECT_NE(jobs1, jobs2);
  EXPECT_NE(TakeValue(jobs1, "EPASS"), TakeValue(jobs2, "EPASS"));
  EXPECT_EQ(jobs1, jobs2);
  // The task has two steps and so two EENV values. Each call takes the next one that is still in
  // place, and both must be gone before the texts can match.
  for (int i = 0; i < 2; ++i) EXPECT_NE(TakeValue(steps1, "EENV"), TakeValue(steps2, "EENV"));
  EXPECT_EQ(steps1, steps2);
}

TEST_F(QueueDatabaseTest, PasswordCellsThatAreNoWholeBlockGoOutAsPlainLines) {
  // A cell is enciphered when it is upper-case hex text of at least 7 bytes, which is 14 digits,
  // because the fillers go in after the 7th byte. Other cells go out unchanged under PASSWORD, so
  // that each cell comes back exactly as it was.
  const struct {
    std::string cell;
    bool enciphered;
  } cases[] = {
      {"", false},
      {"0A0B0C", false},              // 3 bytes: too short for the fillers
      {"0A0B0C0D0E0F", false},        // 6 bytes
      {"0A0B0C0D0E0F10", true},       // 7 bytes
      {SamplePasswordCell(1), true},  // a whole block
      {"0a0b0c0d0e0f10", false},      // lower case would come back upper case
      {SamplePasswordCell(1) + "Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // The load at the end of the previous round left the same keys in both tables, so they are
    // cleared before the sample task is added again.
    tables_.TaskTable().ClearRows();
    tables_.StepTable().ClearRows();
    AddSampleTask(tables_, 1, "Pw", 1);
    tables_.TaskTable().SetCell("000001-Pw", "Password", c.cell);
    ASSERT_TRUE(db_.SaveQueueDatabase());
    const std::string jobs = Bytes("Jobs.dat");
    EXPECT_EQ(jobs.find("<EPASS>") != std::string::npos, c.enciphered);
    if (!c.enciphered) {
      EXPECT_NE(jobs.find(Line("PASSWORD", c.cell)), std::string::npos);
    }
    ASSERT_TRUE(db_.LoadQueueDatabase());
    EXPECT_EQ(tables_.TaskTable().Cell("000001-Pw", "Password"), c.cell);
  }
}

TEST_F(QueueDatabaseTest, PlainPasswordAndEnvironLinesLoadAndAreSavedEnciphered) {
  AddSampleTask(tables_, 1, "Plain", 1);
  const std::string password = SamplePasswordCell(9);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  std::string jobs = Bytes("Jobs.dat");
  TakeValue(jobs, "EPASS");
  // With the enciphered value already replaced by "@", the line to look for is known text. The
  // plain line takes the same place in the record, because the reader expects the values in column
  // order.
  jobs.replace(jobs.find(Line("EPASS", "@")), Line("EPASS", "@").size(),
               Line("PASSWORD", password));
  std::string steps = Bytes("Steps.dat");
  TakeValue(steps, "EENV");
  steps.replace(steps.find(Line("EENV", "@")), Line("EENV", "@").size(), Line("ENVIRON", "X=1"));
  Write("Jobs.dat", jobs);
  Write("Steps.dat", steps);
  ForgetRecords();

  ASSERT_TRUE(db_.LoadQueueDatabase());
  EXPECT_EQ(tables_.TaskTable().Cell("000001-Plain", "Password"), password);
  EXPECT_EQ(tables_.StepTable().Cell("000001-Plain-Step1", "Environ"), "X=1");
  ASSERT_TRUE(db_.SaveQueueDatabase());
  // The next save moves the values over to the enciphered tags, and the plain tags disappear from
  // both files.
  EXPECT_NE(Bytes("Jobs.dat").find("\t<EPASS>"), std::string::npos);
  EXPECT_EQ(Bytes("Jobs.dat").find("<PASSWORD>"), std::string::npos);
  EXPECT_NE(Bytes("Steps.dat").find("\t<EENV>"), std::string::npos);
  EXPECT_EQ(Bytes("Steps.dat").find("<ENVIRON>"), std::string::npos);
}

// ---- Reading ----

class QueueDatabaseLoadTest : public QueueDatabaseTest {
 protected:
  // Saves two one-step tasks with plain password lines, so the text of
  // Jobs.dat is known whole, and forgets the records: the cases edit the pair.
  void SetUp() override {
    QueueDatabaseTest::SetUp();
    AddSampleTask(tables_, 1, "First", 1);
    AddSampleTask(tables_, 2, "Second", 1);
    tables_.TaskTable().SetCell("000001-First", "Password", "");
    tables_.TaskTable().SetCell("000002-Second", "Password", "");
    ASSERT_TRUE(db_.SaveQueueDatabase());
    ForgetRecords();
    jobs_ = Bytes("Jobs.dat");
    steps_ = Bytes("Steps.dat");
    // The rows are noted from the filled tables, not from a load, so later comparisons measure the
    // reader against what was saved.
    saved_ = TableRows();
  }
  // Jobs.dat with its first match of from replaced by to.
  std::string JobsWith(const std::string& from, const std::string& to) const {
    std::string text = jobs_;
    const std::size_t at = text.find(from);
    // An ASSERT macro cannot be used in a function that returns a value. If the text is not found,
    // this records the failure and the replace below then throws std::out_of_range, so a case
    // never runs on unedited text.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  }

  std::string jobs_;
  std::string steps_;
  std::vector<std::vector<std::string>> saved_;
};

TEST_F(QueueDatabaseLoadTest, LoadFailuresAreReportedAndLeaveEveryListEmpty) {
  const std::string damaged_epass(25, '!');
  std::string decrypt_failure;
  try {
    // The expected wording is taken from the cipher itself, so the case follows whatever text the
    // cipher raises. Without an error the string would stay empty, which the assertion below
    // catches.
    DecryptString(damaged_epass);
  } catch (const VxError& e) {
    decrypt_failure = e.description();
  }
  ASSERT_NE(decrypt_failure, "");
  const std::string record_end = "</TASK>\r\n";
  // This is the text from the second <TASK> to the end. Cutting its length off jobs_ leaves the
  // first record alone, and the duplicate case appends that one again.
  const std::string second_record = jobs_.substr(jobs_.find(record_end) + record_end.size());
  // "Invalid Data" names the column the reader was waiting for, not the tag it met: with STATUS
  // moved ahead of ID, the text says ID. For missing parts, two tasks with one step row fail on
  // the count. An ALLSTEPS of 2 fails although there are as many step rows as tasks, because that
  // task has just its first step.
  const struct {
    const char* what;
    std::string jobs;   // "-" for no file
    std::string steps;  // "-" for no file
    std::string description;
  } cases[] = {
      {"empty line between records", JobsWith(record_end, record_end + "\r\n"), steps_,
       "Invalid database entry."},
      {"empty line at the end", jobs_ + "\r\n", steps_, "Invalid database entry."},
      {"closing line missing in the middle", JobsWith(record_end, ""), steps_,
       "Invalid database entry."},
      {"lower-case tag", JobsWith("<ID>000001</ID>", "<id>000001</id>"), steps_,
       "Invalid Data: ID"},
      {"values out of column order",
       JobsWith(Line("ID", "000001") + Line("STATUS", "Waiting"),
                Line("STATUS", "Waiting") + Line("ID", "000001")),
       steps_, "Invalid Data: ID"},
      {"file ends inside a record", jobs_.substr(0, jobs_.find("\t<USERNAME>")), steps_,
       "Invalid Data: USERNAME"},
      {"closing tag before opening tag", JobsWith("<ID>000001</ID>", "</ID><ID>"), steps_,
       "Invalid procedure call or argument"},
      {"duplicate task key", jobs_ + jobs_.substr(0, jobs_.size() - second_record.size()), steps_,
       "Key is not unique in collection"},
      {"damaged enciphered password", JobsWith(Line("PASSWORD", ""), Line("EPASS", damaged_epass)),
       steps_, decrypt_failure},
      {"Steps.dat missing", jobs_, "-", "Part of database is missing."},
      {"Jobs.dat missing", "-", steps_, "Part of database is missing."},
      {"fewer step rows than tasks", jobs_, steps_.substr(0, steps_.find("</STEP>\r\n") + 9),
       "Part of database is missing."},
      {"a task's second step missing", JobsWith(Line("ALLSTEPS", "0001"), Line("ALLSTEPS", "0002")),
       steps_, "Part of database is missing."},
      {"a task's step count empty", JobsWith(Line("ALLSTEPS", "0001"), Line("ALLSTEPS", "")),
       steps_, "Part of database is missing."},
      {"a task's step count no number", JobsWith(Line("ALLSTEPS", "0001"), Line("ALLSTEPS", "one")),
       steps_, "Part of database is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are removed first so that a "-" case really lacks its file. Removing a file that
    // is not there returns false and does not throw.
    std::filesystem::remove(folder_.Path("Jobs.dat"));
    std::filesystem::remove(folder_.Path("Steps.dat"));
    if (c.jobs != "-") Write("Jobs.dat", c.jobs);
    if (c.steps != "-") Write("Steps.dat", c.steps);
    // A leftover row makes sure there is something to empty, also in the cases where reading never
    // gets to a record.
    AddSampleTask(tables_, 9, "Stale", 1);
    messages_.boxes.clear();
    // The note is the task row count, so "emptied 0" shows that the rows were already gone when
    // the event was told.
    RecordingEvents events([&] { return std::to_string(tables_.TaskTable().RowCount()); });
    db_.SetEvents(&events);

    EXPECT_FALSE(db_.LoadQueueDatabase());
    db_.SetEvents(nullptr);
    // Told before the read, and again once the failure emptied the tables.
    EXPECT_EQ(events.told, (std::vector<std::string>{"emptied 0", "emptied 0"}));
    for (ListSelector list : {ListSelector::kTaskTable, ListSelector::kStepTable}) {
      EXPECT_EQ(tables_.List(list)->RowCount(), 0);
    }
    ASSERT_EQ(messages_.boxes.size(), 1u);
    const std::string text = kLoadFailed + c.description;
    EXPECT_EQ(messages_.boxes[0].text, text);
    EXPECT_EQ(messages_.boxes[0].buttons, MessageButtons::kOk);
    EXPECT_EQ(messages_.boxes[0].icon, MessageIcon::kExclamation);
    // The log receives the same text as the message box, on a line of its own.
    EXPECT_NE(Log().find("\r\n" + text + "\r\n"), std::string::npos);
  }
}

TEST_F(QueueDatabaseLoadTest, BlockLinesAndValueLinesAreReadTolerantly) {
  // A value runs from its opening tag to the last closing tag on the line. The closing line of a
  // record is consumed without a look at its text, so "whatever" will do and at the end of the
  // file it may be missing. In the middle it may not: the next <TASK> would be consumed in its
  // place, and the KEY line after it is no valid start of a record.
  const struct {
    const char* what;
    std::string jobs;
  } cases[] = {
      {"blanks and control characters around the block line",
       JobsWith("<TASK>\r\n", " \t\x02<TASK>\x1f  \r\n")},
      {"text before the opening and after the last closing tag",
       JobsWith(Line("ID", "000001"), "xx<ID>000001</ID>yy\r\n")},
      {"a closing tag inside the value",
       JobsWith(Line("ID", "000001"), "\t<ID>000001</ID></ID>\r\n")},
      {"closing line taken as it comes", JobsWith("</TASK>\r\n", "whatever\r\n")},
      {"closing line missing at the end", jobs_.substr(0, jobs_.size() - 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Jobs.dat", c.jobs);
    ASSERT_TRUE(db_.LoadQueueDatabase());
    auto expected = saved_;
    // Element 2 of a row is the ID. The first of the two closing tags becomes part of the value,
    // as the last one ends it.
    if (std::string(c.what) == "a closing tag inside the value") expected[0][2] = "000001</ID>";
    EXPECT_EQ(TableRows(), expected);
  }
}

TEST_F(QueueDatabaseLoadTest, StepRowsWithoutTaskStayInTheStepTable) {
  AddSampleTask(tables_, 3, "Gone", 2);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  // The old Jobs.dat is put back beside the new Steps.dat, giving two tasks and 1 + 1 + 2 = 4 step
  // rows. Surplus step rows are accepted; too few would fail the load.
  Write("Jobs.dat", jobs_);
  ForgetRecords();
  ASSERT_TRUE(db_.LoadQueueDatabase());
  EXPECT_EQ(tables_.TaskTable().RowCount(), 2);
  EXPECT_EQ(tables_.StepTable().RowCount(), 4);
  EXPECT_EQ(tables_.StepTable().Cell("000003-Gone-Step2", "Parent"), "000003-Gone");
}

TEST_F(QueueDatabaseLoadTest, EveryLoadedTaskIsPreparedAndARefusalFailsTheLoad) {
  std::vector<std::string> prepared;
  std::vector<std::string> foreseen;
  // The first function prepares one task and refuses it by returning false. The second is given
  // the keys of the coming tasks in one go, before any preparation starts.
  db_.SetPrepareTaskFolders(
      [&](const std::string& key) {
        prepared.push_back(key);
        return key != "000002-Second";
      },
      [&](std::span<const std::string> keys) {
        EXPECT_TRUE(prepared.empty()) << "told before the first is prepared";
        foreseen.insert(foreseen.end(), keys.begin(), keys.end());
      });
  EXPECT_FALSE(db_.LoadQueueDatabase());
  EXPECT_EQ(prepared, (std::vector<std::string>{"000001-First", "000002-Second"}));
  EXPECT_EQ(foreseen, (std::vector<std::string>{"000001-First", "000002-Second"}));
  ASSERT_EQ(messages_.boxes.size(), 1u);
  EXPECT_EQ(messages_.boxes[0].text,
            std::string(kLoadFailed) +
                "Data in database or directory structure is not valid (000002-Second)");
  // The task that was prepared successfully is dropped as well: a single refusal leaves no partly
  // loaded queue.
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
}

TEST_F(QueueDatabaseLoadTest, SortedTaskTableKeepsItsOrderAndSortState) {
  VxList& tasks = tables_.TaskTable();
  ASSERT_TRUE(tasks.Sorted());
  tasks.SetSortKey(tables_.GetColumnIndex("ID", ListSelector::kTaskTable));
  // Order 1 is descending, so 000002 stands above 000001. The load empties and refills the table,
  // and a sort state reset to ascending task name would put First on top again, so the order below
  // shows that it survived.
  tasks.SetSortOrder(1);
  ASSERT_TRUE(db_.SaveQueueDatabase());
  ASSERT_TRUE(db_.LoadQueueDatabase());
  EXPECT_TRUE(tasks.Sorted());
  EXPECT_EQ(tasks.RowKeyAt(1), "000002-Second");
  EXPECT_EQ(tasks.RowKeyAt(2), "000001-First");
}

}  // namespace
}  // namespace vx
