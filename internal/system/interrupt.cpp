// Interrupts: recorded by a signal handler, acted on by the runner and the
// deployment sequence.
#include "internal/system/interrupt.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

namespace talvorn::system {
namespace {

volatile std::sig_atomic_t received_signal = 0;
volatile std::sig_atomic_t stoppable_group = 0;

// Only async-signal-safe work here: record the first signal and stop the
// fetch or probe that is running, whose group the runner keeps up to date.
void OnInterrupt(int signal) {
  const int saved = errno;
  if (received_signal == 0) received_signal = signal;
  const pid_t group = stoppable_group;
  if (group > 0) ::kill(-group, SIGTERM);
  errno = saved;
}

void Catch(int signal, bool unless_ignored) {
  struct sigaction current{};
  if (unless_ignored && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Other calls resume after the handler; sleeps and waits that must end
  // early check InterruptSignal themselves.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

const char* SignalAbbreviation(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

void CatchInterrupts() {
  Catch(SIGINT, true);
  Catch(SIGHUP, true);
  Catch(SIGTERM, false);
}

int InterruptSignal() { return received_signal; }

Error InterruptError() {
  return Error(std::string("interrupted by ") + SignalAbbreviation(received_signal));
}

void SleepUnlessInterrupted(std::chrono::milliseconds duration) {
  // Short slices: a signal that arrives just before nanosleep starts would
  // otherwise be noticed only when the whole pause is over.
  constexpr std::chrono::milliseconds kSlice{100};
  auto left = duration;
  while (left.count() > 0 && InterruptSignal() == 0) {
    const auto slice = left < kSlice ? left : kSlice;
    const timespec request{.tv_sec = 0, .tv_nsec = static_cast<long>(slice.count()) * 1000000L};
    ::nanosleep(&request, nullptr);
    left -= slice;
  }
}

void SetStoppableChild(pid_t process_group) { stoppable_group = process_group; }

void ForgetInterruptForTesting() { received_signal = 0; }

}  // namespace talvorn::system
