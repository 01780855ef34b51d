#include "internal/cli/entry.h"

#include <cstdio>

namespace talvorn::cli {

int Main(int, char**) {
  std::fputs("not built yet\n", stderr);
  return 1;
}

}  // namespace talvorn::cli
