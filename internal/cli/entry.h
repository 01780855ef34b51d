#pragma once

namespace talvorn::cli {

// The whole command-line program: parses argv, prints the version, usage or
// root refusal, runs the deployment and returns the exit status (0, 1 or 2).
int Main(int argc, char** argv);

}  // namespace talvorn::cli
