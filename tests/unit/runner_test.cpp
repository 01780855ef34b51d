// The command runner against real programs. Everything it creates lives in
// a temporary folder under /tmp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "internal/system/files.h"
#include "internal/system/runner.h"
#include "tests/support/test_support.h"

namespace talvorn::system {
namespace {

using talvorn::testing::ErrorText;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

// A scratch folder under /tmp, removed with everything in it. Also puts back
// PATH and the working directory, which some tests change.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    saved_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::current_path(saved_cwd_);
  }

  // Writes an executable bash script `name` into `subdir` of the scratch
  // folder and returns its path.
  std::string Script(const std::string& subdir, const std::string& name, const std::string& body,
                     mode_t mode = 0755) {
    std::filesystem::create_directories(dir_ + "/" + subdir);
    const std::string path = dir_ + "/" + subdir + "/" + name;
    WriteFileOrDie(path, "#!/bin/bash\n" + body + "\n", mode);
    return path;
  }

  talvorn::testing::ScratchDir scratch_{"tvn-runner-test"};
  const std::string dir_ = scratch_.path();
  std::string saved_path_;
  std::filesystem::path saved_cwd_;
};

RunOptions Output(RunOutput output, bool discard_stderr) {
  RunOptions options;
  options.output = output;
  options.discard_stderr = discard_stderr;
  return options;
}

// The four ways of handling output and where each sends the child's two
// output streams.
enum class Stream { kCaptured, kPassedThrough, kDropped };
struct OutputMode {
  const char* name;
  RunOptions options;
  Stream out;
  Stream err;
};
const OutputMode kOutputModes[] = {
    {"capture", Output(RunOutput::kCapture, false), Stream::kCaptured, Stream::kCaptured},
    {"pass through", Output(RunOutput::kPassThrough, false), Stream::kPassedThrough,
     Stream::kPassedThrough},
    {"pass through, discard stderr", Output(RunOutput::kPassThrough, true), Stream::kPassedThrough,
     Stream::kDropped},
    {"capture, discard stderr", Output(RunOutput::kCapture, true), Stream::kCaptured, Stream::kDropped},
};

// `text` when the stream goes `where`, else nothing.
std::string If(Stream stream, Stream where, const std::string& text) {
  return stream == where ? text : "";
}

// How a run ended, in one line, for comparing whole outcomes at once.
std::string Outcome(const CommandResult& r) {
  std::string end;
  switch (r.end) {
    case RunEnd::kNotStarted: end = "not started, errno " + std::to_string(r.error_number); break;
    case RunEnd::kExited: end = "exited " + std::to_string(r.exit_status); break;
    case RunEnd::kSignaled:
      end = "signal " + std::to_string(r.signal) + (r.core_dumped ? " core" : "");
      break;
    case RunEnd::kWaitFailed: end = "wait failed, errno " + std::to_string(r.error_number); break;
  }
  return end + " | " + ErrorText(r.status);
}

TEST_F(RunnerTest, CapturesBothStreamsInTheOrderWritten) {
  auto out = RunCommand("bash", {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"});
  EXPECT_EQ(Outcome(out), "exited 0 | <none>");
  EXPECT_EQ(out.text, "out1\nerr1\nout2\nerr2\n");
}

// Each way a program ends, in every output mode: the same outcome as data
// and as the text the steps print; the output where the mode captures.
TEST_F(RunnerTest, EveryOutputModeReportsHowTheProgramEnded) {
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    std::string outcome;
    std::string out;  // what the child writes to standard output
    std::string err;  // ... and to standard error
  } cases[] = {
      {"not installed",
       "tvn-no-such-program",
       {"arg"},
       "not started, errno " + std::to_string(ENOENT) +
           " | exec: \"tvn-no-such-program\": executable file not found in $PATH",
       "",
       ""},
      {"no file at its path",
       dir_ + "/none",
       {},
       "not started, errno " + std::to_string(ENOENT) + " | fork/exec " + dir_ +
           "/none: no such file or directory",
       "",
       ""},
      {"prints on both streams",
       "bash",
       {"-c", "echo out; echo err >&2"},
       "exited 0 | <none>",
       "out\n",
       "err\n"},
      {"exits 3",
       "bash",
       {"-c", "echo out; echo err >&2; exit 3"},
       "exited 3 | exit status 3",
       "out\n",
       "err\n"},
      {"killed by a signal",
       "bash",
       {"-c", "echo out; echo err >&2; kill -KILL $$"},
       "signal " + std::to_string(SIGKILL) + " | signal: killed",
       "out\n",
       "err\n"},
  };
  for (const auto& c : cases) {
    for (const auto& mode : kOutputModes) {
      SCOPED_TRACE(std::string(c.label) + ", " + mode.name);
      CommandResult result;
      std::string out;
      // Passed-through output lands in this test's own streams.
      const std::string err = talvorn::testing::CaptureStderr([&] {
        out = talvorn::testing::CaptureStdout(
            [&] { result = RunCommand(c.program, c.args, mode.options); });
      });
      EXPECT_EQ(Outcome(result), c.outcome);
      EXPECT_EQ(result.text,
                If(mode.out, Stream::kCaptured, c.out) + If(mode.err, Stream::kCaptured, c.err));
      EXPECT_EQ(out, If(mode.out, Stream::kPassedThrough, c.out));
      EXPECT_EQ(err, If(mode.err, Stream::kPassedThrough, c.err));
    }
  }
}

TEST_F(RunnerTest, CapturesMoreThanAPipeHolds) {
  // The child blocks on a full pipe unless the runner reads while it waits.
  auto out = RunCommand("head", {"-c", "1000000", "/dev/zero"});
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text.size(), 1000000u);
}

