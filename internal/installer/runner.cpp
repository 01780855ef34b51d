// How the installer starts external programs: an argument vector, never a
// shell; standard input from /dev/null; output captured or passed through.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "internal/installer/common.h"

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
         (st.st_mode & 0111) != 0;
}

// The path to start for `program`: itself when it holds a "/", else the
// first executable regular file of that name in PATH (an empty PATH entry
// meaning the working directory).
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = Getenv("PATH");
  std::string::size_type start = 0;
  while (true) {
    const auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos
                                                                 : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (!program.empty() && IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The child's environment: ours, plus KUBECONFIG for a program named
// exactly "kubectl" when a kubeconfig is found. An added variable replaces
// any earlier entry of the same name.
std::vector<std::string> ChildEnvironment(const std::string& program) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  if (program == "kubectl") {
    const std::string kubeconfig = findKubeconfig();
    if (!kubeconfig.empty()) {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("KUBECONFIG="); });
      env.push_back("KUBECONFIG=" + kubeconfig);
    }
  }
  return env;
}

std::vector<char*> PointerList(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Result<> ExitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string message = "signal: " + LowerFirst(name != nullptr ? name : "unknown signal");
    if (WCOREDUMP(status)) message += " (core dumped)";
    return Fail(message);
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

enum class Output { kPassThrough, kDiscardStderr, kCapture };

// Starts `program` and waits for it. With kCapture, `captured` receives
// everything the child wrote to either stream.
Result<> Run(const std::string& program, const std::vector<std::string>& args,
             Output output, std::string* captured) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = ChildEnvironment(program);
  std::vector<char*> argv = PointerList(argv_texts);
  std::vector<char*> envp = PointerList(env_texts);

  int pipe_fds[2] = {-1, -1};
  if (output == Output::kCapture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(SystemError("pipe", "", errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::kCapture) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  } else if (output == Output::kDiscardStderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // Our own buffered lines must reach the terminal before the child's.
  std::cout.flush();
  std::fflush(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output == Output::kCapture) ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (output == Output::kCapture) ::close(pipe_fds[0]);
    return Fail(SystemError("fork/exec", *path, spawn_error));
  }

  if (output == Output::kCapture) {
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
  return ExitOutcome(status);
}

}  // namespace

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

std::string findKubeconfig() {
  if (const std::string env = Getenv("KUBECONFIG"); !env.empty() && FileExists(env)) {
    return env;
  }
  if (const std::string sudo_user = Getenv("SUDO_USER"); !sudo_user.empty()) {
    std::vector<std::string> candidates;
    if (const std::string sudo_home = Getenv("SUDO_HOME"); !sudo_home.empty()) {
      candidates.push_back(sudo_home + "/.kube/config");
    }
    candidates.push_back("/home/" + sudo_user + "/.kube/config");
    for (const auto& candidate : candidates) {
      if (FileExists(candidate)) {
        std::fflush(stdout);
        std::fprintf(stderr, "[INFO] Using kubeconfig from sudo user: %s\n", candidate.c_str());
        return candidate;
      }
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
