/*
 * Builds the main window, a tool bar above a tree and two lists with a movable splitter between
 * them, and keeps its widgets in step with the queue's view model. Clicks on the tree, the task
 * rows and the task headers go to the model first; Sync then copies the model's tree, rows,
 * selections and sort order back. While Sync runs, syncing_ keeps the signals it causes from being
 * taken for the operator's actions. Sizes are remembered in twips and turned into pixels at the
 * screen's logical DPI. Closing stores the column widths, asks may_close_, and saves the placement
 * last.
 */
#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "store/settings.h"
#include "store/vb_convert.h"
#include "window/etched_line.h"
#include "window/list_table_model.h"
#include "window/window_helpers.h"

namespace vx::window {
namespace {

// The gap between the task list and the step list, in twips.
constexpr double kListGapTwips = 40;

// A report list: whole rows, one at a time, no sorting of its own (the
// queue sorts its table and the list follows it).
QTableView* ReportList(QWidget* parent, ListTableModel* model) {
  auto* list = new QTableView(parent);
  list->setModel(model);
  list->setSortingEnabled(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(false);
  list->setWordWrap(false);
  list->verticalHeader()->hide();
  list->horizontalHeader()->setHighlightSections(false);
  list->horizontalHeader()->setStretchLastSection(false);
  return list;
}

// The outer rectangle made to fit the available area of the screen it opens
// on: no larger than that area, and moved into it. A placement saved on
// another screen or at another scale would otherwise leave parts of the
// window out of reach.
QRect FittedToScreen(const QRect& outer) {
  const QScreen* screen = QGuiApplication::screenAt(outer.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return outer;
  const QRect area = screen->availableGeometry();
  QRect fitted(outer.topLeft(), outer.size().boundedTo(area.size()));
  // right() is the last pixel inside, hence the + 1: in an area from 0 to 1919 a window 800 wide
  // may start at 1120 at most, so a left edge of 1500 becomes 1120. The size is cut down first,
  // because std::clamp requires an upper bound that is not below the lower one.
  fitted.moveLeft(std::clamp(fitted.left(), area.left(), area.right() + 1 - fitted.width()));
  fitted.moveTop(std::clamp(fitted.top(), area.top(), area.bottom() + 1 - fitted.height()));
  return fitted;
}

QIcon NodeIcon(const QStyle& style, const std::string& image) {
  QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
  if (image == "Jobs") pixmap = QStyle::SP_ComputerIcon;
  if (image == "Running") pixmap = QStyle::SP_MediaPlay;
  if (image == "Ready") pixmap = QStyle::SP_ArrowRight;
  if (image == "Waiting") pixmap = QStyle::SP_MediaPause;
  if (image == "Complete") pixmap = QStyle::SP_DialogApplyButton;
  if (image == "Domain") pixmap = QStyle::SP_DriveNetIcon;
  if (image == "User") pixmap = QStyle::SP_DirHomeIcon;
  return style.standardIcon(pixmap);
}

std::string ItemKey(const QTreeWidgetItem* item) {
  return item == nullptr ? std::string() : item->data(0, kNodeKeyRole).toString().toStdString();
}

// Set while Sync moves what the operator would otherwise move.
class SyncMark {
 public:
  explicit SyncMark(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
  // The old value is put back instead of false, so that a nested mark does not end the outer one.
  ~SyncMark() { flag_ = old_; }
  SyncMark(const SyncMark&) = delete;
  SyncMark& operator=(const SyncMark&) = delete;

 private:
  bool& flag_;
  bool old_;
};

}  // namespace

// The lists' minimum is applied last, so it wins over the tree's when the panel is too narrow for
// both.
double ClampSplitterPosition(double x, double panel_width) {
  if (x < kTreeMinimumTwips) x = kTreeMinimumTwips;
  if (x > panel_width - kListsMinimumTwips) x = panel_width - kListsMinimumTwips;
  return x;
}

// Gives 2 for maximized, 1 for minimized and 0 for normal. Qt can report both flags at once, and
// such a window counts as maximized.
std::int16_t WinStateOf(Qt::WindowStates states) {
  if (states.testFlag(Qt::WindowMaximized)) return 2;
  if (states.testFlag(Qt::WindowMinimized)) return 1;
  return 0;
}

MainWindow::MainWindow(QueueTables& tables, QueueViews& views, QueueViewModel& model,
                       QWidget* parent)
    : QMainWindow(parent), tables_(tables), views_(views), model_(model) {
  BuildFrame();
}

MainWindow::~MainWindow() = default;

void MainWindow::BuildFrame() {
  const double dpi = LogicalDpi();
  auto* panel = new QWidget(this);
  auto* frame = new QVBoxLayout(panel);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  menu_line_ = NewEtchedLine(panel);
  tool_bar_ = new QToolBar(panel);
  tool_bar_->setMovable(false);
  tool_bar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tool_bar_line_ = NewEtchedLine(panel);
  frame->addWidget(menu_line_);
  frame->addWidget(tool_bar_);
  frame->addWidget(tool_bar_line_);

  splitter_ = new QSplitter(Qt::Horizontal, panel);
  // The bar follows the pointer and the lists move when it is let go.
  splitter_->setOpaqueResize(false);
  splitter_->setChildrenCollapsible(false);
  tree_ = new QTreeWidget(splitter_);
  tree_->setColumnCount(1);
  tree_->setHeaderHidden(true);
  tree_->setMinimumWidth(TwipsToPixels(kTreeMinimumTwips, dpi));

  auto* lists = new QWidget(splitter_);
  lists->setMinimumWidth(TwipsToPixels(kListsMinimumTwips, dpi));
  auto* lists_layout = new QVBoxLayout(lists);
  lists_layout->setContentsMargins(0, 0, 0, 0);
  lists_layout->setSpacing(TwipsToPixels(kListGapTwips, dpi));
  task_model_ = new ListTableModel(views_.TaskView(), this);
  step_model_ = new ListTableModel(views_.StepView(), this);
  task_list_ = ReportList(lists, task_model_);
  task_list_->horizontalHeader()->setSectionsClickable(true);
  task_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  step_list_ = ReportList(lists, step_model_);
  // The step list's header is flat: its columns sort nothing.
  step_list_->horizontalHeader()->setSectionsClickable(false);
  // Height is shared two to one: 900 pixels give the tasks about 600 and the steps about 300.
  lists_layout->addWidget(task_list_, 2);
  lists_layout->addWidget(step_list_, 1);

  splitter_->addWidget(tree_);
  splitter_->addWidget(lists);
  // A wider window widens the lists; the tree keeps its width.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  frame->addWidget(splitter_, 1);
  setCentralWidget(panel);
  statusBar();

  connect(splitter_, &QSplitter::splitterMoved, this,
          [this](int pos, int) { splitter_twips_ = PixelsToTwips(pos, LogicalDpi()); });
  // A node is listed when it becomes current (by the keys or a press) and
  // when it is clicked, but once for a click that also made it current.
  tree_->viewport()->installEventFilter(this);
  // On a press on another node the event filter clears tree_press_listed_, currentItemChanged
  // lists the node and sets it, and itemClicked then skips the node and clears it again. A press
  // on the current node changes no item, so the mark stays clear and itemClicked does the listing.
  connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    if (!tree_press_listed_) OnTreeItemClicked(item);
    tree_press_listed_ = false;
  });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (syncing_ || item == nullptr) return;
    if (tree_mouse_down_) tree_press_listed_ = true;
    OnTreeItemClicked(item);
  });
  // Sync sets each item's expansion from the model, so a branch the operator closed would open
  // again at the next Sync if the model were not told.
  const auto expand = [this](QTreeWidgetItem* item, bool expanded) {
    if (syncing_) return;
    const std::string key = ItemKey(item);
    if (model_.tree().Has(key)) model_.tree().SetExpanded(key, expanded);
  };
  connect(tree_, &QTreeWidget::itemExpanded, this,
          [expand](QTreeWidgetItem* item) { expand(item, true); });
  connect(tree_, &QTreeWidget::itemCollapsed, this,
          [expand](QTreeWidgetItem* item) { expand(item, false); });
  connect(task_list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { OnTaskRowChanged(current.row()); });
  connect(task_list_->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this](int section) { OnTaskHeaderClicked(section); });
  connect(task_list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { OnTaskListContextMenu(pos); });
  connect(task_list_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    const std::string key = task_model_->RowKey(index.row());
    if (!key.empty()) Q_EMIT taskRowDoubleClicked(QString::fromStdString(key));
  });
  const auto keep_width = [this](QTableView* list, VxList& view) {
    connect(list->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this, &view](int section, int, int pixels) {
              // Widths put on screen from the view stay as the view has them.
              if (syncing_ || section >= view.ColumnCount()) return;
              // Section 0 of the header is column 1 of the view.
              view.ColumnAt(section + 1).width = ColumnTwips(pixels);
            });
  };
  keep_width(task_list_, views_.TaskView());
  keep_width(step_list_, views_.StepView());
}