TEST_F(RunnerTest, NonZeroExitKeepsTheOutput) {
  auto out = RunCommand("bash", {"-c", "echo partial; echo why >&2; exit 3"});
  EXPECT_EQ(ErrorText(out.status), "exit status 3");
  EXPECT_EQ(out.text, "partial\nwhy\n");

  auto stdout_only =
      RunCommand("bash", {"-c", "echo partial; echo why >&2; exit 3"}, Output(RunOutput::kCapture, true));
  EXPECT_EQ(ErrorText(stdout_only.status), "exit status 3");
  EXPECT_EQ(stdout_only.text, "partial\n");
}

TEST_F(RunnerTest, PassesEachArgumentUnchangedWithoutAShell) {
  auto out = RunCommand("printf", {"[%s]", "two words", "", "$HOME", "*", "a\"b'c", "x;y"});
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "[two words][][$HOME][*][a\"b'c][x;y]");
}

TEST_F(RunnerTest, StandardInputIsAtEndOfInput) {
  // Give this process a standard input with data waiting: the child must not
  // see it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
  ::close(fds[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);

  auto out = RunCommand(
      "bash", {"-c", "readlink /proc/self/fd/0; if read -r l; then echo \"read $l\"; else echo eof; fi"});

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "/dev/null\neof\n");
}

TEST_F(RunnerTest, ChildInheritsEnvironmentAndWorkingDirectory) {
  ::setenv("TVN_RUNNER_PROBE", "probe value", 1);
  std::filesystem::current_path(dir_);
  auto out = RunCommand("bash", {"-c", "echo \"$TVN_RUNNER_PROBE\"; pwd"});
  ::unsetenv("TVN_RUNNER_PROBE");
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "probe value\n" + dir_ + "\n");
}

// What a caller adds to the environment wins over the installer's own, and
// the child sees each variable once.
TEST_F(RunnerTest, StatedEnvironmentEntriesWinAndEachVariableComesOnce) {
  ::setenv("TVN_RUNNER_A", "ours", 1);
  ::setenv("TVN_RUNNER_KEPT", "ours", 1);
  const RunOptions options{
      .stop_on_interrupt = false,
      .environment = {"TVN_RUNNER_A=stated", "TVN_RUNNER_B=first", "TVN_RUNNER_B=last"}};
  auto out = RunCommand("bash", {"-c", "env | grep '^TVN_RUNNER_' | sort"}, options);
  ::unsetenv("TVN_RUNNER_A");
  ::unsetenv("TVN_RUNNER_KEPT");
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "TVN_RUNNER_A=stated\nTVN_RUNNER_B=last\nTVN_RUNNER_KEPT=ours\n");
}

TEST_F(RunnerTest, MissingProgramIsNotFoundWithNoOutput) {
  for (const auto& mode : kOutputModes) {
    SCOPED_TRACE(mode.name);
    EXPECT_EQ(ErrorText(RunCommand("tvn-no-such-program", {}, mode.options).status),
              "exec: \"tvn-no-such-program\": executable file not found in $PATH");
  }
  auto out = RunCommand("tvn-no-such-program", {"arg"});
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(ErrorText(RunCommand("", {}).status), "exec: \"\": executable file not found in $PATH");
}

TEST_F(RunnerTest, LookupTakesTheFirstExecutableFileInPath) {
  // Earlier PATH entries hold a non-executable file and a directory of the
  // same name: both are passed over.
  Script("a", "tvn-tool", "echo from a", 0644);
  std::filesystem::create_directories(dir_ + "/b/tvn-tool");
  Script("c", "tvn-tool", "echo from c");
  Script("d", "tvn-tool", "echo from d");
  ::setenv("PATH",
           (dir_ + "/missing:" + dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c:" + dir_ + "/d").c_str(), 1);
  auto out = RunCommand("tvn-tool", {});
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "from c\n");
}

TEST_F(RunnerTest, LookupIgnoresRelativePathEntries) {
  // Running as root, an empty or "." entry must not pick up a program from
  // the working directory.
  Script("work", "tvn-tool", "echo from the working directory");
  std::filesystem::current_path(dir_ + "/work");
  for (const char* path : {"", ":", ".", "work", "/nonexistent::."}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    ::setenv("PATH", path, 1);
    EXPECT_EQ(ErrorText(RunCommand("tvn-tool", {}).status),
              "exec: \"tvn-tool\": executable file not found in $PATH");
  }
  // A name with a "/" is a path, relative to the working directory.
  ::setenv("PATH", "", 1);
  auto out = RunCommand("./tvn-tool", {});
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "from the working directory\n");
}

