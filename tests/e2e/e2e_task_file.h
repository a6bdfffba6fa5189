// Task files for the end-to-end tests: a task described by the few fields
// the tests vary, written out as the plain task file a client drops.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "tests/support/task_file_sample.h"
#include "tests/support/test_account.h"

namespace vx::e2e {

// A repetition rule that never repeats, and one that repeats every minute:
// count, 31 month-mask and 7 week-mask characters, hours, minutes, day mode.
inline const std::string kNoRepeat = "0000" + std::string(38, ' ') + "0000ED";
inline const std::string kEveryMinute = "0000" + std::string(38, ' ') + "0001ED";

// The fields of a task file that the tests choose.
struct TaskSpec {
  std::string name{};
  std::vector<std::string> commands{};  // one step per command
  std::string user = vx::testing::kTestUser;
  std::string password = vx::testing::TestPassword();
  std::string sub_user = vx::testing::kTestUser;
  std::string task_class = "A";
  std::string queue_priority = "3";               // 1 to 5
  std::string cpu_priority = "22";                // the code of the steps' scheduling
  std::string scheduled = "2024-03-05 08:00:00";  // long past: due at once
  std::string dependent{};
  std::string repeat = kNoRepeat;
  std::string max_time = "0";  // seconds; 0: no limit of its own
  // MINRC and MAXRC of step n (the window of task return codes it runs
  // in); steps past its end run in 1 to 1.
  std::vector<std::pair<int, int>> return_windows{};
  // FILERC and ENVIRONMENT of step n; steps past their ends have none.
  std::vector<std::string> file_conditions{};
  std::vector<std::string> environments{};
  std::string buffer_height = "300";  // BUFFHEIGHT of every step: its console's rows
};

// The password block as a client enciphers it, in hexadecimal: with the
// default key, as the tests' settings set none.
inline std::string EncipheredPassword(const std::string& password) {
  SystemRandom random;
  return TextToHex(CipherPassword(password, "E", kDefaultCipherKey, random), "");
}

// A date text `seconds` from now, in the local time the server schedules by.
inline std::string LocalTimeIn(int seconds) {
  return FormatDateTime(SystemClock().Now() + std::chrono::seconds(seconds));
}

// The plain task file of a TaskSpec, CR LF lines.
inline std::string TaskFileText(const TaskSpec& spec) {
  using vx::testing::SetLine;
  vx::testing::Lines lines = vx::testing::MinimalLines();
  auto set = [&lines](const std::string& tag, const std::string& value) {
    SetLine(lines, "<" + tag + ">", "\t<" + tag + ">" + value + "</" + tag + ">");
  };
  set("TASKNAME", spec.name);
  set("TASKREPORTFILE", spec.name);
  set("USER", spec.user);
  set("PASSWORD", EncipheredPassword(spec.password));
  set("SUBUSER", spec.sub_user);
  set("TASKCLASS", spec.task_class);
  set("QUEUEPRIORITY", spec.queue_priority);
  set("CPUPRIORITY", spec.cpu_priority);
  set("SCHEDULEDTIME", spec.scheduled);
  set("DEPENDENT", spec.dependent);
  set("TASKREPEAT", spec.repeat);
  set("MAXTIME", spec.max_time);
  set("NUMBERSTEPS", std::to_string(spec.commands.size()));

  // The sample's one step block is replaced by one block per command, each
  // run while the task's return code is 1 (the code a task starts with and
  // keeps when no file rule changes it) unless its window says otherwise.
  const std::size_t first = vx::testing::LineOf(lines, "<STEP>");
  const std::size_t last = vx::testing::LineOf(lines, "</STEP>");
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
              lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  vx::testing::Lines steps;
  for (std::size_t n = 0; n < spec.commands.size(); ++n) {
    const auto [min_rc, max_rc] =
        n < spec.return_windows.size() ? spec.return_windows[n] : std::pair{1, 1};
    const std::string file_rc = n < spec.file_conditions.size() ? spec.file_conditions[n] : "";
    const std::string environment = n < spec.environments.size() ? spec.environments[n] : "";
    const vx::testing::Lines block = {"<STEP>",
                                      "\t<STEPNAME>Step " + std::to_string(n + 1) + "</STEPNAME>",
                                      "\t<COMMAND>" + spec.commands[n] + "</COMMAND>",
                                      "\t<FILERC>" + file_rc + "</FILERC>",
                                      "\t<WORKINGDIRECTORY></WORKINGDIRECTORY>",
                                      "\t<ENVIRONMENT>" + environment + "</ENVIRONMENT>",
                                      "\t<BUFFWIDTH>80</BUFFWIDTH>",
                                      "\t<BUFFHEIGHT>" + spec.buffer_height + "</BUFFHEIGHT>",
                                      "\t<MINRC>" + std::to_string(min_rc) + "</MINRC>",
                                      "\t<MAXRC>" + std::to_string(max_rc) + "</MAXRC>",
                                      "\t<EXECUTE>1</EXECUTE>",
                                      "</STEP>"};
    steps.insert(steps.end(), block.begin(), block.end());
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first), steps.begin(), steps.end());
  return vx::testing::CrLf(lines);
}

// A step command that runs text through the shell (the runner splits the
// command line itself and starts no shell).
inline std::string Shell(const std::string& text) { return "/bin/sh -c \"" + text + "\""; }

}  // namespace vx::e2e