QTreeWidgetItem* MainWindow::TreeItem(std::string_view key) const {
  const auto found = tree_items_.find(std::string(key));
  return found == tree_items_.end() ? nullptr : found->second;
}

void MainWindow::Sync() {
  // Setting the current item, the selection and the section widths all raise signals, so the mark
  // spans the whole pass. The sort arrow comes last, as it is placed among the columns the task
  // list has just taken over.
  SyncMark mark(syncing_);
  SyncTree();
  SyncList(task_list_, *task_model_, model_.SelectedTask());
  SyncList(step_list_, *step_model_, model_.SelectedStep());
  SyncSortIndicator();
}

void MainWindow::SyncTree() {
  const TaskTree& tree = model_.tree();
  // Items are only added. With 5 items and 7 nodes, the nodes at 5 and 6 are new, which relies on
  // the tree appending nodes and keeping the order of the old ones.
  for (int n = static_cast<int>(tree_items_.size()); n < tree.NodeCount(); ++n) {
    const TreeNode& node = tree.NodeAt(n);
    // A parent must come before its children in the tree, since a parent key without an item makes
    // a top-level item.
    QTreeWidgetItem* parent = TreeItem(node.parent);
    auto* item = parent == nullptr ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(parent);
    item->setText(0, ScreenText(node.text));
    item->setIcon(0, NodeIcon(*style(), node.image));
    item->setData(0, kNodeKeyRole, QString::fromStdString(node.key));
    item->setData(0, kNodeTagRole, QString::fromStdString(node.tag));
    tree_items_.emplace(node.key, item);
  }
  for (int n = 0; n < tree.NodeCount(); ++n) {
    const TreeNode& node = tree.NodeAt(n);
    TreeItem(node.key)->setExpanded(node.expanded);
  }
  QTreeWidgetItem* selected = TreeItem(tree.SelectedKey());
  if (selected != tree_->currentItem()) tree_->setCurrentItem(selected);
}

