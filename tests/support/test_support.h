#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace talvorn::testing {

// The built installer, the source tree and the light sandbox script.
inline constexpr const char* kInstallerBinary = TALVORN_BINARY;
inline constexpr const char* kSourceDir = TALVORN_SOURCE_DIR;
inline constexpr const char* kLightSandbox = TALVORN_LIGHT_SANDBOX;

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

// Runs argv[0] (looked up in PATH) with the rest as arguments, standard
// input from /dev/null, and collects both streams separately. With `env`,
// the child's environment is exactly that list of "KEY=value" entries.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env = nullptr);

// True inside a light sandbox (tests/sandbox/light-sandbox).
bool InLightSandbox();

// Aborts the test program unless it runs inside a light sandbox: call it
// before anything that writes host paths.
void RequireLightSandbox();

// Installs a stand-in program NAME in /usr/local/sbin, first on the
// sandbox's PATH, with the given bash body. Sandbox only.
void InstallStandIn(const std::string& name, const std::string& bash_body);

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& text, mode_t mode = 0644);
// The permission bits of `path` (lstat), or -1 when it does not exist.
int FileMode(const std::string& path);

// A fresh folder /tmp/PREFIX.XXXXXX, removed with everything in it when the
// object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace talvorn::testing
