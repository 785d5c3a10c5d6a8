#include "internal/validate.h"

namespace vorn {

Error LoadConfig(Config* cfg) { return Error("not implemented"); }
Error NormalizeConfig(Config* cfg) { return Error("not implemented"); }
Result<std::string> normalizeBaseURL(std::string_view raw) {
  return Error("not implemented");
}
Error ValidateConfig(const Config& cfg) { return Error("not implemented"); }
Error validateWritableDir(const std::string& path) {
  return Error("not implemented");
}

}  // namespace vorn
