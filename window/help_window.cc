/*
 * Finds the manual page for a help topic and shows it in a single text browser window that later
 * topics reuse. A topic is looked up in a fixed table, as a keyword or as a decimal id, and the
 * file name found is joined to the help folder and checked on disk before a window is touched. The
 * window is built for the first page that exists. Its Qt owner can change or destroy it, so it is
 * held through guarded pointers and rebuilt when they are null.
 */
#include "window/help_window.h"

#include <QDir>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <charconv>

#include "platform/ascii.h"
#include "platform/path.h"
#include "window/window_commands.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// The decimal context id a topic spells, or nothing.
std::optional<int> ContextId(std::string_view topic) {
  int id = 0;
  const char* end = topic.data() + topic.size();
  // The whole text must be consumed: "1007" gives 1007, while "1007x", " 1007" and "" give
  // nothing, and a number too large for int comes back as an error code.
  auto [ptr, ec] = std::from_chars(topic.data(), end, id);
  if (topic.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

}  // namespace

const std::vector<HelpTopic>& HelpTopics() {
  static const std::vector<HelpTopic> topics = {
      {"", 0, "index.html"},
      {"Velmora Server General Options", 1002, "general.html"},
      {"Velmora Server Column Options", 1003, "columns.html"},
      {"Velmora Server Non-Working Days", 1004, "non_working_days.html"},
      {"Server Auto Logon", 1005, "auto_logon.html"},
      {"Velmora Server Miscellaneous Options", 1006, "misc.html"},
      {"Task Queue Classes", 1007, "classes.html"},
      {"Velmora Server Security Options", 1008, "security.html"},
      {kTaskPropertiesHelpTopic, 0, "task_properties.html"},
  };
  return topics;
}

std::optional<std::string_view> HelpPageFile(std::string_view topic) {
  const std::optional<int> id = ContextId(topic);
  for (const HelpTopic& entry : HelpTopics()) {
    if (AsciiEqualsNoCase(entry.keyword, topic)) return entry.file;
    // Id 0 marks an entry without an id, so the topic "0" finds no page instead of the contents.
    // "1007" equals no keyword and reaches classes.html through its number.
    if (id && entry.context_id != 0 && entry.context_id == *id) return entry.file;
  }
  return std::nullopt;
}

std::string SourceTreeHelpFolder() { return JoinPath(VX_SOURCE_DIR, "docs/help"); }

std::string FindHelpFolder(std::string_view program_dir, std::string_view fallback) {
  // A program in /opt/app/bin looks in /opt/app/share/doc/velmora/help once cleanPath has resolved
  // the "..". The fallback is returned without a check.
  const QString installed =
      QDir(QtText(program_dir)).filePath(QStringLiteral("../share/doc/velmora/help"));
  if (QFileInfo(installed).isDir()) return QDir::cleanPath(installed).toStdString();
  return std::string(fallback);
}

QtHelpWindow::QtHelpWindow(std::string help_folder, MessageService& messages, QWidget* parent)
    : folder_(std::move(help_folder)), messages_(messages), parent_(parent) {}

// The window may already have been destroyed with its owner; the guarded pointer is then null and
// the delete does nothing.
QtHelpWindow::~QtHelpWindow() { delete window_.data(); }

std::string QtHelpWindow::ContentsFile() const {
  return JoinPath(folder_, HelpTopics().front().file);
}

QTextBrowser* QtHelpWindow::browser() const { return browser_.data(); }

bool QtHelpWindow::ShowTopic(std::string_view topic) {
  const std::optional<std::string_view> file = HelpPageFile(topic);
  const QString path = file ? QtText(JoinPath(folder_, *file)) : QString();
  // Refusing comes before EnsureWindow, so an unknown topic neither creates the window nor moves
  // it to another owner.
  if (!file || !QFileInfo(path).isFile()) {
    messages_.Show(kNoHelp, MessageButtons::kOk, MessageIcon::kInformation, MessageAnswer::kOk);
    return false;
  }
  EnsureWindow();
  browser_->setSource(QUrl::fromLocalFile(path));
  window_->show();
  window_->raise();
  window_->activateWindow();
  return true;
}

void QtHelpWindow::EnsureWindow() {
  // Opened from a modal dialog, the window must belong to that dialog, or
  // the dialog's modality would block it.
  QWidget* owner = QApplication::activeModalWidget();
  if (owner == nullptr) owner = parent_;
  if (window_) {
    // setParent hides the window, which ShowTopic then shows again. Qt::Window is passed once
    // more, because without it the window would be embedded in its new owner.
    if (window_->parentWidget() != owner) window_->setParent(owner, Qt::Window);
    return;
  }
  auto* window = new QWidget(owner, Qt::Window);
  window->setWindowTitle(QStringLiteral("Velmora Server Help"));
  window->resize(640, 520);
  auto* browser = new QTextBrowser(window);
  // Pages link only to each other; nothing is handed to an outside program.
  browser->setOpenExternalLinks(false);
  browser->setSearchPaths({QtText(folder_)});
  auto* contents = new QPushButton(QStringLiteral("&Contents"), window);
  auto* back = new QPushButton(QStringLiteral("&Back"), window);
  auto* forward = new QPushButton(QStringLiteral("&Forward"), window);
  back->setEnabled(false);
  forward->setEnabled(false);
  QObject::connect(back, &QPushButton::clicked, browser, &QTextBrowser::backward);
  QObject::connect(forward, &QPushButton::clicked, browser, &QTextBrowser::forward);
  QObject::connect(browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
  QObject::connect(browser, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
  const QString index = QtText(ContentsFile());
  QObject::connect(contents, &QPushButton::clicked, browser,
                   [browser, index] { browser->setSource(QUrl::fromLocalFile(index)); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(contents);
  buttons->addWidget(back);
  buttons->addWidget(forward);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(window);
  layout->addLayout(buttons);
  layout->addWidget(browser);
  window_ = window;
  browser_ = browser;
}

}  // namespace vx::window
