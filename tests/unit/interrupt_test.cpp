// Tests interrupt.cpp and run_lock.cpp, which a run uses together.
// Interrupts and the run lock, in this test program's own process: the
// signals are sent to the test itself, the lock file lives under /tmp.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "internal/system/interrupt.h"
#include "internal/system/run_lock.h"
#include "internal/system/runner.h"
#include "tests/support/test_support.h"

namespace talvorn::system {
namespace {

using talvorn::testing::ErrorText;

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at a terminal, whatever this test program inherited.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    CatchInterrupts();
    ForgetInterruptForTesting();
  }
  void TearDown() override { ForgetInterruptForTesting(); }

  // Sends `signal` to this process once `delay` has passed.
  static std::thread SignalLater(int signal, std::chrono::milliseconds delay) {
    return std::thread([=] {
      std::this_thread::sleep_for(delay);
      ::kill(::getpid(), signal);
    });
  }
};

TEST_F(InterruptTest, NamesTheSignalAndStartsNothingAfterIt) {
  struct Case {
    int signal;
    const char* text;
  } cases[] = {{SIGINT, "interrupted by SIGINT"},
               {SIGTERM, "interrupted by SIGTERM"},
               {SIGHUP, "interrupted by SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ForgetInterruptForTesting();
    ASSERT_EQ(::raise(c.signal), 0);
    EXPECT_EQ(InterruptSignal(), c.signal);
    EXPECT_EQ(InterruptError().message(), c.text);
    // A later signal does not replace the first.
    ASSERT_EQ(::raise(c.signal == SIGINT ? SIGTERM : SIGINT), 0);
    EXPECT_EQ(InterruptError().message(), c.text);

    talvorn::testing::ScratchDir scratch("tvn-interrupt");
    const std::string marker = scratch.path() + "/ran";
    const CommandResult run = RunCommand("touch", {marker});
    EXPECT_EQ(ErrorText(run.status), c.text);
    EXPECT_EQ(run.end, RunEnd::kNotStarted);
    EXPECT_EQ(run.error_number, EINTR);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(ErrorText(RunCommandWithOutput("curl", {"--version"}).status), c.text);
  }
}

TEST_F(InterruptTest, SignalsIgnoredAtStartStayIgnored) {
  // nohup, or a background job of a script: SIGHUP (or SIGINT) ignored.
  std::signal(SIGHUP, SIG_IGN);
  CatchInterrupts();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(InterruptSignal(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(InterruptSignal(), SIGTERM);
}

// What stops a run is the caller's word, never the program's name: the same
// program is stopped with the option and left to finish without it.
TEST_F(InterruptTest, StopsWhatTheCallerMarkedStoppableAndLetsTheRestFinish) {
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    bool stop_on_interrupt;
    int signal;
    std::string error;
    std::string text;
  } cases[] = {
      // A probe under timeout: the interrupt ends timeout and what it runs
      // (here a sleep standing in for curl), long before its own limit.
      {"a probe under timeout",
       "timeout",
       {"600", "sleep", "600"},
       true,
       SIGINT,
       "signal: terminated",
       ""},
      {"a stoppable program",
       "sh",
       {"-c", "sleep 1; echo finished"},
       true,
       SIGTERM,
       "signal: terminated",
       ""},
      // A program that may change the host runs to its end and succeeds.
      {"any other program",
       "sh",
       {"-c", "sleep 1; echo finished"},
       false,
       SIGTERM,
       "<none>",
       "finished\n"},
      {"timeout unmarked",
       "timeout",
       {"5", "sh", "-c", "sleep 1; echo finished"},
       false,
       SIGINT,
       "<none>",
       "finished\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ForgetInterruptForTesting();
    std::thread later = SignalLater(c.signal, std::chrono::milliseconds(200));
    const CommandResult run =
        RunCommand(c.program, c.args, {.stop_on_interrupt = c.stop_on_interrupt, .environment = {}});
    later.join();
    EXPECT_EQ(InterruptSignal(), c.signal);
    EXPECT_EQ(ErrorText(run.status), c.error);
    EXPECT_EQ(run.text, c.text);
  }
}

TEST_F(InterruptTest, ChildrenLeadTheirOwnProcessGroups) {
  // A Ctrl-C at a terminal reaches the foreground group: ours, not theirs.
  const CommandResult run = RunCommand("sh", {"-c", "ps -o pgid= -p $$; echo $$"});
  ASSERT_EQ(ErrorText(run.status), "<none>");
  std::istringstream lines(run.text);
  long group = 0;
  long pid = 0;
  lines >> group >> pid;
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST_F(InterruptTest, PausesEndEarly) {
  std::thread later = SignalLater(SIGHUP, std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  SleepUnlessInterrupted(std::chrono::minutes(10));
  later.join();
  // Returning at all shows it: the pause asked for ten minutes.
  EXPECT_EQ(InterruptSignal(), SIGHUP);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(10));
}

// The holder is another process: record locks belong to processes.
TEST(RunLockTest, SecondRunFailsNamingTheFirstAndAKilledHolderBlocksNothing) {
  talvorn::testing::ScratchDir scratch("tvn-run-lock");
  const std::string path = scratch.path() + "/run.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = RunLock::Acquire(path);
    const char answer = lock ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  auto second = RunLock::Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another run of the installer is in progress (PID " + std::to_string(holder) + ")");
  EXPECT_EQ(talvorn::testing::ReadFileOrDie(path), std::to_string(holder) + "\n");

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto next = RunLock::Acquire(path);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(talvorn::testing::ReadFileOrDie(path), std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace talvorn::system
