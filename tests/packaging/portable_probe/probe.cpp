/*
 * Unwinds an exception through nine nested frames, draws two values from std::random_device and
 * runs one thread, printing a line after each step.
 */
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

[[gnu::noinline]] void Throw(int depth) {
  // Gives each frame a destructor that must run during unwinding.
  const auto keep = std::make_shared<std::string>(static_cast<std::size_t>(depth), 'x');
  if (depth == 0) throw std::runtime_error("unwound");
  Throw(depth - 1);
}

}  // namespace

int main() {
  try {
    Throw(8);
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  }
  std::random_device device;
  const unsigned first = device();
  const unsigned second = device();
  std::printf("random %s\n", first != second ? "differs" : "repeats");
  int counter = 0;
  std::thread worker([&counter] { ++counter; });
  worker.join();
  std::printf("thread %d\n", counter);
  return 0;
}
