#pragma once

namespace talvorn::testing {

// The collector built from its own modules for this machine
// (scripts/build-collector.sh), linked into the build tree by the ctest
// fixture collector.build.
inline constexpr const char* kCollector = TALVORN_COLLECTOR;
// The newest release the tests prove (tests/collector/manifest-newest.yaml),
// linked by the fixture collector.build_newest, and its version.
inline constexpr const char* kNewestCollector = TALVORN_NEWEST_COLLECTOR;
inline constexpr const char* kNewestVersion = "0.166.0";

}  // namespace talvorn::testing
