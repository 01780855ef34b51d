#pragma once

#include <string>
#include <vector>

namespace talvorn::system {

// The kubeconfig a kubectl run should use: KUBECONFIG; the sudo user's
// (SUDO_HOME, then /home/SUDO_USER), announced on standard error; HOME's;
// /etc/kubernetes/admin.conf; /root/.kube/config. Empty when none exists.
// Searches again at each call.
std::string findKubeconfig();

// The environment entries a kubectl run adds to the installer's own
// (RunOptions::environment): "KUBECONFIG=" and what findKubeconfig finds, or
// none when it finds nothing.
std::vector<std::string> KubeconfigEnvironment();

}  // namespace talvorn::system
