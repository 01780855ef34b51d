// How the installer starts external programs: an argument vector, never a
// shell; standard input from /dev/null; output captured or passed through.
#include "internal/installer/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "internal/installer/files.h"
#include "internal/installer/interrupt.h"

extern char** environ;

namespace talvorn::installer {
namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The path to start for `program`: itself when it holds a "/", else the
// first executable regular file of that name in a directory listed in PATH.
// Empty and relative PATH entries are skipped: the installer runs as root,
// and a PATH with "" or "." in it must not make it run whatever sits in the
// working directory under the name of a system tool.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (!program.empty()) {
    const std::string path = Getenv("PATH");
    std::string::size_type start = 0;
    while (start <= path.size()) {
      auto end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      if (dir.starts_with('/')) {
        std::string candidate = dir + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

// Every entry of `env` whose name occurs again later is dropped, so each
// variable keeps only its last value; the survivors keep their order.
std::vector<std::string> KeepLastOccurrences(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view name = std::string_view(*it).substr(0, it->find('='));
    if (seen.insert(name).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// The child's environment: ours, unchanged, except for a program named
// exactly "kubectl" when a kubeconfig is found: then KUBECONFIG with that
// path is added as the last entry and every variable is passed once, with
// its last value, so the found path wins over any KUBECONFIG we had.
std::vector<std::string> ChildEnvironment(const std::string& program) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  if (program != "kubectl") return env;
  const std::string kubeconfig = findKubeconfig();
  if (kubeconfig.empty()) return env;
  env.push_back("KUBECONFIG=" + kubeconfig);
  return KeepLastOccurrences(env);
}

std::vector<char*> PointerList(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The conventional Linux description of a signal, in lower case except for
// acronyms. A fixed table rather than strsignal(3): its wording changes with
// the C library and the locale, and it has no lower-case form.
std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(signal);
  }
}

// Programs that only fetch or probe, which an interrupt stops; every other
// program may change the host (useradd, usermod, chown, systemctl, tar) and
// is left to finish.
bool StoppedByInterrupt(const std::string& program) {
  return program == "curl" || program == "timeout";
}

// Calls SetStoppableChild(0) on every way out of a wait.
struct StoppableChildGuard {
  bool active;
  ~StoppableChildGuard() {
    if (active) SetStoppableChild(0);
  }
};

enum class Output { kPassThrough, kDiscardStderr, kCapture, kCaptureStdout };

// Sets up the child's standard streams in `actions`: input from /dev/null;
// with kCapture both output streams, with kCaptureStdout standard output, to
// `pipe_write`; with kDiscardStderr and kCaptureStdout standard error to
// /dev/null. An error names the call that refused (they fail only for lack
// of memory or a bad descriptor).
Result<> AddStreamActions(posix_spawn_file_actions_t& actions, Output output, int pipe_write) {
  if (const int e = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                                       O_RDONLY, 0);
      e != 0) {
    return Fail(SystemError("posix_spawn_file_actions_addopen", "/dev/null", e));
  }
  if (output == Output::kCapture || output == Output::kCaptureStdout) {
    if (const int e = ::posix_spawn_file_actions_adddup2(&actions, pipe_write, STDOUT_FILENO);
        e != 0) {
      return Fail(SystemError("posix_spawn_file_actions_adddup2", "", e));
    }
  }
  if (output == Output::kCapture) {
    if (const int e = ::posix_spawn_file_actions_adddup2(&actions, pipe_write, STDERR_FILENO);
        e != 0) {
      return Fail(SystemError("posix_spawn_file_actions_adddup2", "", e));
    }
  } else if (output == Output::kDiscardStderr || output == Output::kCaptureStdout) {
    if (const int e = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                                         O_WRONLY, 0);
        e != 0) {
      return Fail(SystemError("posix_spawn_file_actions_addopen", "/dev/null", e));
    }
  }
  return {};
}

// Starts `program` and waits for it. With kCapture, `captured` receives
// everything the child wrote to either stream; with kCaptureStdout, what it
// wrote to standard output (its standard error goes to /dev/null).
Result<> Run(const std::string& program, const std::vector<std::string>& args,
             Output output, std::string* captured) {
  // After an interrupt nothing new starts.
  if (InterruptSignal() != 0) return Fail(InterruptError());
  auto path = LookPath(program);
  // Discovery (and its notice) happens even when the program is missing:
  // the lookup failure is only reported once the run would start.
  std::vector<std::string> env_texts = ChildEnvironment(program);
  if (!path) return Fail(path.error());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = PointerList(argv_texts);
  std::vector<char*> envp = PointerList(env_texts);

  const bool capture = output == Output::kCapture || output == Output::kCaptureStdout;
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(SystemError("pipe", "", errno));
  }

