#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"
#include "internal/installer/config.h"
#include "tests/support/base64url.h"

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

// Everything written to standard output (CaptureStdout) or standard error
// (CaptureStderr), by this process and by the programs it starts, while
// `run` runs.
std::string CaptureStdout(const std::function<void()>& run);
std::string CaptureStderr(const std::function<void()>& run);

// "<none>" for a success, else the error's message: the whole outcome in one
// text to compare.
template <class T>
std::string ErrorText(const Result<T>& result) {
  return result ? "<none>" : result.error().message();
}

// An argument list on one line, each argument in brackets: a table row's
// label.
std::string Describe(const std::vector<std::string>& args);

// A JSON Web Token with this payload text and a signature nobody checks.
std::string MakeJwt(std::string_view payload, std::string_view header = R"({"alg":"RS256","typ":"JWT"})");

// The settings of a run on the default places (the collector release this
// installer pins, /opt/otel-collector, /etc/otel-collector) for `gateway`
// and `ou`; every other field is empty.
installer::Config TestConfig(const std::string& gateway, const std::string& ou);

}  // namespace talvorn::testing
