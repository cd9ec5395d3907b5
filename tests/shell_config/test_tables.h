/*
 * Supplies tests with a file table built on fixture data and reads a real folder into a map under
 * the same style of key, so the two can be compared directly.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/config/builtin_files.h"

const brindle::ui_table::RawTable& brindle_fixture_ui_table();

namespace brindle::testing {

inline BuiltinFileTable fixture_table() { return BuiltinFileTable{&brindle_fixture_ui_table()}; }

// Every regular file under `dir`, keyed as the table keys it.
inline std::map<std::string, std::string> read_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, just as an empty one does; the iterator would throw.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A file at `dir`/a/b.txt gets the key "/a/b.txt".
    out["/" + e.path().lexically_relative(dir).generic_string()] = ss.str();
  }
  return out;
}

}  // namespace brindle::testing