TEST_F(RunnerTest, OtherStartFailuresAreDescribedBySystem) {
  const std::string not_executable = Script("x", "plain-file", "echo never", 0644);
  const std::string directory = dir_ + "/x";
  const std::string no_format = dir_ + "/x/garbage";
  WriteFileOrDie(no_format, "this is not a program\n", 0755);
  struct Case {
    std::string label, path;
    int error_number;
    std::string error;
  } cases[] = {
      {"not executable", not_executable, EACCES, "fork/exec " + not_executable + ": permission denied"},
      {"a directory", directory, EACCES, "fork/exec " + directory + ": permission denied"},
      {"unknown format", no_format, ENOEXEC, "fork/exec " + no_format + ": exec format error"},
      {"missing path", dir_ + "/x/none", ENOENT,
       "fork/exec " + dir_ + "/x/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = "not started, errno " + std::to_string(c.error_number) + " | " + c.error;
    auto out = RunCommand(c.path, {});
    EXPECT_EQ(Outcome(out), outcome);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(Outcome(RunCommandWithOutput(c.path, {})), outcome);
  }
}

TEST_F(RunnerTest, SignalsEndingTheChildAreNamed) {
  struct Case {
    const char* signal;
    int number;
    const char* error;
  } cases[] = {
      {"TERM", SIGTERM, "signal: terminated"},
      {"KILL", SIGKILL, "signal: killed"},
      {"USR1", SIGUSR1, "signal: user defined signal 1"},
      {"HUP", SIGHUP, "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    auto out =
        RunCommand("bash", {"-c", std::string("echo before; kill -") + c.signal + " $$; echo after"});
    EXPECT_EQ(Outcome(out), "signal " + std::to_string(c.number) + " | " + c.error);
    EXPECT_EQ(out.text, "before\n");
  }
}

TEST(WaitStatusOutcomeTest, NamesEveryWayAChildEnds) {
  const auto signaled = [](int signal, bool core) {
    return "signal " + std::to_string(signal) + (core ? " core" : "") + " | ";
  };
  struct Case {
    const char* label;
    int status;
    std::string outcome;
  } cases[] = {
      {"success", W_EXITCODE(0, 0), "exited 0 | <none>"},
      {"exit 1", W_EXITCODE(1, 0), "exited 1 | exit status 1"},
      {"exit 255", W_EXITCODE(255, 0), "exited 255 | exit status 255"},
      {"segfault", W_EXITCODE(0, SIGSEGV), signaled(SIGSEGV, false) + "signal: segmentation fault"},
      {"segfault with core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG,
       signaled(SIGSEGV, true) + "signal: segmentation fault (core dumped)"},
      {"abort with core", W_EXITCODE(0, SIGABRT) | WCOREFLAG,
       signaled(SIGABRT, true) + "signal: aborted (core dumped)"},
      {"interrupt", W_EXITCODE(0, SIGINT), signaled(SIGINT, false) + "signal: interrupt"},
      {"broken pipe", W_EXITCODE(0, SIGPIPE), signaled(SIGPIPE, false) + "signal: broken pipe"},
      {"acronym kept", W_EXITCODE(0, SIGXCPU) | WCOREFLAG,
       signaled(SIGXCPU, true) + "signal: CPU time limit exceeded (core dumped)"},
      {"acronym kept", W_EXITCODE(0, SIGIO), signaled(SIGIO, false) + "signal: I/O possible"},
      {"no name", W_EXITCODE(0, 34), signaled(34, false) + "signal: signal 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Outcome(WaitStatusOutcome(c.status)), c.outcome);
  }
}

// With standard output and standard error redirected to one file (fully
// buffered, as for a file or a pipe), the installer's lines and the
// children's output must land in the order they happened.
TEST_F(RunnerTest, PassedThroughOutputKeepsOrderWithOurOwnLines) {
  const std::string log = dir_ + "/terminal.log";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    std::printf("line 1\n");
    bool ok =
        RunCommandWithOutput("bash", {"-c", "echo child out; echo child err >&2"}).status.has_value();
    std::printf("line 2\n");
    ok = RunCommandWithOutput("bash", {"-c", "echo kept; echo dropped >&2"},
                              Output(RunOutput::kPassThrough, true))
             .status.has_value() &&
         ok;
    std::printf("line 3\n");
    ok = !RunCommandWithOutput("bash", {"-c", "echo failing; exit 4"}).status && ok;
    std::printf("line 4\n");
    // Captured, so shown nowhere; its standard error is dropped.
    const CommandResult captured =
        RunCommand("bash", {"-c", "echo captured; echo gone >&2"}, Output(RunOutput::kCapture, true));
    ok = captured.status.has_value() && captured.text == "captured\n" && ok;
    std::printf("line 5\n");
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOrDie(log),
            "line 1\nchild out\nchild err\nline 2\nkept\nline 3\nfailing\nline 4\nline 5\n");
}

}  // namespace
}  // namespace talvorn::system
