#include "window/main_window.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queue_tables.h"
#include "support/temp_settings_store.h"
#include "window/list_table_model.h"
#include "window/qt_test_app.h"
#include "window/qt_window_services.h"
#include "window/window_helpers.h"

namespace vx::window {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    vx::testing::QtTestApp();
    tables_.DefineColumns();
    views_.BuildColumns();
    // The task table is sorted by name from the start: A, B, C.
    AddTask("000001-C", "Charlie", "Ready", "D1", "alice");
    AddTask("000002-A", "Alpha", "Waiting", "D1", "bob");
    AddTask("000003-B", "Bravo", "Ready", "D2", "alice");
    AddStep("S1", "000001-C");
    AddStep("S2", "000002-A");
    AddStep("S3", "000001-C");
    services_ = std::make_unique<QtWindowServices>(
        tables_, views_, [this](std::string_view text) { log_.emplace_back(text); });
    services_->SetUpWindow();
    services_->LoadTree();
    services_->SelectTreeNode("Jobs");
    services_->LayOut();
    services_->LoadListFromTree("Jobs", true);
    services_->PlaceWindow({0, 1500, 12000, 9000, 0});
    services_->SetMinimumTrackSize(kMinimumWindowWidth, kMinimumWindowHeight);
  }

  void AddTask(const std::string& key, const std::string& name, const std::string& status,
               const std::string& domain, const std::string& user) {
    VxList& table = tables_.TaskTable();
    table.AddRow(key, name);
    table.SetCell(key, "Status", status);
    table.SetCell(key, "Domain", domain);
    table.SetCell(key, "UserName", user);
  }
  void AddStep(const std::string& key, const std::string& parent) {
    tables_.StepTable().AddRow(key, "Step " + key);
    tables_.StepTable().SetCell(key, "Parent", parent);
  }

  MainWindow& window() { return services_->window(); }
  QueueViewModel& model() { return services_->model(); }
  std::vector<std::string> Shown(const ListTableModel& model) { return model.shown(); }
  std::string CurrentTaskRow() {
    return window().taskModel().RowKey(window().taskList()->currentIndex().row());
  }
  double Dpi() { return window().LogicalDpi(); }

  void ClickTaskRow(int row, Qt::MouseButton button = Qt::LeftButton) {
    QTableView* list = window().taskList();
    const QRect cell = list->visualRect(window().taskModel().index(row, 0));
    QTest::mouseClick(list->viewport(), button, {}, cell.center());
  }
  void ClickTaskHeader(const std::string& column_key) {
    const ListTableModel& model = window().taskModel();
    int section = -1;
    for (int c = 0; c < model.columnCount(); ++c) {
      if (model.ColumnKey(c) == column_key) section = c;
    }
    ASSERT_GE(section, 0) << column_key;
    QHeaderView* header = window().taskList()->horizontalHeader();
    const int x = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
  }

  vx::testing::TempSettingsStore settings_;
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
  std::vector<std::string> log_;
  std::unique_ptr<QtWindowServices> services_;
};

// Drags the splitter's handle with the left button to x pixels of the splitter.
void DragSplitterTo(QSplitter* splitter, int x) {
  QSplitterHandle* handle = splitter->handle(1);
  const QPoint start = handle->rect().center();
  const QPoint end(x - handle->x(), start.y());
  const auto send = [handle](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, {});
    QApplication::sendEvent(handle, &event);
  };
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  send(QEvent::MouseMove, end, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, end, Qt::NoButton);
}

// The tree's items as indented "text" lines, "+" marking expanded ones.
std::string Outline(const QTreeWidgetItem* item, int depth = 0) {
  std::string text = std::string(2 * depth, ' ') + (item->isExpanded() ? "+" : "-") +
                     item->text(0).toStdString() + "\n";
  for (int c = 0; c < item->childCount(); ++c) text += Outline(item->child(c), depth + 1);
  return text;
}

