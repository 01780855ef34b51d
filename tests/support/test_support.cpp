/*
 * Runs child programs, guards host paths, reads and writes whole files, and captures output for
 * the test programs. Failures take two forms: a failed pipe, a missing capture file or a run
 * outside the sandbox aborts the whole program, while the file helpers and ScratchDir throw
 * std::runtime_error. InstallStandIn passes RequireLightSandbox before it touches the host, and a
 * capture reads its temporary file back through ReadFileOrDie.
 */
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvorn::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the original pipe ends at exec, while the copies dup2 makes on 1 and 2
  // stay open in the program.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (env != nullptr) {
      std::vector<char*> envp;
      for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execvpe(args[0], args.data(), envp.data());
    } else {
      ::execvp(args[0], args.data());
    }
    // Reached only when exec fails; the message travels through the error pipe, so the caller
    // finds it in `err` beside status 127.
    std::perror("exec");
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are drained together: reading one to its end first could hang once the child fills
  // the other and blocks.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool InLightSandbox() {
  const char* flag = std::getenv("TVN_IN_LIGHT_SANDBOX");
  return flag != nullptr && std::string(flag) == "1";
}

void RequireLightSandbox() {
  if (!InLightSandbox()) {
    std::fprintf(stderr, "this test writes host paths: run it through tests/sandbox/light-sandbox\n");
    std::abort();
  }
}

void InstallStandIn(const std::string& name, const std::string& bash_body) {
  RequireLightSandbox();
  ::mkdir("/usr/local/sbin", 0755);
  // The mode given at creation is cut by the umask and ignored for an existing file, hence the
  // chmod that follows.
  WriteFileOrDie("/usr/local/sbin/" + name, "#!/bin/bash\n" + bash_body + "\n", 0755);
  ::chmod(("/usr/local/sbin/" + name).c_str(), 0755);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, but str() still returns an empty string.
  text << in.rdbuf();
  return text.str();
}

void WriteFileOrDie(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A short write counts as a failure too, and close is checked because some write errors surface
  // only there.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(fd) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

int FileMode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Taking an error code keeps remove_all from throwing file system errors out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string CaptureDescriptor(int fd, const std::function<void()>& run) {
  char path[] = "/tmp/output-capture-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0) std::abort();
  // Text buffered before the switch must go to the old target, not into the capture.
  std::fflush(nullptr);
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  run();
  // Flushes what `run` left in the buffers while the descriptor still points at the file; later it
  // would escape the capture.
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  ::close(file);
  std::string text = ReadFileOrDie(path);
  ::unlink(path);
  return text;
}

}  // namespace

std::string CaptureStdout(const std::function<void()>& run) { return CaptureDescriptor(1, run); }
std::string CaptureStderr(const std::function<void()>& run) { return CaptureDescriptor(2, run); }

std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  // The brackets keep empty arguments visible: "a" and "" give "[a][]".
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

std::string MakeJwt(std::string_view payload, std::string_view header) {
  return Base64Url(header) + "." + Base64Url(payload) + ".c2lnbmF0dXJl";
}

installer::Config TestConfig(const std::string& gateway, const std::string& ou) {
  installer::Config config;
  config.Gateway = gateway;
  config.OU = ou;
  config.CollectorVersion = std::string(installer::kCollectorVersion);
  config.InstallDir = std::string(installer::kDefaultInstallDir);
  config.ConfigDir = std::string(installer::kDefaultConfigDir);
  return config;
}

}  // namespace talvorn::testing
