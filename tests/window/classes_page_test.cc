/*
 * Drives the page for editing resource classes without a window: the tests set its text boxes,
 * call what the events would call, and compare the result. The page works on its own copy of the
 * tables. Showing a class fills the boxes from that copy, storing writes them back, and
 * ApplyClassesPage carries the copy to the live tables and recomputes the units. Edits therefore
 * pass from box to working copy to live tables, and the last test follows them on into the saved
 * file.
 */
#include "window/classes_page.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/server_log.h"

namespace vx {
namespace {

// Classes with class B and C filled in, weights 1, 1, 1 and cleanup limits.
ResourceClasses SampleClasses() {
  // The table is indexed by letter, 0 for class A. Weights 0 to 2 are the three factors of the
  // units, 3 and 4 are the cancel limits for units and time.
  ResourceClasses classes = DefaultResourceClasses();
  ResourceClass& b = classes.table[1];
  b.io_operations = 500;
  b.memory_kb = 2048;
  b.max_queue_priority = 40;
  b.max_cpu_priority = 33;
  b.max_run_seconds = 90061;  // 1 day 1:01:01
  b.cpu_seconds = 3600;
  // Class C gets priority 0 and class D one that the list lacks, the two special cases of the
  // priority box tested below.
  classes.table[2].max_cpu_priority = 0;
  classes.table[3].max_cpu_priority = 51;  // RealTime: not in the page's list
  classes.weights[3] = 50;
  classes.weights[4] = 120;
  return classes;
}

TEST(ClassesPageTest, LoadOffersTwentySixClassesAndShowsClassA) {
  const ClassesPage page(SampleClasses());
  const auto items = page.ClassItems();
  ASSERT_EQ(items.size(), 26u);
  EXPECT_EQ(items.front(), "Class A");
  EXPECT_EQ(items[1], "Class B");
  EXPECT_EQ(items.back(), "Class Z");
  EXPECT_EQ(page.shown_class(), 0);
  // Class A keeps its defaults, which show priority 22.
  EXPECT_EQ(page.fields().cpu_priority, "P22");
  EXPECT_EQ(page.fields().weights[0], "1");
  EXPECT_EQ(page.fields().cancel_units, "50");
  EXPECT_EQ(page.fields().cancel_time, "120");
}

TEST(ClassesPageTest, ShowsAndStoresAClassThroughItsBoxes) {
  ClassesPage page(SampleClasses());
  page.ShowClass(1);
  const ClassFields& f = page.fields();
  EXPECT_EQ(f.io, "500");
  EXPECT_EQ(f.memory, "2048");
  EXPECT_EQ(f.queue_priority, "40");
  EXPECT_EQ(f.cpu_priority, "P33");
  EXPECT_EQ(f.run_days, "1");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(f.run_time, (ClockTime{1, 1, 1}));
  EXPECT_EQ(f.cpu_days, "0");
  EXPECT_EQ(f.cpu_time, (ClockTime{1, 0, 0}));

  // A copy, since working() would otherwise be compared with itself. Splitting 90061 seconds into
  // days and time and joining them again must lose nothing.
  const ResourceClasses before = page.working();
  page.StoreClassEdits();
  EXPECT_EQ(page.working(), before);  // storing unchanged boxes changes nothing
}

TEST(ClassesPageTest, EmptyLimitBoxesAreStoredAsZero) {
  ClassesPage page(SampleClasses());
  page.ShowClass(1);
  page.fields().memory = "";
  page.fields().run_days = "";
  page.StoreClassEdits();
  // Storing also writes the zero back into the box, so the page shows what was stored.
  EXPECT_EQ(page.fields().memory, "0");
  EXPECT_EQ(page.working().table[1].memory_kb, 0);
  // Only the day is gone: 90061 - 86400 = 3661, the 1:01:01 left in the time box.
  EXPECT_EQ(page.working().table[1].max_run_seconds, 3661);
}

TEST(ClassesPageTest, DaysBoxCheck) {
  struct Case {
    const char* days;
    bool passes;
  };
  // 23 is the highest number of days accepted. An empty box passes because it counts as zero.
  const Case cases[] = {{"23", true}, {"24", false}, {"99", false}, {"", true},
                        {"0", true},  {"x", false},  {"-1", false}};
  for (const Case& c : cases) {
    ClassesPage page(SampleClasses());
    page.fields().run_days = c.days;
    page.fields().cpu_days = c.days;
    // The argument picks the box: 0 is the run limit, 1 the CPU limit.
    EXPECT_EQ(page.CheckDaysBox(0), c.passes) << c.days;
    EXPECT_EQ(page.CheckDaysBox(1), c.passes) << c.days;
  }
}

TEST(ClassesPageTest, StoredLimitOfManyDaysMayBeLeftUnchanged) {
  ResourceClasses classes = SampleClasses();
  // A limit of 30 days can come from stored data though the box would not accept it when typed. It
  // passes as long as it is untouched.
  classes.table[0].max_run_seconds = 30 * 86400;
  ClassesPage page(classes);
  EXPECT_EQ(page.fields().run_days, "30");
  EXPECT_TRUE(page.CheckDaysBox(0));
  // 25 is less than the stored 30 but is a new entry, so the usual bound of 23 applies and the
  // page as a whole no longer passes.
  page.fields().run_days = "25";
  EXPECT_FALSE(page.CheckDaysBox(0));
  EXPECT_FALSE(page.AllBoxesPass());
}

TEST(ClassesPageTest, CpuPriorityZeroShowsNormalTwoAndIsSavedAs22) {
  ClassesPage page(SampleClasses());
  page.ShowClass(2);
  EXPECT_EQ(page.fields().cpu_priority, "P22");
  // Here storing untouched boxes does change the table: the 0 is shown as P22, and what is shown
  // is saved.
  page.StoreClassEdits();
  EXPECT_EQ(page.working().table[2].max_cpu_priority, 22);
}

TEST(ClassesPageTest, PriorityOutsideTheListKeepsItsOwnCode) {
  ClassesPage page(SampleClasses());
  page.ShowClass(1);  // P33 chosen before
  page.PickClass(3);
  // The box must be empty here and not still show the P33 of the class before; otherwise storing
  // would overwrite the 51.
  EXPECT_EQ(page.fields().cpu_priority, std::nullopt);
  page.StoreClassEdits();
  EXPECT_EQ(page.working().table[3].max_cpu_priority, 51);

  // A choice reaches the working copy at once, without StoreClassEdits. An unknown item is ignored
  // and leaves the code as it was.
  page.ChooseCpuPriority("P56");  // no such item: nothing chosen
  EXPECT_EQ(page.working().table[3].max_cpu_priority, 51);
  page.ChooseCpuPriority("P41");
  EXPECT_EQ(page.working().table[3].max_cpu_priority, 41);
}

TEST(ClassesPageTest, IoLimitBeyond32BitsIsRefusedAndNotStored) {
  ClassesPage page(SampleClasses());
  page.ShowClass(1);
  // 2147483647 is 2^31 - 1, the largest limit accepted; the loop below begins one above it.
  page.fields().io = "2147483647";
  EXPECT_EQ(page.CheckIoBox(), std::nullopt);
  page.StoreClassEdits();
  EXPECT_EQ(page.working().table[1].io_operations, 2147483647);

  for (const char* io : {"2147483648", "99999999999999"}) {
    page.fields().io = io;
    EXPECT_EQ(page.CheckIoBox(), std::string(kIoLimitTooLargeMessage)) << io;
    EXPECT_FALSE(page.AllBoxesPass());
    // Storing skips a refused limit, so the last good value stays in the table even if a caller
    // stores without checking first.
    page.StoreClassEdits();
    EXPECT_EQ(page.working().table[1].io_operations, 2147483647) << io;
  }
}

TEST(ClassesPageTest, ParsePonderReadsEitherSeparatorAndKeepsZeroToOne) {
  struct Case {
    const char* text;
    double value;
  };
  // A comma is read as a decimal point, results are held between 0 and 1, and text that is no
  // number gives 0.
  const Case cases[] = {{"0.5", 0.5}, {"0,5", 0.5}, {"1.5", 1}, {"1,5", 1},      {"abc", 0},
                        {"", 0},      {"-0.5", 0},  {"1", 1},   {" 0.25 ", 0.25}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParsePonder(c.text), c.value) << c.text;
}

TEST(ClassesPageTest, LeavingAWeightBoxNormalisesIt) {
  struct Case {
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {{"1.5", "1"}, {"abc", "0"}, {"-0.5", "0"}, {"0,25", "0.25"}};
  for (const Case& c : cases) {
    ClassesPage page(SampleClasses());
    page.fields().weights[1] = c.typed;
    // Leaving the box does two things: it rewrites the text in its normal form and puts the value
    // into the working copy.
    page.LeaveWeightBox(1);
    EXPECT_EQ(page.fields().weights[1], c.shown) << c.typed;
    EXPECT_DOUBLE_EQ(page.working().weights[1], ParsePonder(c.shown)) << c.typed;
  }
}

TEST(ClassesPageTest, SystemUnitsAsTyped) {
  struct Case {
    const char* w0;
    const char* w1;
    const char* w2;
    const char* cpu_days;
    int cpu_seconds;
    const char* memory;
    const char* io;
    const char* units;
  };
  // Units are CPU seconds, memory and I/O, each times its weight. In the first row one day gives
  // 86400 + 10000 + 10000 = 106400. A total that does not fit, or days that are no number, show 0,
  // and halves round to the even neighbour. The I/O box may hold more than can be stored:
  // 99999999999999 x 0.00001 rounds to 1000000000.
  const Case cases[] = {
      {"1", "1", "1", "1", 0, "10000", "10000", "106400"},
      {"1", "1", "1", "0", 0, "2147483647", "1", "0"},  // beyond 32 bits
      {"0,5", "0", "0", "1", 0, "0", "0", "43200"},     // "," is the point
      {"0.5", "0", "0", "0", 3, "0", "0", "2"},         // 1.5 to even
      {"0.5", "0", "0", "0", 5, "0", "0", "2"},         // 2.5 to even
      {"0", "0", "0.00001", "0", 0, "0", "99999999999999", "1000000000"},
      {"1", "1", "1", "x", 0, "1", "1", "0"},  // days no number
  };
  for (const Case& c : cases) {
    ClassesPage page(SampleClasses());
    ClassFields& f = page.fields();
    f.weights = {c.w0, c.w1, c.w2};
    f.cpu_days = c.cpu_days;
    // The time goes in as bare seconds, up to 5 here, to reach the exact halves 1.5 and 2.5 with a
    // weight of 0.5.
    f.cpu_time = ClockTime{0, 0, c.cpu_seconds};
    f.memory = c.memory;
    f.io = c.io;
    page.CalcClassUnits(false);
    EXPECT_EQ(f.system_units, c.units) << c.w0 << " " << c.memory << " " << c.io;
  }
}

TEST(ClassesPageTest, WeightsAreNotRewrittenWhileTheOperatorTypesInThem) {
  ClassesPage page(SampleClasses());
  ClassFields& f = page.fields();
  f.weights = {"0.", "1.5", ""};
  // true means that a weight box is being typed in. Rewriting "0." to "0" at this point would take
  // away the point the operator needs for "0.5".
  page.CalcClassUnits(true);
  EXPECT_EQ(f.weights[0], "0.");
  EXPECT_EQ(f.weights[1], "1.5");
  EXPECT_EQ(f.weights[2], "0");  // an emptied box refills at once
  // With false the weights are normalised: the unfinished "0." becomes "0" and 1.5 is cut to 1.
  page.CalcClassUnits(false);
  EXPECT_EQ(f.weights[0], "0");
  EXPECT_EQ(f.weights[1], "1");
}

TEST(ClassesPageTest, EmptiedLimitBoxShowsZeroAtOnce) {
  ClassesPage page(SampleClasses());
  page.fields().memory = "";
  page.fields().cpu_days = "";
  // Recalculating refills the emptied boxes by itself, before the class is stored.
  page.CalcClassUnits(false);
  EXPECT_EQ(page.fields().memory, "0");
  EXPECT_EQ(page.fields().cpu_days, "0");
}

TEST(ClassesPageTest, CancelBoxesMustHoldANumber) {
  ClassesPage page(SampleClasses());
  // Unlike the limit boxes, an empty cancel box is an error and does not count as zero.
  page.fields().cancel_time = "";
  EXPECT_FALSE(page.CheckCancelTime());
  page.fields().cancel_units = "";
  EXPECT_FALSE(page.CheckCancelUnits());
  page.fields().cancel_time = "300";
  page.fields().cancel_units = "75";
  EXPECT_TRUE(page.CheckCancelTime());
  EXPECT_TRUE(page.CheckCancelUnits());
  // Storing a class also stores the cancel limits, which belong to the whole table and not to the
  // class shown.
  page.StoreClassEdits();
  EXPECT_DOUBLE_EQ(page.working().weights[4], 300);
  EXPECT_DOUBLE_EQ(page.working().weights[3], 75);
}

TEST(ClassesPageTest, KeyFilters) {
  // Backspace arrives as a key like any other, so the filters must let it through or nothing could
  // be corrected.
  for (char key : std::string("0123456789\b")) {
    EXPECT_TRUE(IsClassDigitKey(key));
    EXPECT_TRUE(IsClassWeightKey(key));
  }
  for (char key : std::string("a.,- ")) EXPECT_FALSE(IsClassDigitKey(key)) << key;
  // Weight boxes take both decimal separators, matching what ParsePonder reads, but no minus sign.
  EXPECT_TRUE(IsClassWeightKey('.'));
  EXPECT_TRUE(IsClassWeightKey(','));
  EXPECT_FALSE(IsClassWeightKey('-'));
}

TEST(ClassesPageTest, EditsReachTheLiveTablesOnlyThroughApply) {
  const ResourceClasses original = SampleClasses();
  ResourceClasses live = original;
  ClassesPage page(live);
  page.PickClass(1);
  page.fields().memory = "4096";
  page.fields().weights[1] = "0.5";
  // Picking another class stores the boxes of the one being left before it shows the new one.
  page.PickClass(2);  // class B's edits go to the working copy only
  EXPECT_EQ(page.working().table[1].memory_kb, 4096);
  EXPECT_EQ(live, original);  // Cancel: the page is simply dropped

  // Nothing stores this edit before the apply, so ApplyClassesPage must take over the boxes still
  // on screen.
  page.fields().queue_priority = "7";  // class C, still shown
  EXPECT_TRUE(ApplyClassesPage(page, live));
  EXPECT_EQ(live.table[1].memory_kb, 4096);
  EXPECT_EQ(live.table[2].max_queue_priority, 7);
  EXPECT_DOUBLE_EQ(live.weights[1], 0.5);
  // Units recomputed from the new limits: 3600 s + 4096 KB x 0.5 + 500.
  EXPECT_EQ(live.table[1].units, 3600 + 2048 + 500);
  EXPECT_EQ(live.table[1].letter, 'B');

  // Taken after the first apply, because that one also settles values such as class C's priority
  // 0, which is saved as 22.
  const ResourceClasses once = live;
  EXPECT_TRUE(ApplyClassesPage(page, live));
  EXPECT_EQ(live, once);  // applying again changes nothing
}

TEST(ClassesPageTest, ApplyToTheServerRewritesClassesDat) {
  std::string folder = ::testing::TempDir() + "classes_page_XXXXXX";
  // mkdtemp writes the final name into the string itself, so folder names the real directory from
  // here on.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const SystemClock clock;
  const ServerLogWriter log(clock, folder + "/");
  QueueFs folder_fs;
  ASSERT_TRUE(QueueFs::Open(folder, &folder_fs).ok());
  ResourceClasses configured = SampleClasses();
  // The page has no box for this weight. It must travel through the page's copy, the apply and the
  // file without loss.
  configured.weights[5] = 0.333;  // not on the page: must go back unchanged
  ResourceClasses server = configured;

  ClassesPage page(server);
  page.PickClass(25);
  page.fields().io = "1234";
  page.fields().cpu_priority = "P01";
  // The third argument is the step that saves: it receives the classes and writes them to the
  // folder.
  EXPECT_TRUE(ApplyClassesPage(page, server, [&](const ResourceClasses& classes) {
    return SaveClasses(classes, folder_fs, "", log);
  }));
  // The tables are reset first, so the values checked below can only come from the file.
  server = DefaultResourceClasses();
  EXPECT_TRUE(LoadClasses(server, folder_fs, "", log));
  EXPECT_EQ(server.table[25].io_operations, 1234);
  EXPECT_EQ(server.table[25].max_cpu_priority, 1);
  // The units use weights of 1 for this class: one CPU second, no memory and 1234 I/O operations
  // make 1235.
  EXPECT_EQ(server.table[25].units, 1 + 1234);  // CPU 1 s, MEM 0
  EXPECT_EQ(server.weights[5], 0.333);

  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vx
