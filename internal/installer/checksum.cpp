// Published digests and the SHA-256 of a downloaded file.
#include "internal/installer/checksum.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

#include "internal/base/unique_fd.h"

namespace talvorn::installer {
namespace {

// SHA-256 gives 32 bytes, and each is written as two digits.
constexpr std::size_t kDigestDigits = 64;

// Upper case is refused because digests are compared as text and FileSHA256 writes lower case, so
// "AB" would never equal "ab".
bool IsLowerHexDigest(std::string_view text) {
  if (text.size() != kDigestDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lets unique_ptr release the OpenSSL context on each return path of FileSHA256.
struct DigestContextCleanup {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Reads on after a match, so a later line for the same name can still reveal a conflict or a bad
// digest.
Result<std::string> FindChecksum(std::string_view checksums, std::string_view file_name) {
  std::string found;
  bool malformed = false;
  std::size_t start = 0;
  while (start < checksums.size()) {
    auto end = checksums.find('\n', start);
    if (end == std::string_view::npos) end = checksums.size();
    const std::string_view line = checksums.substr(start, end - start);
    // On a last line without a line feed this is size + 1, which still ends the loop.
    start = end + 1;

    // After a 64-digit digest the separator is at 64 and the name starts at 66. Lines for other
    // names are skipped before their digest is looked at.
    const auto separator = line.find("  ");
    if (separator == std::string_view::npos || line.substr(separator + 2) != file_name) continue;
    const std::string_view digest = line.substr(0, separator);
    if (!IsLowerHexDigest(digest)) {
      malformed = true;
    } else if (found.empty()) {
      found = digest;
    } else if (found != digest) {
      return Fail("checksums file has conflicting lines for " + std::string(file_name));
    }
  }
  // One bad line for the name outweighs a good one; a repeat of the same digest is accepted.
  if (malformed) return Fail("checksums file has a malformed line for " + std::string(file_name));
  if (found.empty()) return Fail("checksums file has no line for " + std::string(file_name));
  return found;
}

Result<std::string> FileSHA256(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));

  std::unique_ptr<EVP_MD_CTX, DigestContextCleanup> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("cannot start a SHA-256 digest");
  }
  unsigned char buffer[1 << 16];
  while (true) {
    // A read may return fewer bytes than asked, so only n bytes are hashed.
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) != 1) {
      return Fail("cannot compute the SHA-256 digest of " + path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return Fail("cannot compute the SHA-256 digest of " + path);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace talvorn::installer
