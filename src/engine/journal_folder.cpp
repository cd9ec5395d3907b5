#include "engine/journal_folder.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/os_error.h"
#include "common/utf8.h"
#include "engine/store/journal_text.h"

namespace brindle {

FolderListing list_folder_sorted(const std::filesystem::path& folder) {
  FolderListing out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    out.open_error = os_error_text(errno);
    return out;
  }
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) out.read_error = os_error_text(errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

namespace {

// Position of the extension's dot, or npos when the name has no extension.
size_t extension_dot(std::string_view name) {
  if (name == "..") return std::string_view::npos;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string_view journal_name_stem(std::string_view file_name) {
  const size_t dot = extension_dot(file_name);
  return dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
}

bool has_jsonl_extension(std::string_view file_name) {
  const size_t dot = extension_dot(file_name);
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = file_name.substr(dot + 1);
  return ext == "jsonl" && is_valid_utf8(journal_name_stem(file_name));
}

Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path) {
  Result<ParsedJournal> parsed = read_journal_file(path);
  if (!parsed || parsed->corrupt_lines.empty()) return parsed;
  // A second look at the raw text: if the file has grown meanwhile, the last
  // damaged line is no longer its unterminated tail and keeps counting.
  Result<std::string> text = read_utf8_file(path);
  if (!text || text->empty() || text->back() == '\n') return parsed;
  const size_t last_line = split_journal_lines(*text).size();
  if (parsed->corrupt_lines.back() == last_line) parsed->corrupt_lines.pop_back();
  return parsed;
}

}  // namespace brindle
