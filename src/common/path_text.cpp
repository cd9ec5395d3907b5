/*
 * Cuts and rejoins paths by scanning for '/' alone. The folder and name pair owns its strings,
 * while the name lists hold views into the caller's path, so that text must outlive them. The
 * relative form filters the list that the general form builds.
 */
#include "common/path_text.h"

#include <algorithm>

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

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  // A last name without a '/' after it ends at size(): "a/b" gives start 0, 2, then 4, which ends
  // the loop.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

std::optional<std::vector<std::string_view>> relative_path_names(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names = path_names(path);
  // Whole names are compared, so "a..b" passes.
  if (std::find(names.begin(), names.end(), "..") != names.end()) return std::nullopt;
  std::erase(names, ".");
  return names;
}

}  // namespace brindle
