// The file dialog of the server's forms: it asks for a file through a
// chooser (Qt's file dialog, or a test's stand-in) and opens the next time
// in the folder of the file chosen last. The process's current directory is
// never changed, so the server's relative paths keep their meaning.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace vx::window {

// What the dialog is asked for.
struct FileRequest {
  std::string title;
  // Qt name filters ("Text (*.txt)"), one per pair of the caller's filter.
  std::vector<std::string> name_filters;
  std::size_t selected_filter = 0;  // index into name_filters
  bool must_exist = false;          // open an existing file, else choose a save target
  std::string start_folder;         // "" for the desktop's default folder
};

// Asks the operator for a file; the chosen path, "" when cancelled.
using FileChooser = std::function<std::string(QWidget* owner, const FileRequest& request)>;

// Qt's file dialog: an open dialog for an existing file, otherwise a save
// dialog, which asks before it lets an existing file be chosen.
std::string ChooseWithQtDialog(QWidget* owner, const FileRequest& request);

// The Qt name filters of a filter text made of pairs of display text and
// pattern, each ended by NUL (the last NUL may be missing). A display text
// that does not show its pattern in parentheses gets " (pattern)"; patterns
// separated by ";" are separated by blanks.
std::vector<std::string> NameFilters(std::string_view filter);

class OpenFileDialog {
 public:
  explicit OpenFileDialog(FileChooser chooser = ChooseWithQtDialog);

  // Shows the dialog owned by owner, starting in RememberedFolder. The
  // filter index counts pairs from 1; 0 selects the first. The path chosen,
  // or "" when the operator cancelled.
  std::string Show(std::string_view title, std::string_view filter, int filter_index,
                   bool must_exist, QWidget* owner);

  // The folder of the last file chosen (FolderOf: "." for a bare name);
  // "" until one is chosen, and left as it is by a cancel.
  const std::string& remembered_folder() const { return remembered_folder_; }

 private:
  FileChooser chooser_;
  std::string remembered_folder_;
};

}  // namespace vx::window
