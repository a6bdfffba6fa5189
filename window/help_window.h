// The program's manual: HTML pages in a help folder, shown in a help window
// of the program's own. The window is a text browser rather than the
// desktop's web browser, because a server running as root often cannot
// start one. A topic is a help keyword of the windows ("Task Queue Classes"),
// the decimal text of a help context id ("1007"), or "" for the contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

#include "store/message_service.h"

class QTextBrowser;
class QWidget;

namespace vx::window {

// Shows the manual at a topic.
class HelpViewer {
 public:
  virtual ~HelpViewer() = default;
  // Opens the topic's page; false (after telling the operator) when the
  // topic has no page or the page cannot be found.
  virtual bool ShowTopic(std::string_view topic) = 0;
};

// One page of the manual and the topics that lead to it.
struct HelpTopic {
  std::string_view keyword;  // help keyword; "" for the contents
  int context_id;            // help context id; 0 when the page has none
  std::string_view file;     // file name inside the help folder
};

// The help keyword of the task properties window.
inline constexpr std::string_view kTaskPropertiesHelpTopic = "Velmora Server Task Properties";

// Every page of the manual, the contents first.
const std::vector<HelpTopic>& HelpTopics();
// The file name of a topic's page; the keyword compares ASCII
// case-insensitively; nothing for an unknown topic.
std::optional<std::string_view> HelpPageFile(std::string_view topic);
// The help folder of the source tree this program was built from.
std::string SourceTreeHelpFolder();
// The help folder for a program in program_dir: <prefix>/share/doc/velmora/help
// beside an installed program's bin folder when it exists, else fallback.
std::string FindHelpFolder(std::string_view program_dir, std::string_view fallback);

// The help window: one top-level text browser over the help folder, opened
// on the first topic and reused for the later ones. A missing folder, page
// or an unknown topic shows the "no Help" box instead.
class QtHelpWindow final : public HelpViewer {
 public:
  // help_folder: where the pages are; messages: where refusals are shown;
  // parent: the window the help window is closed with (may be null).
  QtHelpWindow(std::string help_folder, MessageService& messages, QWidget* parent);
  ~QtHelpWindow() override;
  QtHelpWindow(const QtHelpWindow&) = delete;
  QtHelpWindow& operator=(const QtHelpWindow&) = delete;

  bool ShowTopic(std::string_view topic) override;
  // The full path of the contents page.
  std::string ContentsFile() const;
  // The browser of the window; null before the first page was shown.
  QTextBrowser* browser() const;

 private:
  // Creates the window on first use.
  void EnsureWindow();

  std::string folder_;
  MessageService& messages_;
  QWidget* parent_;
  QPointer<QWidget> window_;
  QPointer<QTextBrowser> browser_;
};

}  // namespace vx::window
