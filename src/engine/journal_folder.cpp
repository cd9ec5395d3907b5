#include "engine/journal_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::optional<std::string_view> listed_journal_stem(std::string_view file_name) {
  if (!has_journal_extension(file_name)) return std::nullopt;
  const std::string_view stem = journal_name_stem(file_name);
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool is_undo_journal_of(std::string_view stem, std::string_view batch_id) {
  constexpr std::string_view kUndo = "-undo-";
  return stem.size() >= batch_id.size() + kUndo.size() && stem.starts_with(batch_id) &&
         stem.substr(batch_id.size(), kUndo.size()) == kUndo;
}

bool gives_history_row(const std::vector<JournalRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const JournalRecord& r) {
    return std::holds_alternative<journal::Begin>(r) || std::holds_alternative<journal::BatchBegin>(r);
  });
}

uint64_t creation_ms(const EntryStat& st) {
  const int64_t ns = st.identity_known ? st.birth_ns : st.modified_ns;
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000);
}

uint64_t creation_ms(const std::filesystem::path& folder, const std::string& name) {
  const std::optional<EntryStat> st = stat_entry(folder, name);
  return st ? creation_ms(*st) : 0;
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
