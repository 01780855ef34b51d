#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::system {

// How a program is run: `program` with `args` (an argument vector: no shell,
// no splitting, no expansion), standard input from /dev/null, this process's
// environment and working directory, and no time limit. A name without "/"
// is looked up in PATH. Each child runs in a process group of its own. Once
// an interrupt has been received (interrupt.h) no program is started.

// Where the child's standard output and standard error go.
enum class RunOutput {
  kCapture,      // into CommandResult::text, both streams in the order written
  kPassThrough,  // straight to this process's own standard output and error
};

// What a caller states about a run. The runner treats no program specially
// by its name: what differs between runs is said here.
struct RunOptions {
  RunOutput output = RunOutput::kCapture;
  // The child's standard error goes to /dev/null instead: with kCapture,
  // only its standard output is captured.
  bool discard_stderr = false;
  // An interrupt stops the run (SIGTERM to the child's process group), for
  // programs that only fetch or probe. Any other program may be changing
  // the host and is waited for to its end.
  bool stop_on_interrupt = false;
  // "NAME=VALUE" entries added after this process's environment. When there
  // are any, every variable reaches the child once, with its last value, so
  // an entry here wins over this process's own.
  std::vector<std::string> environment;
  // The child gets `environment` alone, none of this process's variables.
  bool environment_only = false;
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

// Runs the program as `options` say and waits for it. This process's own
// buffered output is flushed before the child starts, so that a terminal
// shows everything in the order it happened.
[[nodiscard]] CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                                       const RunOptions& options = {});

// RunCommand with the child's output passed through (`options.output` is
// set to kPassThrough).
[[nodiscard]] CommandResult RunCommandWithOutput(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 RunOptions options = {});

// This process's search path: PATH, or "" when it is unset.
std::string RunPath();

// The file a run of `program` starts: `program` itself when it holds a "/",
// else the first executable regular file of that name in a directory of
// `search_path` (a colon-separated list, as PATH). Empty and relative
// entries are skipped: a program running as root must not run whatever sits
// in the working directory under the name of a system tool because PATH
// holds "" or ".". The error reads
//   exec: "NAME": executable file not found in $PATH
[[nodiscard]] Result<std::string> FindProgram(const std::string& program, std::string_view search_path);

// The outcome of a child from its waitpid(2) status: kExited or kSignaled
// with the number, and the error text: none for exit status 0, else "exit
// status N" or "signal: NAME" with " (core dumped)" when a core was written.
// NAME is the conventional Linux description ("killed", "segmentation
// fault", "CPU time limit exceeded"), or "signal N" for a signal without one.
[[nodiscard]] CommandResult WaitStatusOutcome(int status);

}  // namespace talvorn::system
