// The release's checksums file, over arbitrary contents and file names.
// Checked against a second reading that first gathers every line naming the
// file (the text after a line's first two spaces) and only then judges them
// as a whole, where the parser judges line by line as it goes:
//   - two different well-formed digests: conflicting lines;
//   - else any digest that is not 64 lower-case hex digits: a malformed line;
//   - else no line at all: no line;
//   - else the one digest.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/installer/checksum.h"

namespace {

using fuzz::Fail;

bool IsDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the name the installer asks for; sometimes any name at all.
  const std::string name = input.ConsumeBool() ? input.ConsumeRandomLengthString(64)
                                               : "otelcol-contrib_0.113.0_linux_amd64.tar.gz";
  const std::string checksums = input.ConsumeRemainingBytesAsString();

  std::set<std::string> digests;
  bool malformed = false;
  std::string_view rest = checksums;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos || line.substr(gap + 2) != name) continue;
    if (IsDigest(line.substr(0, gap))) {
      digests.emplace(line.substr(0, gap));
    } else {
      malformed = true;
    }
  }

  const auto found = talvorn::installer::FindChecksum(checksums, name);
  std::string expected_error;
  if (digests.size() > 1) {
    expected_error = "checksums file has conflicting lines for " + name;
  } else if (malformed) {
    expected_error = "checksums file has a malformed line for " + name;
  } else if (digests.empty()) {
    expected_error = "checksums file has no line for " + name;
  }
  if (expected_error.empty()) {
    if (!found) Fail("the one digest was not returned");
    if (*found != *digests.begin()) Fail("another digest was returned");
  } else {
    if (found) Fail("a digest where the file gives none");
    if (found.error().message() != expected_error) Fail("another error than expected");
  }
  return 0;
}
