#include "internal/installer/entity.h"

namespace talvorn::installer {

Result<std::string> GetOrCreateEntityID() { return Fail("entity identifier: not built yet"); }
Result<std::string> readEntityID() { return Fail("not built yet"); }
Result<std::string> generateEntityID() { return Fail("not built yet"); }
Result<> saveEntityID(const std::string&) { return Fail("not built yet"); }
bool isValidUUID(std::string_view) { return false; }

}  // namespace talvorn::installer