void MainWindow::SyncList(QTableView* list, ListTableModel& model,
                          const std::string& selected_key) {
  // True means the columns were reset, so the widths are taken from the view again; otherwise
  // those on screen stay.
  if (model.Sync()) ApplyColumnWidths(list, model.view());
  QItemSelectionModel* selection = list->selectionModel();
  const int row = selected_key.empty() ? -1 : model.RowOf(selected_key);
  if (row < 0) {
    selection->clear();
    return;
  }
  const QModelIndex index = model.index(row, 0);
  // A row already current and selected is left alone, since setting it again would move the
  // current cell back to column 0.
  if (selection->currentIndex().row() != row || !selection->isRowSelected(row)) {
    selection->setCurrentIndex(index,
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

void MainWindow::SyncSortIndicator() {
  const VxList& table = tables_.TaskTable();
  QHeaderView* header = task_list_->horizontalHeader();
  const int sort_column = table.SortKey() + 1;
  if (!table.Sorted() || sort_column > table.ColumnCount()) {
    header->setSortIndicatorShown(false);
    return;
  }
  // The section is found by key, because the view's columns need not stand where the table's do. A
  // sort column the view lacks gives -1 and hides the arrow.
  const int section = [&] {
    const std::string& key = table.ColumnKeyAt(sort_column);
    for (int c = 0; c < task_model_->columnCount(); ++c) {
      if (task_model_->ColumnKey(c) == key) return c;
    }
    return -1;
  }();
  header->setSortIndicatorShown(section >= 0);
  if (section >= 0) {
    header->setSortIndicator(section,
                             table.SortOrder() == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
}

void MainWindow::ApplyColumnWidths(QTableView* list, const VxList& view) {
  QHeaderView* header = list->horizontalHeader();
  for (int c = 1; c <= view.ColumnCount() && c <= header->count(); ++c) {
    // Raises sectionResized, but inside Sync the handler ignores it, so the rounded pixels do not
    // replace the exact twips.
    header->resizeSection(c - 1, ColumnPixels(view.ColumnAt(c).width));
  }
}

double MainWindow::ColumnWidthScale() const {
  // Measuring a fixed text makes the scale follow the font as well as the DPI. The step list's
  // columns use the task list's font here too.
  const int reference = task_list_->fontMetrics().horizontalAdvance(kDesignReferenceText);
  return DesignWidthScale(reference, LogicalDpi());
}

std::int32_t MainWindow::ColumnPixels(int twips) const {
  return TwipsToPixels(twips * ColumnWidthScale(), LogicalDpi());
}

// Undoes ColumnPixels up to rounding: at a scale of 1.25 a column of 1000 twips is drawn 1250
// twips wide, and 1250 twips read from the screen give 1000 again.
int MainWindow::ColumnTwips(std::int32_t pixels) const {
  return static_cast<int>(RoundHalfEven(PixelsToTwips(pixels, LogicalDpi()) / ColumnWidthScale()));
}

void MainWindow::SelectTreeNode(std::string_view key) {
  if (!model_.tree().Has(key)) return;
  model_.tree().Select(key);
  Sync();
}

void MainWindow::OnTreeItemClicked(QTreeWidgetItem* item) {
  if (syncing_ || item == nullptr) return;
  model_.ClickTreeNode(ItemKey(item));
  Sync();
}

void MainWindow::ClickTaskRow(int row) {
  const std::string key = task_model_->RowKey(row);
  if (key.empty()) return;
  model_.ClickTaskRow(key);
  Sync();
}

void MainWindow::OnTaskRowChanged(int row) {
  // A row the model has already selected is not clicked twice. Row -1, sent when no row is
  // current, has an empty key, and ClickTaskRow drops it.
  if (syncing_ || task_model_->RowKey(row) == model_.SelectedTask()) return;
  ClickTaskRow(row);
}

void MainWindow::OnTaskHeaderClicked(int section) {
  const std::string key = task_model_->ColumnKey(section);
  if (key.empty()) return;
  model_.SortByColumn(key);
  Sync();
}

void MainWindow::OnTaskListContextMenu(const QPoint& pos) {
  const QModelIndex index = task_list_->indexAt(pos);
  const std::string key = index.isValid() ? task_model_->RowKey(index.row()) : std::string();
  // A click below the last row passes an empty key. Sync runs before the menu is asked for, so the
  // lists already show what the click changed.
  const bool pop_up = model_.RightClickTaskRow(key);
  Sync();
  if (pop_up) Q_EMIT taskMenuRequested(task_list_->viewport()->mapToGlobal(pos));
}

// x is both input and result: the caller gets the clamped position back in twips.
void MainWindow::SizeControls(double& x) {
  // A window not shown yet has no panel width to clamp the position with.
  if (isMinimized() || !isVisible()) return;
  const double dpi = LogicalDpi();
  const int total = splitter_->width() - splitter_->handleWidth();
  x = ClampSplitterPosition(x, PixelsToTwips(splitter_->width(), dpi));
  splitter_twips_ = x;
  const int left = TwipsToPixels(x, dpi);
  splitter_->setSizes({left, total - left});
}

double MainWindow::SplitterTwips() const { return splitter_twips_; }

void MainWindow::LayOut() {
  double x = splitter_twips_;
  SizeControls(x);
}

double MainWindow::LogicalDpi() const {
  const QScreen* shown_on = screen();
  return shown_on == nullptr ? kDefaultLogicalDpi : shown_on->logicalDotsPerInchX();
}

WindowPlacement MainWindow::Placement() const {
  const double dpi = LogicalDpi();
  // Measured with the frame, as Place expects it. At 96 DPI a pixel is 15 twips, so a width of 800
  // pixels is given as 12000.
  const QRect outer = frameGeometry();
  const auto twips = [dpi](int pixels) {
    return static_cast<std::int32_t>(RoundHalfEven(PixelsToTwips(pixels, dpi)));
  };
  return {twips(outer.x()), twips(outer.y()), twips(outer.width()), twips(outer.height()),
          WinStateOf(windowState())};
}

void MainWindow::Place(const WindowPlacement& placement) {
  // The placement is the outer size, and the frame is known only once the
  // window is shown (none without a window manager).
  if (placement.state != 2 || !isVisible()) showNormal();
  const double dpi = LogicalDpi();
  const QSize frame = frameGeometry().size() - geometry().size();
  const QRect outer = FittedToScreen(
      QRect(TwipsToPixels(placement.left, dpi), TwipsToPixels(placement.top, dpi),
            TwipsToPixels(placement.width, dpi), TwipsToPixels(placement.height, dpi)));
  // move places the outer corner while resize sets the inner size, so the frame is taken off: an
  // outer width of 808 with a frame of 8 resizes to 800.
  move(outer.topLeft());
  resize(outer.width() - frame.width(), outer.height() - frame.height());
  // Done after the normal rectangle is set, so that leaving the maximized state has a rectangle to
  // return to. A saved state of 1 opens as a normal window.
  if (placement.state == 2) showMaximized();
  LayOut();
}

void MainWindow::SetMinimumSizeTwips(std::int32_t width, std::int32_t height) {
  const PixelSize size = MinimumTrackSize(width, height, LogicalDpi());
  setMinimumSize(size.width, size.height);
}

void MainWindow::SavePlacement() const {
  // A write that fails keeps the value saved before; closing goes on.
  const WindowPlacement placement = Placement();
  const ServerSettings& settings = tables_.settings();
  // A maximized or minimized window keeps the rectangle saved before, so its last normal size is
  // not overwritten; the state is saved in either case.
  if (placement.state == 0) {
    (void)settings.SaveServerSetting(kSectionStartSet, "MainLeft", std::to_string(placement.left));
    (void)settings.SaveServerSetting(kSectionStartSet, "MainTop", std::to_string(placement.top));
    (void)settings.SaveServerSetting(kSectionStartSet, "MainWidth",
                                     std::to_string(placement.width));
    (void)settings.SaveServerSetting(kSectionStartSet, "MainHeight",
                                     std::to_string(placement.height));
  }
  (void)settings.SaveServerSetting(kSectionStartSet, "WinState", std::to_string(placement.state));
}

void MainWindow::StoreColumnWidths() {
  const auto store = [this](QTableView* list, VxList& view) {
    QHeaderView* header = list->horizontalHeader();
    for (int c = 1; c <= view.ColumnCount() && c <= header->count(); ++c) {
      // A width the operator left as it was shown keeps its exact twips.
      ListColumn& column = view.ColumnAt(c);
      const int pixels = header->sectionSize(c - 1);
      // At 96 DPI and a scale of 1, 1000 twips are 66.67 pixels, and whole pixels read back as 990
      // or 1005, so a column left alone must be skipped.
      if (pixels == ColumnPixels(column.width)) continue;
      column.width = ColumnTwips(pixels);
    }
  };
  store(task_list_, views_.TaskView());
  store(step_list_, views_.StepView());
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayOut();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Stored before may_close_ is asked, so the widths are up to date while it runs and stay stored
  // when it refuses.
  StoreColumnWidths();
  if (may_close_ && !may_close_()) {
    event->ignore();
    return;
  }
  SavePlacement();
  event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      tree_mouse_down_ = true;
      // Cleared on each press, because a press that listed a node can end without itemClicked, and
      // a mark left over would swallow the next click.
      tree_press_listed_ = false;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      tree_mouse_down_ = false;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // A window brought back from the task bar is laid out again.
  if (event->type() == QEvent::WindowStateChange) LayOut();
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) LayOut();
}

}  // namespace vx::window