TEST_F(MainWindowTest, ShowsTheTreeAndTheListsOfASmallQueue) {
  QTreeWidget* tree = window().taskTree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(Outline(tree->topLevelItem(0)),
            "+Tasks\n"
            "  +Running\n"
            "  +Ready\n"
            "    -D2\n"
            "      -alice\n"
            "    -D1\n"
            "      -alice\n"
            "  +Waiting\n"
            "    -D1\n"
            "      -bob\n"
            "  +Complete\n");
  EXPECT_EQ(tree->currentItem(), window().TreeItem("Jobs"));
  EXPECT_EQ(window().windowTitle().toStdString(), "Velmora Server 1.0");

  // The task list is the task view, row for row and cell for cell.
  const ListTableModel& tasks = window().taskModel();
  EXPECT_EQ(Shown(tasks), (std::vector<std::string>{"000002-A", "000003-B", "000001-C"}));
  const VxList& view = views_.TaskView();
  ASSERT_EQ(tasks.columnCount(), view.ColumnCount());
  for (int c = 0; c < tasks.columnCount(); ++c) {
    EXPECT_EQ(tasks.headerData(c, Qt::Horizontal).toString().toStdString(),
              view.ColumnAt(c + 1).caption);
    EXPECT_NE(view.ColumnAt(c + 1).key, "Password");
    for (int r = 0; r < tasks.rowCount(); ++r) {
      EXPECT_EQ(tasks.data(tasks.index(r, c)).toString().toStdString(), view.CellAt(r + 1, c + 1));
    }
  }
  EXPECT_EQ(tasks.data(tasks.index(0, 0)).toString().toStdString(), "Alpha");
  // The first task is selected and its steps are shown, its first step selected.
  EXPECT_EQ(CurrentTaskRow(), "000002-A");
  EXPECT_EQ(Shown(window().stepModel()), (std::vector<std::string>{"S2"}));
  EXPECT_EQ(window().stepList()->currentIndex().row(), 0);
}

TEST_F(MainWindowTest, ClickingATreeNodeListsItsTasks) {
  QTreeWidget* tree = window().taskTree();
  QTreeWidgetItem* ready = window().TreeItem("Ready");
  ASSERT_NE(ready, nullptr);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(ready).center());
  EXPECT_EQ(model().tree().SelectedKey(), "Ready");
  // Rows listed before keep their places; the others go.
  EXPECT_EQ(Shown(window().taskModel()), (std::vector<std::string>{"000003-B", "000001-C"}));
}

