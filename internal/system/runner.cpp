// How programs are started: an argument vector, never a shell; standard
// input from /dev/null; output captured or passed through.
#include "internal/system/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/unique_fd.h"
#include "internal/system/interrupt.h"

extern char** environ;

namespace talvorn::system {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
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

// The child's environment: ours (none with `extra_only`), unchanged, or
// with `extra` added at the end; then every variable is passed once, with its last value, so that an
// entry of `extra` wins over the same variable of ours.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra, bool extra_only) {
  std::vector<std::string> env;
  for (char** entry = environ; !extra_only && entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  if (extra.empty()) return env;
  env.insert(env.end(), extra.begin(), extra.end());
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

bool Captures(const RunOptions& options) { return options.output == RunOutput::kCapture; }

CommandResult NotStarted(int error_number, Error error) {
  CommandResult result;
  result.end = RunEnd::kNotStarted;
  result.error_number = error_number;
  result.status = Fail(std::move(error));
  return result;
}

// The posix_spawn(3) settings of one child, released on every way out.
class SpawnSettings {
 public:
  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actions_ready_) (void)::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) (void)::posix_spawnattr_destroy(&attributes_);
  }

  // Standard input from /dev/null; the captured streams to `pipe_write`; a
  // discarded standard error to /dev/null. The child leads a process group
  // of its own: a Ctrl-C at the terminal (SIGINT to the foreground group)
  // reaches this process only, which decides what to stop, and a stopped
  // run is stopped as a whole group (a program and the children it runs).
  // A failure names the call that refused (they fail only for lack of
  // memory or a bad descriptor).
  std::optional<CommandResult> Prepare(const RunOptions& options, int pipe_write) {
    if (const int e = ::posix_spawn_file_actions_init(&actions_); e != 0) {
      return NotStarted(e, SystemError("posix_spawn_file_actions_init", "", e));
    }
    actions_ready_ = true;
    if (auto failure = AddStreams(options, pipe_write)) return failure;
    if (const int e = ::posix_spawnattr_init(&attributes_); e != 0) {
      return NotStarted(e, SystemError("posix_spawnattr_init", "", e));
    }
    attributes_ready_ = true;
    int e = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
    if (e == 0) e = ::posix_spawnattr_setpgroup(&attributes_, 0);
    if (e != 0) return NotStarted(e, SystemError("posix_spawnattr_setpgroup", "", e));
    return std::nullopt;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  std::optional<CommandResult> AddStreams(const RunOptions& options, int pipe_write) {
    if (const int e =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        e != 0) {
      return NotStarted(e, SystemError("posix_spawn_file_actions_addopen", "/dev/null", e));
    }
    std::vector<int> to_pipe;
    if (Captures(options)) to_pipe.push_back(STDOUT_FILENO);
    if (Captures(options) && !options.discard_stderr) to_pipe.push_back(STDERR_FILENO);
    for (const int stream : to_pipe) {
      if (const int e = ::posix_spawn_file_actions_adddup2(&actions_, pipe_write, stream); e != 0) {
        return NotStarted(e, SystemError("posix_spawn_file_actions_adddup2", "", e));
      }
    }
    if (options.discard_stderr) {
      if (const int e =
              ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
          e != 0) {
        return NotStarted(e, SystemError("posix_spawn_file_actions_addopen", "/dev/null", e));
      }
    }
    return std::nullopt;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// A started child, and the read end of its output pipe when it is captured.
struct Child {
  pid_t pid = -1;
  UniqueFd output;
};

// Starts the program at `path`. The pipe's write end is closed here once the
// child holds its copy, so that reading ends when the child does.
std::expected<Child, CommandResult> Start(const std::string& path, std::vector<std::string> argv_texts,
                                          std::vector<std::string> env_texts, const RunOptions& options) {
  UniqueFd read_end;
  UniqueFd write_end;
  if (Captures(options)) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      const int e = errno;
      return std::unexpected(NotStarted(e, SystemError("pipe", "", e)));
    }
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  SpawnSettings settings;
  if (auto failure = settings.Prepare(options, write_end.get())) {
    return std::unexpected(std::move(*failure));
  }
  const std::vector<char*> argv = PointerList(argv_texts);
  const std::vector<char*> envp = PointerList(env_texts);

  // Our own buffered lines must reach the terminal before the child's.
  std::cout.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  if (const int e = ::posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(),
                                  argv.data(), envp.data());
      e != 0) {
    return std::unexpected(NotStarted(e, SystemError("fork/exec", path, e)));
  }
  return Child{.pid = pid, .output = std::move(read_end)};
}

