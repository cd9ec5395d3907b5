#pragma once
// Splitting path texts, for the few places that must open a path's folder and
// then reach its last name relative to that folder. Pure text: nothing here
// looks at the file system, resolves "." or "..", or collapses "//".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// The path without trailing '/'s; "/" (or "///") stays "/". A trailing '/'
// makes the kernel follow a link at the last name, so callers that must look
// at that entry itself drop it first.
std::string without_trailing_slashes(std::string_view path);

// A path's folder and its last name, split at the last '/': "/a/b" gives
// {"/a", "b"}, "/b" gives {"/", "b"}, "/a/" gives {"/a", ""}. Nothing for a
// path without '/'.
struct PathParts {
  std::string parent;
  std::string name;
  // `sibling` beside the last name, in the same folder.
  std::string beside(std::string_view sibling) const;
};
std::optional<PathParts> split_last_name(std::string_view path);

// The non-empty names of a "/"-separated path, in order: "a//b/" gives
// {"a", "b"}; "." and ".." are kept as they are.
std::vector<std::string_view> path_names(std::string_view path);

// The names of a relative path, in order, with "." and empty names left out:
// "a/./b/" gives {"a", "b"}, "" gives {}. nullopt for an absolute path and
// for one with a ".." name.
std::optional<std::vector<std::string_view>> relative_path_names(std::string_view path);

}  // namespace brindle
