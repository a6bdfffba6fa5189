// The records a task file is read into, a field for each tag. Every field
// holds the file's text as it stands (line-break marks already turned into
// CR LF); only the three block counts are converted. Submission checks and
// converts the rest.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

// The GENERAL block: one per file.
struct TaskFileGeneral {
  std::string task_name;             // the task's name, part of its key
  std::string user;                  // the account the steps run under
  std::string password;              // that account's password block, 80 hex digits
  std::string domain;                // the account's domain
  std::string server;                // not used
  std::string server_path;           // not used
  std::string cpu_priority;          // CPU priority code of the steps
  std::string scheduled_time;        // scheduled start, a date and time text
  std::string dependent;             // the dependency
  std::string queue_priority;        // queue priority level 0..5
  std::string max_rc;                // the task's maximum return code
  std::string report_file;           // report file name
  std::string repeat;                // the repetition rule
  std::int32_t step_count = 0;       // number of STEP blocks
  std::int32_t task_file_count = 0;  // number of TASKFILE blocks
  std::int32_t environ_count = 0;    // number of ENVIRON blocks
  std::string max_time;              // maximum running time
  std::string task_class;            // resource class letter
  std::string sub_user;              // the submitting user, as the client claims
  std::string sub_domain;            // the submitting user's domain, as claimed
  std::string sub_server;            // the submitting computer, as claimed
  std::string sub_data;              // not used
  std::string repeat_cancel;         // cancel rule of a repeating task
  std::string font_name;             // not used
  std::string font_size;             // not used
  std::string font_color;            // not used
  std::string font_charset;          // not used
  std::string font_bold;             // not used
  std::string font_italic;           // not used
  std::string reserved1;             // not used
  std::string reserved2;             // not used
  std::string edit_ppp;              // enciphered files only; empty for a plain file

  bool operator==(const TaskFileGeneral&) const = default;
};

// One STEP block (in the file BUFFWIDTH comes before BUFFHEIGHT).
struct TaskFileStep {
  std::string step_name;  // not used
  std::string command;
  std::string file_rc;
  std::string working_directory;
  std::string environment;
  std::string buff_height;
  std::string buff_width;
  std::string min_rc;
  std::string max_rc;
  std::string execute;

  bool operator==(const TaskFileStep&) const = default;
};

// One TASKFILE block; read but not used by the server.
struct TaskFileCopy {
  std::string local_path;
  std::string server_path;
  std::string copy;

  bool operator==(const TaskFileCopy&) const = default;
};

// One ENVIRON block; read but not used by the server (in the file TYPE and
// VALUE come before HELP).
struct TaskFileEnviron {
  std::string step;
  std::string caption;
  std::string variable;
  std::string help;
  std::string type;
  std::string value;
  std::string min;
  std::string max;
  std::string percent;
  std::string format;

  bool operator==(const TaskFileEnviron&) const = default;
};

}  // namespace vx
