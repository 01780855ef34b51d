#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::system {

// How the installer runs an external program: `program` with `args` (an
// argument vector: no shell, no splitting, no expansion), standard input from
// /dev/null, the installer's environment and working directory, and no time
// limit. A name without "/" is looked up in PATH. Each child runs in a
// process group of its own. Once an interrupt has been received
// (interrupt.h) no program is started.

// What a caller states about a run. The runner treats no program specially
// by its name: what differs between runs is said here.
struct RunOptions {
  // An interrupt stops the run (SIGTERM to the child's process group), for
  // programs that only fetch or probe. Any other program may be changing
  // the host and is waited for to its end.
  bool stop_on_interrupt = false;
  // "NAME=VALUE" entries added after the installer's environment. When there
  // are any, every variable reaches the child once, with its last value, so
  // an entry here wins over the installer's own.
  std::vector<std::string> environment;
};

// How a run ended.
enum class RunEnd {
  kNotStarted,  // no child: not found, refused by the system, or interrupted
  kExited,      // the child exited: `exit_status`
  kSignaled,    // a signal ended the child: `signal`, `core_dumped`
  kWaitFailed,  // the child started, but waiting for it failed
};

// What became of a run, as data, beside the error text the steps print.
struct CommandResult {
  RunEnd end = RunEnd::kNotStarted;
  // With kNotStarted and kWaitFailed, the errno of what failed: ENOENT for a
  // program that is not there (not in PATH, or no file at its path), EINTR
  // when an interrupt came first, else the system's refusal of the start.
  int error_number = 0;
  int exit_status = 0;       // with kExited
  int signal = 0;            // with kSignaled
  bool core_dumped = false;  // with kSignaled
  // What the child wrote, where the runner captures (in the order written,
  // even when the run failed); empty otherwise or when it never started.
  std::string text;
  // None exactly when the child started and exited with status 0; otherwise:
  //   exec: "NAME": executable file not found in $PATH
  //   exit status N
  //   signal: NAME[ (core dumped)]
  //   interrupted by SIGINT (SIGTERM, SIGHUP)
  //   or the failing call and the system's description ("fork/exec PATH: ...").
  Result<> status;
};

// Runs the program; standard output and standard error go to one capture,
// in the order the child wrote them.
[[nodiscard]] CommandResult RunCommand(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const RunOptions& options = {});

// Runs the program writing straight to the installer's own standard output
// and standard error. Flushes the installer's own buffered output first, so
// the terminal shows everything in the order it happened.
[[nodiscard]] CommandResult RunCommandWithOutput(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const RunOptions& options = {});

// As RunCommandWithOutput, but the child's standard error goes to /dev/null.
[[nodiscard]] CommandResult RunCommandDiscardingStderr(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const RunOptions& options = {});

// As RunCommand, but only the child's standard output is captured; its
// standard error goes to /dev/null.
[[nodiscard]] CommandResult RunCommandCapturingStdout(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const RunOptions& options = {});

// The installer's own search path: PATH, or "" when it is unset.
std::string RunPath();

// The file a run of `program` starts: `program` itself when it holds a "/",
// else the first executable regular file of that name in a directory of
// `search_path` (a colon-separated list, as PATH). Empty and relative
// entries are skipped: the installer runs as root, and a PATH with "" or "."
// in it must not make it run whatever sits in the working directory under
// the name of a system tool. The error reads
//   exec: "NAME": executable file not found in $PATH
[[nodiscard]] Result<std::string> FindProgram(const std::string& program,
                                              std::string_view search_path);

// The outcome of a child from its waitpid(2) status: kExited or kSignaled
// with the number, and the error text: none for exit status 0, else "exit
// status N" or "signal: NAME" with " (core dumped)" when a core was written.
// NAME is the conventional Linux description ("killed", "segmentation
// fault", "CPU time limit exceeded"), or "signal N" for a signal without one.
[[nodiscard]] CommandResult WaitStatusOutcome(int status);

}  // namespace talvorn::system