  posix_spawn_file_actions_t actions;
  const int init_error = ::posix_spawn_file_actions_init(&actions);
  Result<> streams =
      init_error != 0 ? Fail(SystemError("posix_spawn_file_actions_init", "", init_error))
                      : AddStreamActions(actions, output, pipe_fds[1]);
  if (!streams) {
    if (init_error == 0) (void)::posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return streams;
  }

  // Each child leads a process group of its own: a Ctrl-C at the terminal
  // (SIGINT to the foreground group) reaches the installer only, which
  // decides what to stop, and a fetch or probe is stopped as a whole group
  // (timeout and the curl it runs).
  posix_spawnattr_t attributes;
  if (const int e = ::posix_spawnattr_init(&attributes); e != 0) {
    (void)::posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return Fail(SystemError("posix_spawnattr_init", "", e));
  }
  int attribute_error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (attribute_error == 0) attribute_error = ::posix_spawnattr_setpgroup(&attributes, 0);
  if (attribute_error != 0) {
    (void)::posix_spawnattr_destroy(&attributes);
    (void)::posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return Fail(SystemError("posix_spawnattr_setpgroup", "", attribute_error));
  }

  // Our own buffered lines must reach the terminal before the child's.
  std::cout.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), envp.data());
  (void)::posix_spawn_file_actions_destroy(&actions);
  (void)::posix_spawnattr_destroy(&attributes);
  const StoppableChildGuard guard{spawn_error == 0 && StoppedByInterrupt(program)};
  if (guard.active) {
    SetStoppableChild(pid);
    // An interrupt between the check above and this point found nothing to
    // stop.
    if (InterruptSignal() != 0) ::kill(-pid, SIGTERM);
  }
  if (capture) ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (capture) ::close(pipe_fds[0]);
    return Fail(SystemError("fork/exec", *path, spawn_error));
  }

  if (capture) {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        captured->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SystemError("wait", "", errno));
  }
  return WaitStatusOutcome(status);
}

}  // namespace

Result<> WaitStatusOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return Fail(message);
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

CommandOutput RunCommand(const std::string& program, const std::vector<std::string>& args) {
  CommandOutput result{.text = {}, .status = {}};
  result.status = Run(program, args, Output::kCapture, &result.text);
  return result;
}

Result<> RunCommandWithOutput(const std::string& program, const std::vector<std::string>& args) {
  return Run(program, args, Output::kPassThrough, nullptr);
}

Result<> RunCommandDiscardingStderr(const std::string& program,
                                    const std::vector<std::string>& args) {
  return Run(program, args, Output::kDiscardStderr, nullptr);
}

CommandOutput RunCommandCapturingStdout(const std::string& program,
                                        const std::vector<std::string>& args) {
  CommandOutput result{.text = {}, .status = {}};
  result.status = Run(program, args, Output::kCaptureStdout, &result.text);
  return result;
}

namespace {

// The sudo user's kubeconfig is announced: it is not the invoking root's own.
std::string AnnounceSudoKubeconfig(const std::string& path) {
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "[INFO] Using kubeconfig from sudo user: %s\n", path.c_str());
  return path;
}

}  // namespace

std::string findKubeconfig() {
  if (const std::string env = Getenv("KUBECONFIG"); !env.empty() && FileExists(env)) {
    return env;
  }
  if (const std::string sudo_user = Getenv("SUDO_USER"); !sudo_user.empty()) {
    if (const std::string sudo_home = Getenv("SUDO_HOME"); !sudo_home.empty()) {
      if (std::string candidate = sudo_home + "/.kube/config"; FileExists(candidate)) {
        return AnnounceSudoKubeconfig(candidate);
      }
    }
    if (std::string candidate = "/home/" + sudo_user + "/.kube/config"; FileExists(candidate)) {
      return AnnounceSudoKubeconfig(candidate);
    }
  }
  if (const std::string home = Getenv("HOME"); !home.empty()) {
    if (std::string candidate = home + "/.kube/config"; FileExists(candidate)) return candidate;
  }
  for (const char* candidate : {"/etc/kubernetes/admin.conf", "/root/.kube/config"}) {
    if (FileExists(candidate)) return candidate;
  }
  return {};
}

}  // namespace talvorn::installer
