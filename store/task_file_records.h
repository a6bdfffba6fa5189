// The records a task file is read into. Every field holds the file's text as
// it stands (line-break marks already turned into CR LF); only the three block
// counts are converted. Submission checks and converts the rest.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

// The GENERAL block: one per file.
struct TaskFileGeneral {
  std::string TASKNAME;              // the task's name, part of its key
  std::string USER;                  // the account the steps run under
  std::string PASSWORD;              // that account's password block, 80 hex digits
  std::string DOMAIN;                // the account's domain
  std::string SERVER;                // not used
  std::string SERVERPATH;            // not used
  std::string CPUPRIORITY;           // CPU priority code of the steps
  std::string SCHEDULEDTIME;         // scheduled start, a date and time text
  std::string DEPENDENT;             // the dependency
  std::string QUEUEPRIORITY;         // queue priority level 0..5
  std::string MAXRC;                 // the task's maximum return code
  std::string TASKREPORTFILE;        // report file name
  std::string TASKREPEAT;            // the repetition rule
  std::int32_t NumberSteps = 0;      // number of STEP blocks
  std::int32_t NumberTaskFiles = 0;  // number of TASKFILE blocks
  std::int32_t NumberEnviron = 0;    // number of ENVIRON blocks
  std::string MAXTIME;               // maximum running time
  std::string TASKCLASS;             // resource class letter
  std::string SUBUSER;               // the submitting user, as the client claims
  std::string SUBDOMAIN;             // the submitting user's domain, as claimed
  std::string SUBSERVER;             // the submitting computer, as claimed
  std::string SUBDATA;               // not used
  std::string REPEATCANCEL;          // cancel rule of a repeating task
  std::string FONTNAME;              // not used
  std::string FONTSIZE;              // not used
  std::string FONTCOLOR;             // not used
  std::string FONTCHARSET;           // not used
  std::string FONTBOLD;              // not used
  std::string FONTITALIC;            // not used
  std::string RESERVED1;             // not used
  std::string RESERVED2;             // not used
  std::string EDITPPP;               // enciphered files only; empty for a plain file

  bool operator==(const TaskFileGeneral&) const = default;
};

// One STEP block (in the file BUFFWIDTH comes before BUFFHEIGHT).
struct TaskFileStep {
  std::string STEPNAME;  // not used
  std::string COMMAND;
  std::string FILERC;
  std::string WORKINGDIRECTORY;
  std::string ENVIRONMENT;
  std::string BUFFHEIGHT;
  std::string BUFFWIDTH;
  std::string MINRC;
  std::string MAXRC;
  std::string EXECUTE;

  bool operator==(const TaskFileStep&) const = default;
};

// One TASKFILE block; read but not used by the server.
struct TaskFileCopy {
  std::string LOCALPATH;
  std::string SERVERPATH;
  std::string COPY;

  bool operator==(const TaskFileCopy&) const = default;
};

// One ENVIRON block; read but not used by the server (in the file TYPE and
// VALUE come before HELP).
struct TaskFileEnviron {
  std::string STEP;
  std::string CAPTION;
  std::string VARIABLE;
  std::string HELP;
  std::string TYPE;
  std::string VALUE;
  std::string MIN;
  std::string MAX;
  std::string PERCENT;
  std::string FORMAT;

  bool operator==(const TaskFileEnviron&) const = default;
};

}  // namespace vx
