#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::installer {

// Runs `program` with `args` (an argument vector: no shell, no splitting, no
// expansion), standard input from /dev/null, the installer's environment and
// working directory, and waits for it with no time limit. A name without
// "/" is looked up in PATH. Standard output and standard error go to one
// capture, in the order the child wrote them, and that text is returned
// beside the outcome, even when the run failed (empty if it never started).
// The error is none exactly when the child started and exited with status 0;
// otherwise it reads:
//   exec: "NAME": executable file not found in $PATH
//   exit status N
//   signal: NAME[ (core dumped)]
//   or the system's description of another start failure.
// A program named exactly "kubectl" also gets KUBECONFIG set to what
// findKubeconfig finds, when it finds something.
// Each child runs in a process group of its own. Once an interrupt has been
// received (interrupt.h) no program is started: the error is then
// "interrupted by SIGINT" (SIGTERM, SIGHUP). An interrupt stops a running
// "curl" or "timeout" (SIGTERM to its group); any other program is waited
// for to its end.
struct CommandOutput {
  std::string text;
  Result<> status;
};
[[nodiscard]] CommandOutput RunCommand(const std::string& program,
                                       const std::vector<std::string>& args);

// As RunCommand, but the child writes straight to the installer's own
// standard output and standard error. Flushes the installer's own buffered
// output first, so the terminal shows everything in the order it happened.
[[nodiscard]] Result<> RunCommandWithOutput(const std::string& program,
                                            const std::vector<std::string>& args);

// As RunCommandWithOutput, but the child's standard error goes to /dev/null.
[[nodiscard]] Result<> RunCommandDiscardingStderr(
    const std::string& program, const std::vector<std::string>& args);

// As RunCommand, but only the child's standard output is captured; its
// standard error goes to /dev/null.
[[nodiscard]] CommandOutput RunCommandCapturingStdout(const std::string& program,
                                                      const std::vector<std::string>& args);

// The kubeconfig a kubectl run should use: KUBECONFIG; the sudo user's
// (SUDO_HOME, then /home/SUDO_USER), announced on standard error; HOME's;
// /etc/kubernetes/admin.conf; /root/.kube/config. Empty when none exists.
std::string findKubeconfig();

// The outcome of a child from its waitpid(2) status: none for exit status 0,
// else "exit status N" or "signal: NAME" with " (core dumped)" when a core
// was written. NAME is the conventional Linux description ("killed",
// "segmentation fault", "CPU time limit exceeded"), or "signal N" for a
// signal without one.
[[nodiscard]] Result<> WaitStatusOutcome(int status);

}  // namespace talvorn::installer
