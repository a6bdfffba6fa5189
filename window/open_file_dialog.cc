/*
 * Turns a caller's filter text and options into a FileRequest, hands it to a chooser and remembers
 * the folder of the file that comes back. Show is the way in: it has NameFilters build the Qt
 * filters, turns the index counted from 1 into one counted from 0 and calls the stored chooser, by
 * default ChooseWithQtDialog. The remembered folder is the only result carried from one call to
 * the next.
 */
#include "window/open_file_dialog.h"

#include <QFileDialog>
#include <QStringList>

#include <utility>

#include "platform/path.h"
#include "window/qt_text.h"

namespace vx::window {
namespace {

// The pattern list as Qt writes it: "*.txt *.log" for "*.txt;*.log".
std::string QtPatterns(std::string_view patterns) {
  std::string converted(patterns);
  for (char& c : converted) {
    if (c == ';') c = ' ';
  }
  return converted;
}

}  // namespace

std::vector<std::string> NameFilters(std::string_view filter) {
  std::vector<std::string> parts;
  // "Text", NUL, "*.txt", NUL splits into two parts: nothing is left after the last NUL, so the
  // loop ends without adding an empty part. Without that NUL, find gives npos and the rest becomes
  // the last part.
  while (!filter.empty()) {
    const std::size_t nul = filter.find('\0');
    parts.emplace_back(filter.substr(0, nul));
    filter = nul == std::string_view::npos ? std::string_view() : filter.substr(nul + 1);
  }
  std::vector<std::string> filters;
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    // With an odd number of parts the last display text has no pattern; it gets "*", which matches
    // every file.
    const std::string patterns = i + 1 < parts.size() ? QtPatterns(parts[i + 1]) : "*";
    const std::string& display = parts[i];
    if (display.find("(" + patterns + ")") != std::string::npos) {
      filters.push_back(display);
    } else {
      filters.push_back(display + " (" + patterns + ")");
    }
  }
  return filters;
}

std::string ChooseWithQtDialog(QWidget* owner, const FileRequest& request) {
  QFileDialog dialog(owner, QtText(request.title), QtText(request.start_folder));
  if (request.must_exist) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  } else {
    // A save dialog asks before it lets an existing file be overwritten.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  }
  QStringList filters;
  for (const std::string& filter : request.name_filters) filters << QtText(filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(static_cast<qsizetype>(request.selected_filter)));
  }
  if (dialog.exec() != QDialog::Accepted) return "";
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? "" : Bytes(chosen.front());
}

OpenFileDialog::OpenFileDialog(FileChooser chooser) : chooser_(std::move(chooser)) {}

std::string OpenFileDialog::Show(std::string_view title, std::string_view filter, int filter_index,
                                 bool must_exist, QWidget* owner) {
  FileRequest request;
  request.title = std::string(title);
  request.name_filters = NameFilters(filter);
  // 0, 1, a negative index and one past the last pair all leave selected_filter at 0; with three
  // pairs, 3 selects entry 2.
  if (filter_index > 1 && static_cast<std::size_t>(filter_index) <= request.name_filters.size()) {
    request.selected_filter = static_cast<std::size_t>(filter_index - 1);
  }
  request.must_exist = must_exist;
  request.start_folder = remembered_folder_;
  std::string chosen = chooser_(owner, request);
  if (!chosen.empty()) remembered_folder_ = FolderOf(chosen);
  return chosen;
}

}  // namespace vx::window
