#include "common/path_text.h"

namespace brindle {

std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::optional<PathParts> split_last_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return PathParts{slash == 0 ? std::string("/") : std::string(path.substr(0, slash)),
                   std::string(path.substr(slash + 1))};
}

std::string PathParts::beside(std::string_view sibling) const {
  return (parent == "/" ? std::string("/") : parent + "/") + std::string(sibling);
}

}  // namespace brindle