TEST_F(MainWindowTest, HeaderClickSortsByTheTableAndASecondClickFlips) {
  const VxList& table = tables_.TaskTable();
  QHeaderView* header = window().taskList()->horizontalHeader();
  EXPECT_FALSE(window().taskList()->isSortingEnabled());
  // The table starts sorted by name, ascending, and the header says so.
  EXPECT_TRUE(header->isSortIndicatorShown());
  EXPECT_EQ(header->sortIndicatorSection(), 0);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

  struct Click {
    std::string column;
    int order;
    std::vector<std::string> rows;
  };
  const std::vector<Click> clicks = {
      {"JobName", 1, {"000001-C", "000003-B", "000002-A"}},  // the sort column flips
      {"JobName", 0, {"000002-A", "000003-B", "000001-C"}},  // and back
      {"Status", 0, {"000003-B", "000001-C", "000002-A"}},   // another starts ascending, stable
      {"Status", 1, {"000002-A", "000003-B", "000001-C"}},
  };
  for (const Click& click : clicks) {
    ClickTaskHeader(click.column);
    EXPECT_EQ(table.SortKey(), table.ColumnIndex(click.column)) << click.column;
    EXPECT_EQ(table.SortOrder(), click.order) << click.column;
    EXPECT_EQ(Shown(window().taskModel()), click.rows) << click.column;
    EXPECT_EQ(header->sortIndicatorSection(), views_.TaskView().ColumnIndex(click.column));
    EXPECT_EQ(header->sortIndicatorOrder(),
              click.order == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    // A sort leaves no row selected and no placeholder row behind.
    EXPECT_EQ(model().SelectedTask(), "");
    EXPECT_FALSE(window().taskList()->selectionModel()->hasSelection());
  }
}

TEST_F(MainWindowTest, SelectionAndRowsSurviveARefresh) {
  ClickTaskRow(2);
  EXPECT_EQ(model().SelectedTask(), "000001-C");
  EXPECT_EQ(CurrentTaskRow(), "000001-C");
  EXPECT_EQ(Shown(window().stepModel()), (std::vector<std::string>{"S1", "S3"}));

  QSignalSpy resets(&window().taskModel(), &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&window().taskModel(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removals(&window().taskModel(), &QAbstractItemModel::rowsRemoved);
  AddTask("000004-D", "Delta", "Ready", "D1", "carol");
  tables_.TaskTable().RemoveRow("000002-A");
  services_->LoadTree();

  EXPECT_EQ(Shown(window().taskModel()),
            (std::vector<std::string>{"000003-B", "000001-C", "000004-D"}));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removals.count(), 1);
  EXPECT_EQ(inserts.count(), 1);
  EXPECT_EQ(model().SelectedTask(), "000001-C");
  EXPECT_EQ(CurrentTaskRow(), "000001-C");
  EXPECT_TRUE(window().taskList()->selectionModel()->isRowSelected(1));
  EXPECT_EQ(Shown(window().stepModel()), (std::vector<std::string>{"S1", "S3"}));
  // The new user shows up in the tree.
  EXPECT_NE(window().TreeItem(UserNodeKey("Ready", "D1", "carol")), nullptr);
}

TEST_F(MainWindowTest, RightClickSelectsTheRowBeforeTheMenuPopsUp) {
  QSignalSpy menus(&window(), &MainWindow::taskMenuRequested);
  ClickTaskRow(2, Qt::RightButton);
  // Qt asks for the context menu on its own event, not on the click.
  const QPoint over = window().taskList()->visualRect(window().taskModel().index(2, 0)).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, over, over);
  QApplication::sendEvent(window().taskList()->viewport(), &event);
  ASSERT_EQ(menus.count(), 1);
  EXPECT_EQ(model().SelectedTask(), "000001-C");
  EXPECT_EQ(CurrentTaskRow(), "000001-C");
  EXPECT_EQ(Shown(window().stepModel()), (std::vector<std::string>{"S1", "S3"}));

  // Over no row there is no menu and the selection stays.
  const QPoint empty(5, window().taskList()->viewport()->height() - 2);
  QContextMenuEvent below(QContextMenuEvent::Mouse, empty, empty);
  QApplication::sendEvent(window().taskList()->viewport(), &below);
  EXPECT_EQ(menus.count(), 1);
  EXPECT_EQ(model().SelectedTask(), "000001-C");
}

TEST(SplitterClampTest, ClampsToTheTreeMinimumThenToTheListsMinimum) {
  struct Case {
    double x, panel, expected;
  };
  for (const Case& c : std::vector<Case>{{100, 9000, 1440},
                                         {2910, 9000, 2910},
                                         {8000, 9000, 7500},
                                         {2000, 2800, 1300}}) {  // too narrow: the upper clamp wins
    EXPECT_EQ(ClampSplitterPosition(c.x, c.panel), c.expected) << c.x << " in " << c.panel;
  }
}

TEST_F(MainWindowTest, SplitterKeepsItsMinimumWidths) {
  QSplitter* splitter = window().splitter();
  const int tree_minimum = TwipsToPixels(kTreeMinimumTwips, Dpi());
  const int lists_minimum = TwipsToPixels(kListsMinimumTwips, Dpi());
  const double panel = PixelsToTwips(splitter->width(), Dpi());

  double x = 100;
  window().SizeControls(x);
  EXPECT_EQ(x, kTreeMinimumTwips);
  EXPECT_EQ(splitter->sizes().at(0), tree_minimum);

  x = panel;
  window().SizeControls(x);
  EXPECT_EQ(x, panel - kListsMinimumTwips);
  EXPECT_GE(splitter->sizes().at(1), lists_minimum);

  // A drag cannot go past the minimums either, and the window's resize keeps
  // the tree's width.
  DragSplitterTo(splitter, 0);
  EXPECT_EQ(splitter->sizes().at(0), tree_minimum);
  EXPECT_EQ(window().SplitterTwips(), PixelsToTwips(tree_minimum, Dpi()));
  x = 2910;
  window().SizeControls(x);
  const int tree_width = splitter->sizes().at(0);
  window().resize(window().width() + 100, window().height());
  EXPECT_EQ(splitter->sizes().at(0), tree_width);
  EXPECT_EQ(window().SplitterTwips(), 2910);
}

// The window as it opens at a first start, on the desktop's font: the tree
// at its designed width, and every caption and the longest texts of the
// lists whole in their columns at the default widths. The picture is left
// in the test's temporary folder.
TEST_F(MainWindowTest, FirstStartPictureShowsTheDesignedTreeAndWholeTexts) {
  AddTask("000004-D", "Delta", "Complete - Cancelled", "D1", "bob");
  tables_.TaskTable().SetCell("000004-D", "Dependency", "000003-B");
  services_->LoadTree();
  services_->LoadListFromTree("Jobs", true);
  window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  QTest::qWait(0);
  window().grab().save(QString::fromStdString(::testing::TempDir() + "vx_main_window.png"));

  const QSplitter* splitter = window().splitter();
  EXPECT_EQ(splitter->sizes().at(0), TwipsToPixels(kDesignedSplitterTwips, Dpi()));
  const QTreeWidget* tree = window().taskTree();
  for (const char* group : {"Running", "Ready", "Waiting", "Complete"}) {
    const QRect shown = tree->visualItemRect(window().TreeItem(group));
    EXPECT_LE(shown.left() + tree->fontMetrics().horizontalAdvance(group) + 16,
              tree->viewport()->width())
        << group;
  }

  // A text fits its column with a few pixels to spare on either side.
  const auto expect_fits = [](const QTableView* list, const QString& text, int section) {
    const int needed = list->fontMetrics().horizontalAdvance(text) + 8;
    EXPECT_GE(list->horizontalHeader()->sectionSize(section), needed) << text.toStdString();
  };
  for (const QTableView* list : {window().taskList(), window().stepList()}) {
    const QAbstractItemModel* model = list->model();
    for (int c = 0; c < model->columnCount(); ++c) {
      const QString caption = model->headerData(c, Qt::Horizontal).toString();
      const int needed = list->horizontalHeader()->fontMetrics().horizontalAdvance(caption) + 8;
      EXPECT_GE(list->horizontalHeader()->sectionSize(c), needed) << caption.toStdString();
    }
  }
  const ListTableModel& tasks = window().taskModel();
  for (int c = 0; c < tasks.columnCount(); ++c) {
    const std::string key = tasks.ColumnKey(c);
    if (key == "Status") expect_fits(window().taskList(), "Complete - Cancelled", c);
    if (key == "SubTime" || key == "SchTime" || key == "CurRepeat") {
      expect_fits(window().taskList(), "2024-12-25 23:59:59", c);
    }
  }
}

TEST_F(MainWindowTest, MinimumSizeIsTheMinimumTrackSize) {
  EXPECT_EQ(window().minimumSize(),
            QSize(MinimumTrackSize(kMinimumWindowWidth, kMinimumWindowHeight, Dpi()).width,
                  MinimumTrackSize(kMinimumWindowWidth, kMinimumWindowHeight, Dpi()).height));
}

TEST_F(MainWindowTest, PlacementIsSavedInTwipsAndRestored) {
  ASSERT_EQ(Dpi(), 96.0);  // 15 twips to the pixel
  EXPECT_EQ(window().Placement(), (WindowPlacement{0, 1500, 12000, 9000, 0}));
  window().Place({1500, 1200, 10500, 10500, 0});
  window().SavePlacement();
  EXPECT_EQ(ReadWindowPlacement(settings_.settings()),
            (WindowPlacement{1500, 1200, 10500, 10500, 0}));

  // Maximised: the state is saved, the positions stay as saved before.
  window().Place({0, 0, 12000, 9000, 2});
  EXPECT_TRUE(window().isMaximized());
  window().SavePlacement();
  EXPECT_EQ(ReadWindowPlacement(settings_.settings()),
            (WindowPlacement{1500, 1200, 10500, 10500, 2}));

  // A saved minimised state opens the window normal.
  window().Place({1500, 1200, 10500, 10500, 1});
  EXPECT_FALSE(window().isMinimized());
  EXPECT_EQ(window().Placement().state, 0);
}

TEST_F(MainWindowTest, PlacementThatDoesNotFitTheScreenIsFittedToIt) {
  ASSERT_EQ(Dpi(), 96.0);  // 15 twips to the pixel
  ASSERT_EQ(window().screen()->availableGeometry(), QRect(0, 0, 800, 800));
  struct Case {
    WindowPlacement saved;
    QRect shown;  // the outer rectangle in pixels
  };
  const Case cases[] = {
      // Larger than the screen: as large as the screen, on it.
      {{3000, 1200, 13500, 13500, 0}, QRect(0, 0, 800, 800)},
      {{-4500, 3000, 10500, 13500, 0}, QRect(0, 0, 700, 800)},
      // As large as it was, moved back onto the screen.
      {{9000, 6000, 10500, 7500, 0}, QRect(100, 300, 700, 500)},
      {{-3000, -1500, 10500, 7500, 0}, QRect(0, 0, 700, 500)},
      // What fits stays as it was.
      {{1500, 1200, 10500, 7500, 0}, QRect(100, 80, 700, 500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved.left) + "," + std::to_string(c.saved.top));
    window().Place(c.saved);
    const QRect shown = window().frameGeometry();
    EXPECT_EQ(shown, c.shown) << shown.x() << "," << shown.y() << " " << shown.width() << "x"
                              << shown.height();
  }
}

TEST_F(MainWindowTest, ColumnWidthsAreShownAndKeptInTwips) {
  ASSERT_EQ(Dpi(), 96.0);  // 15 twips to the pixel
  VxList& view = views_.TaskView();
  QHeaderView* header = window().taskList()->horizontalHeader();
  // Twips of the design's font, shown wider on a wider font.
  const double scale = window().ColumnWidthScale();
  ASSERT_GE(scale, 1.0);
  const auto shown = [scale](double twips) { return TwipsToPixels(twips * scale, 96.0); };
  EXPECT_EQ(header->sectionSize(0), shown(view.ColumnAt(1).width));

  // Other columns (as the Options dialog makes) are shown at their widths.
  const std::string second = view.ColumnKeyAt(2);
  tables_.TaskTable().SetVisibilityMark(second, "0");
  views_.BuildTaskColumns();
  view.ColumnAt(2).width = 1000;
  services_->RefreshQueueView();
  ASSERT_NE(view.ColumnKeyAt(2), second);
  EXPECT_EQ(header->sectionSize(1), shown(1000));

  // A width the operator sets is kept, and shown again as it was set; one
  // left alone keeps its exact twips though it is no whole number of pixels.
  header->resizeSection(0, 120);
  const int kept = view.ColumnAt(1).width;
  EXPECT_EQ(shown(kept), 120);
  window().StoreColumnWidths();
  EXPECT_EQ(view.ColumnAt(1).width, kept);
  EXPECT_EQ(view.ColumnAt(2).width, 1000);
  services_->RefreshQueueView();
  EXPECT_EQ(header->sectionSize(0), 120);
}

TEST_F(MainWindowTest, ClosingAsksThenSavesThePlacement) {
  int asked = 0;
  bool answer = false;
  window().SetCloseQuery([&] {
    ++asked;
    return answer;
  });
  window().Place({1500, 1200, 10500, 10500, 0});
  EXPECT_FALSE(window().close());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(ReadWindowPlacement(settings_.settings()), WindowPlacement{});  // nothing saved

  answer = true;
  EXPECT_TRUE(window().close());
  EXPECT_EQ(ReadWindowPlacement(settings_.settings()),
            (WindowPlacement{1500, 1200, 10500, 10500, 0}));
}

TEST_F(MainWindowTest, AMinimisedWindowIsNotLaidOut) {
  double x = 2910;
  window().SizeControls(x);
  const QList<int> sizes = window().splitter()->sizes();
  window().showMinimized();
  x = 100;
  window().SizeControls(x);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(window().splitter()->sizes(), sizes);
  EXPECT_EQ(window().SplitterTwips(), 2910);
}

TEST_F(MainWindowTest, TreeNodesAreListedOnceByClickAndByKeys) {
  int refreshes = 0;
  services_->hooks().ref_bar = [&] { ++refreshes; };
  QTreeWidget* tree = window().taskTree();
  const auto click = [tree](QTreeWidgetItem* item) {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
  };
  // A listing of Ready refreshes twice: the steps of its first task (which
  // has none, so each listing loads them again), then both lists.
  // Another node: listed once, though the press made it current first.
  click(window().TreeItem("Ready"));
  EXPECT_EQ(refreshes, 2);
  // The current node again: listed again.
  click(window().TreeItem("Ready"));
  EXPECT_EQ(refreshes, 4);

  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Up);
  EXPECT_EQ(model().tree().SelectedKey(), "Running");
  EXPECT_TRUE(window().taskModel().shown().empty());
  EXPECT_TRUE(window().stepModel().shown().empty());
}

}  // namespace
}  // namespace vx::window
