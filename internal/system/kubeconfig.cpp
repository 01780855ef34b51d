// Which kubeconfig a kubectl run is given.
#include "internal/system/kubeconfig.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/system/files.h"

namespace talvorn::system {
namespace {

// Tries candidate paths in a fixed order, stops at the first that exists and turns it into an
// environment entry. No result is kept, so a repeated search can print the sudo notice again.
// Getenv maps unset to empty, so both skip a candidate alike.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The sudo user's kubeconfig is announced: it is not the invoking root's own.
std::string AnnounceSudoKubeconfig(const std::string& path) {
  // Earlier buffered lines go out before this unbuffered notice.
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "[INFO] Using kubeconfig from sudo user: %s\n", path.c_str());
  return path;
}

}  // namespace

std::string findKubeconfig() {
  // A KUBECONFIG naming a missing file is passed over without a message.
  if (const std::string env = Getenv("KUBECONFIG"); !env.empty() && FileExists(env)) {
    return env;
  }
  if (const std::string sudo_user = Getenv("SUDO_USER"); !sudo_user.empty()) {
    if (const std::string sudo_home = Getenv("SUDO_HOME"); !sudo_home.empty()) {
      if (std::string candidate = sudo_home + "/.kube/config"; FileExists(candidate)) {
        return AnnounceSudoKubeconfig(candidate);
      }
    }
    if (std::string candidate = "/home/" + sudo_user + "/.kube/config"; FileExists(candidate)) {
      return AnnounceSudoKubeconfig(candidate);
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

std::vector<std::string> KubeconfigEnvironment() {
  const std::string kubeconfig = findKubeconfig();
  // No entry at all: an empty "KUBECONFIG=" would override the inherited value in the child.
  if (kubeconfig.empty()) return {};
  return {"KUBECONFIG=" + kubeconfig};
}

}  // namespace talvorn::system
