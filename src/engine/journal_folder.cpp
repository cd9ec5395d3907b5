/*
 * Lists the journal folder in byte order and tells from a file's name, stat and records what kind
 * of journal it is and when it was made. A listing that fails part way keeps the names gathered so
 * far beside the error text, so a caller has to ask ok() before taking them as complete.
 * undo_journal_owners holds the one rule for undo names, and both stem predicates are built on it.
 */
#include "engine/journal_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/os_error.h"
#include "common/utf8.h"

namespace brindle {

FolderListing list_folder_sorted(const std::filesystem::path& folder) {
  FolderListing out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    out.open_error = os_error_text(errno);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call is what
    // tells the two apart.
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

std::vector<std::string_view> undo_journal_owners(std::string_view stem) {
  constexpr std::string_view kUndo = "-undo-";
  std::vector<std::string_view> out;
  // Resuming one character on finds markers that share a dash: in "a-undo-undo-b" they start at 1
  // and 6, giving "a" and "a-undo". The results are views into the caller's text.
  for (size_t at = stem.find(kUndo); at != std::string_view::npos; at = stem.find(kUndo, at + 1)) {
    out.push_back(stem.substr(0, at));
  }
  return out;
}

bool is_undo_journal_stem(std::string_view stem) { return !undo_journal_owners(stem).empty(); }

bool is_undo_journal_of(std::string_view stem, std::string_view batch_id) {
  const std::vector<std::string_view> owners = undo_journal_owners(stem);
  return std::find(owners.begin(), owners.end(), batch_id) != owners.end();
}

bool gives_history_row(const std::vector<JournalRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const JournalRecord& r) {
    return std::holds_alternative<journal::Begin>(r) || std::holds_alternative<journal::BatchBegin>(r);
  });
}

uint64_t creation_ms(const EntryStat& st) {
  // A time at or before 1970 gives 0 instead of wrapping to a huge unsigned value; 1,999,999 ns
  // gives 1.
  const int64_t ns = st.identity_known ? st.birth_ns : st.modified_ns;
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000);
}

uint64_t creation_ms(const std::filesystem::path& folder, const std::string& name) {
  const std::optional<EntryStat> st = stat_entry(folder, name);
  return st ? creation_ms(*st) : 0;
}

}  // namespace brindle
