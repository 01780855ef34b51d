#pragma once

// Helpers for light-sandbox test programs that talk to the HTTPS test
// servers of this folder: a throwaway authority trusted by the sandbox, test
// host names on the loopback, servers started and stopped around a test, and
// the requests they recorded.

#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn::testing::servers {

inline std::string ServersDir() { return std::string(kSourceDir) + "/tests/servers"; }

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
inline bool AcceptsOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Runs a helper program and aborts the test program when it fails.
inline void RunOrDie(const std::vector<std::string>& argv) {
  const ProcessResult r = RunProcess(argv);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d):\n%s%s", argv[0].c_str(), r.status, r.out.c_str(),
                 r.err.c_str());
    std::abort();
  }
}

// The files of one server certificate and the authority that signed it.
struct Certificates {
  std::string ca;    // the authority's certificate
  std::string cert;  // the server certificate
  std::string key;   // its key
};

// Makes (or reuses) an authority in `dir` and a server certificate named
// `base` for `names`.
inline Certificates MakeCertificates(const std::string& dir, const std::vector<std::string>& names,
                                     const std::string& base = "server") {
  std::vector<std::string> argv = {ServersDir() + "/make-test-ca.sh", "-n", base, dir};
  argv.insert(argv.end(), names.begin(), names.end());
  RunOrDie(argv);
  return {dir + "/ca.crt", dir + "/" + base + ".crt", dir + "/" + base + ".key"};
}

// Adds the authority to the sandbox's trusted ones, the way an administrator
// would. Sandbox only.
inline void TrustAuthority(const std::string& ca_cert) {
  RequireLightSandbox();
  ::mkdir("/usr/local/share/ca-certificates", 0755);
  WriteFileOrDie("/usr/local/share/ca-certificates/talvorn-test-ca.crt", ReadFileOrDie(ca_cert));
  RunOrDie({"update-ca-certificates"});
}

// Makes each name resolve to 127.0.0.1 inside the sandbox.
inline void MapToLoopback(const std::vector<std::string>& names) {
  RequireLightSandbox();
  std::string hosts = ReadFileOrDie("/etc/hosts");
  for (const auto& name : names) hosts += "127.0.0.1 " + name + "\n";
  WriteFileOrDie("/etc/hosts", hosts);
}

// A server program running in the background for the life of this object.
class BackgroundServer {
 public:
  // One of this folder's servers: starts python3 SCRIPT ARGS... --port-file
  // FILE and waits until the server has written its port.
  BackgroundServer(const std::string& script, std::vector<std::string> args,
                   const std::string& scratch_dir) {
    const std::string port_file =
        scratch_dir + "/" + script + "." + std::to_string(++Counter()) + ".port";
    std::vector<std::string> argv = {"python3", ServersDir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port-file");
    argv.push_back(port_file);
    Start(argv);
    WaitUntil(argv[1], [&] {
      std::ifstream in(port_file);
      return static_cast<bool>(in >> port_);
    });
  }

  // Any program that listens on 127.0.0.1:`port`: starts `argv` and waits
  // until the port accepts connections.
  BackgroundServer(const std::vector<std::string>& argv, int port) : port_(port) {
    Start(argv);
    WaitUntil(argv[0], [&] { return AcceptsOnLoopback(port); });
  }

  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;
  ~BackgroundServer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }

 private:
  // Standard input and output from /dev/null (a server's own lines would mix
  // with captured output); standard error is the test's.
  void Start(std::vector<std::string> argv) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      std::vector<char*> pointers;
      for (auto& a : argv) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      ::execvp(pointers[0], pointers.data());
      ::_exit(127);
    }
  }

  // Readiness, not timing: a server that is not up after a long while has
  // failed to start.
  void WaitUntil(const std::string& name, const std::function<bool()>& ready) {
    for (int i = 0; i < 3000 && !Exited(); ++i) {
      if (ready()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "%s did not start\n", name.c_str());
    std::abort();
  }

  bool Exited() {
    exited_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited_;
  }
  static int& Counter() {
    static int counter = 0;
    return counter;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int port_ = 0;
};

// The requests a server recorded, one JSON object each, oldest first.
inline std::vector<nlohmann::json> ReadRecords(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

// The header values named `name` (any letter case) in a recorded request.
inline std::vector<std::string> HeaderValues(const nlohmann::json& record, std::string name) {
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  name = lower(name);
  std::vector<std::string> values;
  for (const auto& header : record.at("headers")) {
    if (lower(header.at(0).get<std::string>()) == name) values.push_back(header.at(1));
  }
  return values;
}

}  // namespace talvorn::testing::servers
