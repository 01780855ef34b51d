/*
 * Turns an errno value into an Error that wraps no cause, its text joined from operation, optional
 * path and reason.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace talvorn {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string description = std::strerror(errnum);
  if (!description.empty()) {
    // tolower is undefined for negative char values, hence the cast to unsigned char first.
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  }
  std::string message(op);
  // An empty path adds no space either, so "fork" gives "fork: ..." and not "fork : ...".
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += description;
  return Error(std::move(message));
}

}  // namespace talvorn
