/*
 * Gives an empty string for either value of the argument.
 */
#include "internal/config/generator.h"

namespace talvorn::config {

std::string GenerateOtelConfig(bool) { return {}; }

}  // namespace talvorn::config