// While it lives, an interrupt stops the child's process group (interrupt.h);
// pid 0 stands for a child that is waited for to its end.
class StoppableChild {
 public:
  explicit StoppableChild(pid_t pid) : pid_(pid) {
    if (pid_ == 0) return;
    SetStoppableChild(pid_);
    // An interrupt between the runner's first check and this point found
    // nothing to stop.
    if (InterruptSignal() != 0) ::kill(-pid_, SIGTERM);
  }
  StoppableChild(const StoppableChild&) = delete;
  StoppableChild& operator=(const StoppableChild&) = delete;
  ~StoppableChild() {
    if (pid_ != 0) SetStoppableChild(0);
  }

 private:
  pid_t pid_;
};

// Everything the child writes until it closes its end of the pipe.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

CommandResult Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    CommandResult result;
    result.end = RunEnd::kWaitFailed;
    result.error_number = errno;
    result.status = Fail(SystemError("wait", "", result.error_number));
    return result;
  }
  return WaitStatusOutcome(status);
}

}  // namespace

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
  // After an interrupt nothing new starts.
  if (InterruptSignal() != 0) return NotStarted(EINTR, InterruptError());
  auto path = FindProgram(program, RunPath());
  if (!path) return NotStarted(ENOENT, path.error());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto child = Start(*path, std::move(argv_texts),
                     ChildEnvironment(options.environment, options.environment_only), options);
  if (!child) return std::move(child.error());

  const StoppableChild stoppable(options.stop_on_interrupt ? child->pid : 0);
  std::string text;
  if (child->output.valid()) {
    text = ReadToEnd(child->output.get());
    child->output.Reset();
  }
  CommandResult result = Wait(child->pid);
  result.text = std::move(text);
  return result;
}

CommandResult RunCommandWithOutput(const std::string& program, const std::vector<std::string>& args,
                                   RunOptions options) {
  options.output = RunOutput::kPassThrough;
  return RunCommand(program, args, options);
}

std::string RunPath() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? std::string() : std::string(path);
}

Result<std::string> FindProgram(const std::string& program, std::string_view search_path) {
  if (program.find('/') != std::string::npos) return program;
  if (!program.empty()) {
    std::string_view::size_type start = 0;
    while (start <= search_path.size()) {
      auto end = search_path.find(':', start);
      if (end == std::string_view::npos) end = search_path.size();
      const std::string_view dir = search_path.substr(start, end - start);
      if (dir.starts_with('/')) {
        std::string candidate = std::string(dir) + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

CommandResult WaitStatusOutcome(int status) {
  CommandResult result;
  if (WIFEXITED(status)) {
    result.end = RunEnd::kExited;
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status != 0) {
      result.status = Fail("exit status " + std::to_string(result.exit_status));
    }
  } else if (WIFSIGNALED(status)) {
    result.end = RunEnd::kSignaled;
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
    std::string message = "signal: " + SignalName(result.signal);
    if (result.core_dumped) message += " (core dumped)";
    result.status = Fail(message);
  } else {
    // waitpid without WUNTRACED or WCONTINUED reports only the two above.
    result.end = RunEnd::kWaitFailed;
    result.status = Fail("unexpected wait status " + std::to_string(status));
  }
  return result;
}

}  // namespace talvorn::system
